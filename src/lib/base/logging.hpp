#pragma once
// The one logging facade of rux. Every record has a level, a target (the
// area that wrote it, such as "rux::settings") and a message. Records go to
// the routes installed by the front end (a log file, the console); with no
// route installed they go nowhere. Thread-safe.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/unique_fd.hpp"

namespace rux::log {

/// Levels from the most to the least severe.
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);
/// The level as a word in title case ("Error", "Warn", "Info", "Debug",
/// "Trace"), as the start-up lines name the levels chosen.
std::string_view level_title(Level level);

/// One log line without its line end: the local time as "%Y-%m-%d %H:%M:%S",
/// " - ", the level name, " - ", the message unchanged.
std::string format_line(Level level, std::string_view message, std::chrono::system_clock::time_point when);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

/// Where records end up. Implementations must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

/// Appends formatted lines to a file (created with its folder when missing).
/// Throws rux::IoError when the file cannot be opened.
std::shared_ptr<Sink> file_sink(const std::filesystem::path& path);
/// Writes formatted lines to standard output.
std::shared_ptr<Sink> stdout_sink();
/// Writes each record as one formatted line to a file descriptor: one write
/// per line under a lock, nothing buffered, so a written record is in the
/// file at once. A line that cannot be written is reported on standard error
/// with its record. The first form keeps `file` and closes it with the sink;
/// the second writes to a descriptor it does not own (standard output).
std::shared_ptr<Sink> fd_line_sink(UniqueFd file);
std::shared_ptr<Sink> fd_line_sink(int borrowed_fd);

/// A sink with the records that reach it: records at `max_level` or more
/// severe; a record whose target starts with a capped prefix must also be at
/// that cap or more severe.
struct Route {
  std::shared_ptr<Sink> sink;
  Level max_level = Level::Trace;
  std::vector<std::pair<std::string, Level>> target_caps;
  /// The route keeps the record of the whole run (a log file): it also
  /// takes the records a discarded `OutputHold` drops from the others.
  bool whole_run = false;
};

void add_route(Route route);
/// Removes every route (and flushes their sinks).
void clear_routes();
void flush();

/// Whether any route would take a record of this level and target.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

/// Holds back the output of work that runs ahead of its turn, so that what
/// a user reads keeps the order of a run done one step after another. While
/// a hold is in force, the records written by every thread except the ones
/// let through wait, in the order written, and so do the deliveries handed
/// to `in_order` on those threads; `release` (or the end of the hold)
/// writes them out, in order, each record with the time it is written out
/// at (so a log's times never go back), and lets everything through again.
/// Meant for one hold at a time.
class OutputHold {
 public:
  OutputHold();
  ~OutputHold();
  OutputHold(const OutputHold&) = delete;
  OutputHold& operator=(const OutputHold&) = delete;

  /// The calling thread's records and deliveries pass at once.
  void let_through_this_thread();
  /// Writes out what waited and ends the hold (again: nothing more happens).
  void release();
  /// Drops what waited (the early work failed: what ran beside it would
  /// not have run), and goes on dropping the records and deliveries of the
  /// threads not let through until `release` or the end of the hold. The
  /// routes that keep the whole run still get those records, in order.
  void discard();

 private:
  bool released_ = false;
};

/// Runs `deliver` (another kind of output, such as a line printed on
/// standard output) at once, or, while output is held and the calling
/// thread is not let through, after the output waiting before it. A
/// delivery that waited runs while no other output is written: it must not
/// write log records itself.
void in_order(std::function<void()> deliver);

/// Blocks the calling thread while output is held and the thread is not let
/// through (output of its own that cannot wait in line, such as a progress
/// bar drawn on the terminal, starts after the held output). False when the
/// hold was discarded meanwhile: the thread's output is not wanted either.
bool wait_while_held();

/// Ends a hold in force at once, writing out what waited (for an
/// interruption that ends the process).
void release_held_output();

/// A record kept back by `KeepRecords`, to be written later.
struct KeptRecord {
  Level level;
  std::string target;
  std::string message;
};

/// While it lives, the records the calling thread writes (the ones some
/// route takes) go to `keep` instead of the routes, so that work done side
/// by side can write them out in the order of its items (`write_kept`) or
/// drop them. The innermost one of a thread applies. `keep` must not log.
class KeepRecords {
 public:
  explicit KeepRecords(std::function<void(KeptRecord)> keep);
  ~KeepRecords();
  KeepRecords(const KeepRecords&) = delete;
  KeepRecords& operator=(const KeepRecords&) = delete;

 private:
  friend void write(Level level, std::string_view target, std::string_view message);
  std::function<void(KeptRecord)> keep_;
  KeepRecords* outer_;
};

/// Writes a kept record now, with the time of this call, past any
/// `KeepRecords` of the calling thread (an `OutputHold` still applies).
void write_kept(const KeptRecord& record);

/// While it lives, every record written names `to` where its message names
/// `from`: work done in a folder that is renamed into place when it is
/// complete names the folder by its place. `from` must be a text that
/// appears in nothing else (a temporary folder's unique name).
class ShownAs {
 public:
  ShownAs(std::string from, std::string to);
  ~ShownAs();
  ShownAs(const ShownAs&) = delete;
  ShownAs& operator=(const ShownAs&) = delete;

 private:
  unsigned long id_;
};

/// The text with the password of every URL's user-info replaced by "***"
/// ("https://user:secret@host/x" becomes "https://user:***@host/x"). Every text
/// that may hold an address supplied from outside goes through this before it
/// reaches a log line.
std::string redact_url_passwords(std::string_view text);

}  // namespace rux::log
