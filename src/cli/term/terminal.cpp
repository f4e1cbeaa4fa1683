/*
 * Opens the terminal a question uses and runs raw-mode sessions that read keys from it. A
 * RawSession copies the descriptors and both terminal modes into g_session, where the signal
 * handlers find what they need to restore or reapply a mode. The continue and resize handlers also
 * write a byte to a pipe, which read_key polls beside the input and turns into a key. The order of
 * setup matters: g_session is filled, the handlers go in, active is set, and only then does the
 * mode change.
 */
#include "cli/term/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/base/debug_form.hpp"

namespace rux::cli::term {
namespace {

constexpr char kShowCursor[] = "\x1b[?25h";
constexpr char kHideCursor[] = "\x1b[?25l";

std::mutex g_question;

// What the signal handlers need of the open session. Written before the
// handlers are installed and `active` is set; read only by the handlers.
struct SessionState {
  // The handlers touch the terminal only while this is set.
  volatile sig_atomic_t active = 0;
  volatile sig_atomic_t cursor_hidden = 0;
  int in_fd = -1;
  int out_fd = -1;
  int wake_fd = -1;
  termios saved{};
  termios raw{};
};
SessionState g_session;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[NSIG];
// Marks the signals whose g_previous entry holds an action to put back.
bool g_installed[NSIG] = {};

// Short writes go on with the remainder and EINTR is retried. Any other failure ends the loop
// silently, because handlers and the destructor cannot throw.
void write_all_unchecked(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
}

/// `below`: the question stays as drawn and what is written next starts on
/// the line below it (the process ends, and says why).
void put_terminal_back(bool below) {
  ::tcsetattr(g_session.in_fd, TCSANOW, &g_session.saved);
  if (below) write_all_unchecked(g_session.out_fd, "\r\n", 2);
  if (g_session.cursor_hidden) write_all_unchecked(g_session.out_fd, kShowCursor, sizeof kShowCursor - 1);
}

// The signal is blocked while its own handler runs, so the one raised here stays pending until the
// return, and by then the earlier action is in place. Clearing active also tells the destructor
// not to restore again if that action lets the process go on.
void on_ending_signal(int sig) {
  const int saved_errno = errno;
  if (g_session.active) {
    g_session.active = 0;
    put_terminal_back(true);
  }
  ::sigaction(sig, &g_previous[sig], nullptr);
  g_installed[sig] = false;
  ::raise(sig);  // runs the earlier action once this handler returns
  errno = saved_errno;
}

// Stops the process through the default action, then puts this handler back for the next stop.
// active stays set throughout, so on_continue_signal knows to bring raw mode back.
void on_stop_signal(int sig) {
  const int saved_errno = errno;
  if (g_session.active) put_terminal_back(false);
  struct sigaction ours {};
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  ::sigaction(sig, &stop, &ours);
  sigset_t set;
  sigemptyset(&set);
  // Without the unblocking, the raised signal would stay pending until this handler had been
  // reinstated, and would run it again instead of stopping the process.
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);  // the process stops here until SIGCONT
  ::sigaction(sig, &ours, nullptr);
  errno = saved_errno;
}

void on_continue_signal(int) {
  const int saved_errno = errno;
  if (g_session.active) {
    ::tcsetattr(g_session.in_fd, TCSANOW, &g_session.raw);
    if (g_session.cursor_hidden) write_all_unchecked(g_session.out_fd, kHideCursor, sizeof kHideCursor - 1);
    write_all_unchecked(g_session.wake_fd, "c", 1);
  }
  errno = saved_errno;
}

void on_resize_signal(int) {
  const int saved_errno = errno;
  // The pipe is non-blocking, so a full one drops this byte rather than hanging the handler; the
  // bytes already in it still wake read_key.
  if (g_session.active) write_all_unchecked(g_session.wake_fd, "w", 1);
  errno = saved_errno;
}

void install(int sig, void (*handler)(int)) {
  struct sigaction previous {};
  ::sigaction(sig, nullptr, &previous);
  // A signal the process ignores stays ignored (nohup, a shell without job control).
  if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Interrupted reads and writes are restarted, but poll is not, hence the EINTR check in
  // read_key.
  action.sa_flags = SA_RESTART;
  ::sigaction(sig, &action, &g_previous[sig]);
  g_installed[sig] = true;
}

void install_handlers() {
  for (int sig : kEndingSignals) install(sig, on_ending_signal);
  install(SIGTSTP, on_stop_signal);
  install(SIGCONT, on_continue_signal);
  install(SIGWINCH, on_resize_signal);
}

void remove_handlers() {
  for (int sig = 1; sig < NSIG; ++sig) {
    // Skips signals that were ignored at installation and those on_ending_signal has already
    // handed back.
    if (g_installed[sig]) ::sigaction(sig, &g_previous[sig], nullptr);
    g_installed[sig] = false;
  }
}

}  // namespace

TermError TermError::from_errno() { return TermError(TermErrorKind::Other, std::strerror(errno)); }

std::string TermError::display() const { return "IO error: " + message(); }

std::string TermError::diagnostic() const {
  return "IO(" + std::string(kind_name(kind_)) + ", " + debug_quote(message()) + ")";
}

std::string_view kind_name(TermErrorKind kind) {
  switch (kind) {
    case TermErrorKind::NotConnected: return "NotConnected";
    case TermErrorKind::UnexpectedEof: return "UnexpectedEof";
    case TermErrorKind::Other: break;
  }
  return "Other";
}

TerminalSize terminal_size(int fd) {
  TerminalSize size;
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) {
    // A zero means the size is unknown; rows and columns keep their defaults independently.
    if (ws.ws_row > 0) size.rows = ws.ws_row;
    if (ws.ws_col > 0) size.columns = ws.ws_col;
  }
  return size;
}

Terminal Terminal::open(const TerminalFds& fds) {
  const TermError not_a_terminal(TermErrorKind::NotConnected, "not a terminal");
  if (fds.out < 0 || ::isatty(fds.out) != 1) throw not_a_terminal;
  // An input descriptor given explicitly must be a terminal itself; the fallbacks below serve only
  // a negative one.
  if (fds.in >= 0) {
    if (::isatty(fds.in) != 1) throw not_a_terminal;
    return Terminal(fds.in, fds.out, fds.standard_output);
  }
  if (::isatty(STDIN_FILENO) == 1) return Terminal(STDIN_FILENO, fds.out, fds.standard_output);
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) throw not_a_terminal;
  // Taken before the move, since the order in which arguments are evaluated is unspecified and tty
  // may already be empty.
  const int in = tty.get();
  return Terminal(in, fds.out, fds.standard_output, std::move(tty));
}

Terminal::Terminal(Terminal&& other) noexcept
    : in_(other.in_),
      out_(other.out_),
      standard_output_(other.standard_output_),
      opened_(std::move(other.opened_)),
      escape_wait_(other.escape_wait_) {}

Terminal::~Terminal() = default;

ColourSupport Terminal::colours() const {
  return ColourSupport{colour_supported(out_), colour_supported(standard_output_)};
}

void Terminal::write(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::write(out_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw TermError::from_errno();
    if (n == 0) throw TermError(TermErrorKind::Other, "failed to write to the terminal");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Taking the lock comes first, so a second session waits here before it can overwrite g_session.
// If the body throws, the destructor does not run, so the failure path after tcsetattr undoes its
// own steps.
RawSession::RawSession(const Terminal& terminal, bool hide_cursor)
    : one_at_a_time_(g_question), terminal_(terminal), hide_cursor_(hide_cursor) {
  termios saved{};
  if (::tcgetattr(terminal.in_fd(), &saved) != 0) throw TermError::from_errno();
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | IEXTEN));
  // With ICRNL off, Enter arrives as a carriage return, distinct from Ctrl-J; with IXON off,
  // Ctrl-S and Ctrl-Q arrive as keys instead of pausing output.
  raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON));
  // A read returns as soon as one byte is there and has no timer; the timing of escape sequences
  // is left to poll.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw TermError::from_errno();
  wake_read_.reset(wake[0]);
  wake_write_.reset(wake[1]);

  g_session.in_fd = terminal.in_fd();
  g_session.out_fd = terminal.out_fd();
  g_session.wake_fd = wake_write_.get();
  g_session.saved = saved;
  g_session.raw = raw;
  g_session.cursor_hidden = 0;
  install_handlers();
  g_session.active = 1;
  if (::tcsetattr(terminal.in_fd(), TCSANOW, &raw) != 0) {
    // Captured first, because the calls in remove_handlers could change errno.
    TermError failure = TermError::from_errno();
    g_session.active = 0;
    remove_handlers();
    throw failure;
  }
  if (hide_cursor_) {
    // Set before the sequence is written, so a signal between the two still shows the cursor.
    g_session.cursor_hidden = 1;
    write_all_unchecked(terminal.out_fd(), kHideCursor, sizeof kHideCursor - 1);
  }
}

RawSession::~RawSession() {
  // The mode is put back before the handlers go, so no signal finds it raw.
  const bool still_ours = g_session.active;
  g_session.active = 0;
  if (still_ours) {
    ::tcsetattr(terminal_.in_fd(), TCSADRAIN, &g_session.saved);
    if (g_session.cursor_hidden) write_all_unchecked(terminal_.out_fd(), kShowCursor, sizeof kShowCursor - 1);
  }
  g_session.cursor_hidden = 0;
  remove_handlers();
  // The wake-up pipe closes after this body, once no handler can write to it.
}

void RawSession::show_cursor() {
  if (!g_session.cursor_hidden) return;
  g_session.cursor_hidden = 0;
  terminal_.write(kShowCursor);
}

// Keys already decoded are handed out first, so one read that holds several keys serves several
// calls. A wake-up is reported before new input, which stays unread for the next call.
Key RawSession::read_key() {
  // poll takes an int and treats a negative timeout as endless, so the wait is kept within 0 to
  // INT_MAX.
  const auto wait = std::clamp<std::chrono::milliseconds::rep>(terminal_.escape_wait().count(), 0, INT_MAX);
  for (;;) {
    if (auto key = decoder_.next()) return *key;
    pollfd fds[2] = {{terminal_.in_fd(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, decoder_.pending() ? static_cast<int>(wait) : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw TermError::from_errno();
    }
    if (ready == 0) {
      // The rest of the sequence did not come in time, so the decoder settles what it holds.
      if (auto key = decoder_.pause()) return *key;
      continue;
    }
    if (fds[1].revents & POLLIN) {
      char wakes[64];
      // Takes up to 64 wake-ups at once, so a burst of resizes costs one redraw. A 'c' anywhere
      // wins: "wwc" gives a single Resume.
      const ssize_t n = ::read(wake_read_.get(), wakes, sizeof wakes);
      const bool resumed = n > 0 && std::memchr(wakes, 'c', static_cast<std::size_t>(n)) != nullptr;
      return Key{resumed ? KeyKind::Resume : KeyKind::Resize, 0};
    }
    // Hang-up and error go to read as well, which turns them into end of input or an errno;
    // ignoring them would make poll return at once, over and over.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char bytes[256];
      const ssize_t n = ::read(terminal_.in_fd(), bytes, sizeof bytes);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw TermError::from_errno();
      }
      if (n == 0) throw TermError(TermErrorKind::UnexpectedEof, "unexpected end of input");
      decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace rux::cli::term
