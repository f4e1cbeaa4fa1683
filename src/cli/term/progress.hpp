#pragma once
// Progress bars and spinners drawn on one terminal line. A bar is a handle to
// shared state: copies drive the same bar, every operation takes the bar's
// lock, so a bar moved from several threads draws whole lines only. A bar
// redraws at most 20 times a second (finishing always draws); it draws
// nothing when its stream is not a terminal, but keeps its state. A change
// after the bar was finished or abandoned starts it again on a fresh line.
//
// The line is given by a template of literal text and keys:
//   "{spinner:.green} [{elapsed_precise}] [{wide_bar:.cyan/blue}] ({eta})"
// A key may carry a style (".green", ".cyan.bold") and, for bars, an
// alternative style for the part not yet done ("/blue"). Keys: spinner,
// elapsed_precise (HH:MM:SS, "{d}d HH:MM:SS" from a day on), elapsed ("12s"),
// wide_bar (takes the rest of the line), bar (40 cells), pos, len, percent,
// bytes and total_bytes (binary units: "512 B", "1.50 KiB"), eta ("7s"),
// msg, and any key bound to a writer of the program's own.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/term/style.hpp"

namespace rux::cli::term {

/// What a template key writer sees of a bar when it is drawn.
struct ProgressState {
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  std::chrono::nanoseconds elapsed{0};
  std::chrono::duration<double> eta{0};  ///< estimated time left at the measured rate; 0 when unknown or done
  std::size_t tick = 0;                  ///< spinner steps taken
  bool finished = false;                 ///< finished or abandoned
  std::string message;
};

/// Writes the text of one template key. Runs under the bar's lock: it must
/// not call the bar.
using TemplateKeyWriter = std::function<void(const ProgressState&, std::string&)>;

/// How a bar is drawn: its template, spinner frames and bar characters.
class ProgressStyle {
 public:
  /// The default: template "{spinner} {msg}", the bar spinner frames, "#>-".
  ProgressStyle();
  /// Parses a template. "{{" and "}}" are literal braces. Throws rux::Error
  /// ("invalid progress template: ...") for an unclosed key or an unknown style word.
  static ProgressStyle with_template(std::string_view text);
  /// The spinner frames, one per character; the last is the finished frame.
  ProgressStyle& tick_chars(std::string_view frames);
  /// The bar characters: done, head (drawn while neither empty nor full), remaining.
  ProgressStyle& progress_chars(std::string_view chars);
  /// Binds a template key to a writer of the program's own.
  ProgressStyle& with_key(std::string key, TemplateKeyWriter writer);

  /// The line for a state on a terminal `columns` wide (never wider).
  std::string render(const ProgressState& state, std::size_t columns, const ColourSupport& colours) const;

  /// Literal text for a template: braces doubled.
  static std::string escape(std::string_view text);

 private:
  struct Part {
    bool is_key = false;
    std::string text;  ///< the literal text, or the key's name
    Style style;
    Style alt_style;
    bool styled = false;
  };
  static std::vector<Part> parse(std::string_view text);
  std::string render_key(const Part& part, const ProgressState& state, const ColourSupport& colours) const;
  std::string render_bar(const Part& part, const ProgressState& state, std::size_t width,
                         const ColourSupport& colours) const;

  std::vector<Part> parts_;
  std::vector<std::string> frames_;
  std::vector<std::string> bar_chars_;
  std::map<std::string, TemplateKeyWriter, std::less<>> writers_;
};

/// "HH:MM:SS", from 24 hours on "{days}d HH:MM:SS".
std::string elapsed_precise(std::chrono::nanoseconds elapsed);
/// A byte count in binary units: "512 B", "1.50 KiB", "3.25 MiB".
std::string binary_bytes(std::uint64_t bytes);

/// A progress bar or spinner; see the file comment.
class ProgressBar {
 public:
  /// A bar of `length` steps drawn on `fd`, nothing drawn until it is moved.
  explicit ProgressBar(std::uint64_t length, int fd = STDERR_FILENO);
  /// A spinner: a bar without length.
  static ProgressBar spinner(int fd = STDERR_FILENO);

  void set_style(ProgressStyle style);
  void set_length(std::uint64_t length);
  void set_position(std::uint64_t position);
  void inc(std::uint64_t delta);
  /// Stored and drawn by the "msg" key (kept also when the template has none).
  void set_message(std::string message);
  /// Advances the spinner one frame and draws.
  void tick();
  /// Ticks on a timer thread of the bar's own until the bar is finished,
  /// cleared, abandoned or dropped.
  void enable_steady_tick(std::chrono::milliseconds interval);
  /// Sets the position to the length, draws the bar complete and leaves it on screen.
  void finish();
  /// Erases the bar's line.
  void finish_and_clear();
  /// Draws the bar where it stopped and leaves it on screen.
  void abandon();
  void abandon_with_message(std::string message);

  std::uint64_t position() const;
  std::uint64_t length() const;
  std::string message() const;
  bool is_finished() const;

  /// Runs `write` (which writes whole lines to the terminal, such as a log
  /// line) with the line of every bar drawn on a terminal and not yet ended
  /// erased first, and draws those lines again after it, so the written text
  /// stands on lines of its own above the bars. No bar draws meanwhile.
  /// `write` must not use a bar.
  static void write_above(const std::function<void()>& write);

  /// Ends the line the terminal on `fd` echoed a key on (the "^C" of
  /// Ctrl-C), so that what is written next starts a line of its own: writes
  /// a line feed there, unless the line of a bar is open, which the next
  /// write_above erases with the echo on it.
  static void end_echoed_line(int fd);

 private:
  struct State;
  explicit ProgressBar(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace rux::cli::term
