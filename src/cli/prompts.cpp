/*
 * Asks the user for a choice or a line of text on the controlling terminal. Each prompt opens a
 * Terminal for its own duration, and the destructor undoes raw mode and closes the descriptor on
 * return and on throw alike. The list switches to raw mode, reads keys through read_key and
 * redraws itself in place; the text entry leaves line editing to the terminal. Causes travel as
 * plain strings, which the prompt functions catch and rethrow as PromptError.
 */
#include "cli/prompts.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "lib/messages.hpp"

namespace rux::cli::helpers {
namespace {

std::string shown(const std::string& text) {
  return messages::has_message(text) ? messages::lookup_message(text) : text;
}

/// The controlling terminal, opened for one prompt and restored on close.
class Terminal {
 public:
  /// Throws the cause as text when there is no terminal to ask on.
  Terminal() {
    fd_ = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) throw std::string("no terminal to ask on (" + std::string(std::strerror(errno)) + ")");
    if (::tcgetattr(fd_, &saved_) != 0) {
      // The cause is read before close, which may overwrite errno. The descriptor is closed by
      // hand because a constructor that throws does not get its destructor run.
      std::string cause = std::strerror(errno);
      ::close(fd_);
      throw "no terminal to ask on (" + cause + ")";
    }
  }
  ~Terminal() {
    // TCSAFLUSH also discards typed bytes not yet read, so leftover keys do not reach whatever
    // reads the terminal next.
    if (raw_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void raw() {
    termios t = saved_;
    // Without ICANON bytes arrive singly instead of by line, and without ECHO they are not shown.
    // Without ISIG Ctrl-C arrives as byte 3, which read_key maps to Abort, so the settings are
    // restored on the way out.
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
    // A read blocks until one byte is there, so a zero return means the end of input and not a
    // timeout.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSAFLUSH, &t) != 0) throw std::string(std::strerror(errno));
    raw_ = true;
  }

  void put(const std::string& text) const {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::string(std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
  }

  /// One byte, or none at the end of input.
  std::optional<char> get() const {
    char c = 0;
    for (;;) {
      ssize_t n = ::read(fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::string(std::strerror(errno));
      if (n == 0) return std::nullopt;
      return c;
    }
  }

 private:
  int fd_ = -1;
  termios saved_{};
  bool raw_ = false;
};

enum class Key { Up, Down, Confirm, Abort, Other };

Key read_key(const Terminal& tty) {
  auto c = tty.get();
  if (!c) return Key::Abort;
  switch (*c) {
    case '\r':
    case '\n':
    case ' ': return Key::Confirm;
    case 'k': return Key::Up;
    case 'j': return Key::Down;
    case 3:   // Ctrl-C
    case 4:   // Ctrl-D
      return Key::Abort;
    // Arrow keys take three bytes: up is ESC [ A or ESC O A, depending on the terminal's cursor
    // key mode.
    case 27: {
      auto b = tty.get();
      if (!b) return Key::Abort;
      if (*b != '[' && *b != 'O') return Key::Other;
      auto d = tty.get();
      if (!d) return Key::Abort;
      if (*d == 'A') return Key::Up;
      if (*d == 'B') return Key::Down;
      return Key::Other;
    }
    default: return Key::Other;
  }
}

// Writes one line for the prompt and one per choice, leaving the cursor choices.size() + 1 rows
// lower. The caller moves up by that number before a redraw, so both must change together.
std::string draw_list(const std::string& prompt, const std::vector<std::string>& choices,
                      std::optional<std::size_t> marked) {
  std::string text = "\r\x1b[J\x1b[1m? " + prompt + "\x1b[0m\r\n";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (marked && *marked == i) {
      text += "\x1b[36m> " + choices[i] + "\x1b[0m\r\n";
    } else {
      text += "  " + choices[i] + "\r\n";
    }
  }
  return text;
}

}  // namespace

std::size_t generic_select_index(const std::string& prompt, const std::vector<std::string>& choices) {
  const std::string text = shown(prompt);
  try {
    // The modulo and the size() - 1 below need at least one choice.
    if (choices.empty()) throw std::string("there are no choices");
    Terminal tty;
    tty.raw();
    std::optional<std::size_t> marked;
    tty.put(draw_list(text, choices, marked));
    for (;;) {
      Key key = read_key(tty);
      if (key == Key::Abort) throw std::string("the prompt was abandoned");
      if (key == Key::Confirm && marked) {
        tty.put(fmt::format("\x1b[{}A\r\x1b[J\x1b[1m? {}\x1b[0m {}\r\n", choices.size() + 1, text, choices[*marked]));
        return *marked;
      }
      // With three choices, down from 2 gives (2 + 1) % 3 = 0, and up from 0 or from no mark gives
      // 2. Other keys, and a confirm without a mark, redraw the same list.
      if (key == Key::Down) marked = marked ? (*marked + 1) % choices.size() : 0;
      if (key == Key::Up) marked = marked && *marked > 0 ? *marked - 1 : choices.size() - 1;
      tty.put(fmt::format("\x1b[{}A", choices.size() + 1) + draw_list(text, choices, marked));
    }
  } catch (const std::string& cause) {
    throw PromptError("Failed to select: " + cause);
  }
}

std::string generic_select(const std::string& prompt, const std::vector<std::string>& choices) {
  return choices[generic_select_index(prompt, choices)];
}

std::string generic_input(const std::string& prompt, const std::string& error_text, const std::string& default_answer) {
  const std::string text = shown(prompt);
  const std::string error = shown(error_text);
  try {
    Terminal tty;
    std::string line = "\x1b[1m? " + text + "\x1b[0m ";
    if (!default_answer.empty()) line += "(" + default_answer + ") ";
    tty.put(line);
    std::string answer;
    // The terminal is still in line mode, so bytes arrive after Enter with backspace corrections
    // already applied.
    for (;;) {
      auto c = tty.get();
      if (!c) {
        throw std::string("the input ended before an answer");
      }
      if (*c == '\n' || *c == '\r') break;
      answer += *c;
    }
    return answer.empty() ? default_answer : answer;
  } catch (const std::string& cause) {
    throw PromptError(error + " :" + cause);
  }
}

}  // namespace rux::cli::helpers
