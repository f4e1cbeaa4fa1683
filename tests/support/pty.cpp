/*
 * Drives a pseudo-terminal from the test's side. Whatever is read from the master is appended to
 * output_ by read_some, which wait_for and drain call in short turns until their text shows up or
 * the deadline passes. wait_for also moves searched_ forward, so one drawn text satisfies one
 * wait; drain leaves searched_ alone.
 */
#include "support/pty.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/test_env.hpp"

namespace rux::test {

Pty::Pty(unsigned short rows, unsigned short columns) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
    throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
  }
}

Pty::~Pty() {
  // hang_up may have closed the master already and set it to -1; closing that number again could
  // hit an unrelated descriptor that has since reused it.
  if (master_ >= 0) ::close(master_);
  ::close(slave_);
}

void Pty::hang_up() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void Pty::resize(unsigned short rows, unsigned short columns) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  ::ioctl(master_, TIOCSWINSZ, &size);
}

void Pty::type(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes; the rest goes out in the next round.
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot type on the pseudo-terminal");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool Pty::read_some(int timeout_ms) {
  // poll skips a negative descriptor, so after hang_up this just sits out the time and returns
  // false.
  pollfd p{master_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready <= 0 || !(p.revents & POLLIN)) return false;
  char buffer[4096];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n <= 0) return false;
  output_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

const std::string& Pty::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + patient(timeout);
  for (;;) {
    const auto at = output_.find(text, searched_);
    // The text is looked for before the deadline is checked, so text already read is found even
    // with no time left.
    if (at != std::string::npos) {
      searched_ = at + text.size();
      return output_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the terminal never showed \"" + std::string(text) + "\"; it showed: " + output_);
    // Turns of at most 100 ms keep the value within int; input that arrives earlier ends the turn
    // at once.
    read_some(static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

const std::string& Pty::drain() {
  // What was written on the slave side comes out of the master in order:
  // once the mark is read, so is everything before it.
  if (master_ < 0) return output_;  // hung up: nothing more can be read
  static std::atomic<unsigned> marks{0};
  // The counter is shared by all terminals, and the closing brace keeps mark 1 from matching the
  // start of mark 12.
  const std::string mark = "{drained:" + std::to_string(++marks) + "}";
  // searched_ is never beyond this point, so erasing the mark later leaves it valid, and wait_for
  // can still find text that was read here.
  const std::size_t from = output_.size();
  std::string_view rest = mark;
  while (!rest.empty()) {
    const ssize_t n = ::write(slave_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("cannot write on the pseudo-terminal: ") + std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const auto deadline = std::chrono::steady_clock::now() + patient(std::chrono::minutes(1));
  for (;;) {
    const auto at = output_.find(mark, from);
    if (at != std::string::npos) {
      output_.erase(at, mark.size());
      return output_;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      throw std::runtime_error("the terminal never showed what was written on it; it showed: " + output_);
    read_some(static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

termios Pty::mode() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  return t;
}

bool same_mode(const termios& a, const termios& b) {
  // Compared field by field, because the struct also holds members that are no flags, such as the
  // line discipline.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::size_t count_of(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  // The search goes on behind each match, so overlapping ones are not counted: "aa" in "aaaa"
  // gives 2.
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace rux::test
