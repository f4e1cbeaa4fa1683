#pragma once
// The terminal a question is asked on, given as file descriptors so that a
// test can pass a pseudo-terminal. Questions are drawn on standard error and
// read standard input, or the controlling terminal when standard input is not
// a terminal. While a question is open a RawSession keeps the terminal in raw
// mode and puts the saved mode back when it ends: on return, on an exception,
// and on SIGINT, SIGTERM, SIGHUP and SIGQUIT (before the signal's earlier
// action runs, the question left as drawn with the cursor moved below it)
// and SIGTSTP (raw mode comes back on SIGCONT). One question is
// open at a time in the process; a second waits for the first.

#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "cli/term/keys.hpp"
#include "cli/term/style.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/fs_io.hpp"

namespace rux::cli::term {

enum class TermErrorKind { NotConnected, UnexpectedEof, Other };

/// A question that could not be asked or read: no terminal, end of input, a
/// failed read or write. what() is the bare message ("not a terminal").
class TermError : public Error {
 public:
  TermError(TermErrorKind kind, const std::string& message) : Error(message), kind_(kind) {}
  /// The failure for errno as left by a failed system call.
  static TermError from_errno();

  TermErrorKind kind() const noexcept { return kind_; }
  std::string message() const { return what(); }
  /// "IO error: {message}", as the choice questions report a failure.
  std::string display() const;
  /// "IO({Kind}, \"{message}\")", the diagnostic form the text input reports.
  std::string diagnostic() const;

 private:
  TermErrorKind kind_;
};

/// "NotConnected", "UnexpectedEof" or "Other".
std::string_view kind_name(TermErrorKind kind);

/// Where a question reads and draws.
struct TerminalFds {
  int in = -1;                          ///< -1: standard input if a terminal, else /dev/tty
  int out = STDERR_FILENO;              ///< drawn on; must be a terminal
  int standard_output = STDOUT_FILENO;  ///< decides the colour of styles tied to standard output
};

struct TerminalSize {
  std::size_t rows = 24;
  std::size_t columns = 80;
};

/// The rows and columns of the terminal on `fd`; 24 rows and 80 columns for
/// what it does not report.
TerminalSize terminal_size(int fd);

/// An open terminal. Move-only; closes what it opened itself.
class Terminal {
 public:
  /// Throws TermError{NotConnected, "not a terminal"} when `fds.out` is not a
  /// terminal or no input terminal is found; nothing is drawn then.
  static Terminal open(const TerminalFds& fds = {});
  Terminal(Terminal&& other) noexcept;
  Terminal& operator=(Terminal&&) = delete;
  Terminal(const Terminal&) = delete;
  ~Terminal();

  int in_fd() const { return in_; }
  int out_fd() const { return out_; }
  /// The current size (read at each call, so a resize is seen).
  TerminalSize size() const { return terminal_size(out_); }
  ColourSupport colours() const;
  /// Writes all bytes; throws TermError on failure.
  void write(std::string_view bytes) const;
  /// How long an ESC read on its own waits for the rest of a key sequence
  /// before it is taken as Escape: 50 ms, well above the gap between the
  /// bytes of one key that a terminal sends at once, and too short for
  /// someone to notice.
  std::chrono::milliseconds escape_wait() const { return escape_wait_; }
  void set_escape_wait(std::chrono::milliseconds wait) { escape_wait_ = wait; }

 private:
  Terminal(int in, int out, int standard_output, UniqueFd opened = {})
      : in_(in), out_(out), standard_output_(standard_output), opened_(std::move(opened)) {}
  int in_;
  int out_;
  int standard_output_;
  UniqueFd opened_;  ///< the input terminal when it was opened here
  std::chrono::milliseconds escape_wait_{50};
};

/// Raw mode (no echo, no line editing, keys as they come; signals from
/// Ctrl-C still raised, output still mapped) and optionally a hidden cursor
/// for as long as the session lives.
class RawSession {
 public:
  /// Throws TermError when the mode cannot be read or set.
  RawSession(const Terminal& terminal, bool hide_cursor);
  ~RawSession();
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;

  /// Blocks for the next key. Returns KeyKind::Resize or KeyKind::Resume when
  /// the screen must be redrawn. Throws TermError{UnexpectedEof} at the end
  /// of input and TermError{Other} when reading fails.
  Key read_key();
  /// Shows the cursor again now rather than when the session ends.
  void show_cursor();

 private:
  std::unique_lock<std::mutex> one_at_a_time_;
  const Terminal& terminal_;
  bool hide_cursor_;
  UniqueFd wake_read_;  ///< the signal handlers' wake-up pipe
  UniqueFd wake_write_;
  KeyDecoder decoder_;
};

}  // namespace rux::cli::term
