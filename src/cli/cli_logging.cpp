#include "cli/cli_logging.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "cli/term/progress.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/base/error.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/fs/paths.hpp"

namespace rux::cli {
namespace {

constexpr std::string_view kCliLog = "rux::cli";
constexpr std::string_view kHttpTarget = "rux::http";

std::atomic<bool> g_installed{false};

class ConsoleSink final : public log::Sink {
 public:
  explicit ConsoleSink(int fd) : lines_(log::fd_line_sink(fd)) {}
  void write(const log::Record& record) override {
    term::ProgressBar::write_above([&] { lines_->write(record); });
  }
  void flush() override { lines_->flush(); }

 private:
  std::shared_ptr<log::Sink> lines_;
};

/// Hands each record on with its message as shown_lines gives it.
class ShownLinesSink final : public log::Sink {
 public:
  explicit ShownLinesSink(std::shared_ptr<log::Sink> lines) : lines_(std::move(lines)) {}
  void write(const log::Record& record) override {
    const std::string message = shown_lines(record.message);
    log::Record shown = record;
    shown.message = message;
    lines_->write(shown);
  }
  void flush() override { lines_->flush(); }

 private:
  std::shared_ptr<log::Sink> lines_;
};

bool is_plain_byte(char c) { return (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t'; }

/// After a key of the terminal interrupted the run: when the console is that
/// terminal and it echoes such keys ("^C" after the last line), the line of
/// the echo is ended, so the interruption's lines start lines of their own.
void end_line_of_echoed_key(int fd) {
  termios mode{};
  if (::isatty(fd) != 1 || ::tcgetattr(fd, &mode) != 0) return;
  const tcflag_t echoes = ISIG | ECHO | ECHOCTL;
  if ((mode.c_lflag & echoes) != echoes) return;
  // The key was typed on this terminal only when this process is in its foreground.
  if (::tcgetpgrp(fd) != ::getpgrp()) return;
  term::ProgressBar::end_echoed_line(fd);
}

}  // namespace

std::string shown_lines(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), is_plain_byte)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0;;) {
    // Line feed and tab are one byte each in UTF-8, never part of a longer
    // sequence, so the pieces between them are shown as they would be whole.
    const std::size_t end = text.find_first_of("\n\t", start);
    out += shown_text(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    out += text[end];
    start = end + 1;
  }
}

std::shared_ptr<log::Sink> console_sink(int fd) {
  if (::isatty(fd) != 1) return log::fd_line_sink(fd);
  return std::make_shared<ShownLinesSink>(std::make_shared<ConsoleSink>(fd));
}

log::Level console_level(std::uint8_t verbose) {
  if (verbose == 0) return log::Level::Info;
  if (verbose == 1) return log::Level::Debug;
  return log::Level::Trace;
}

std::filesystem::path cli_log_file_path(const std::optional<std::string>& log_file) {
  if (log_file) return std::filesystem::path(*log_file);
  if (auto folder = log_directory()) return *folder / "rux.log";
  return std::filesystem::path("rux.log");
}

void setup_cli(std::uint8_t verbose, const std::optional<std::string>& log_file, int console_fd) {
  if (g_installed.load()) throw Error("attempted to set a logger after the logging system was already initialized");
  const log::Level console = console_level(verbose);
  const auto path = cli_log_file_path(log_file);
  UniqueFd file;
  try {
    file = open_file(path, O_WRONLY | O_CREAT | O_APPEND, 0666);
  } catch (const IoError& e) {
    throw IoError(messages::lookup_message("logging.file_not_opened",
                                           {{"path", utf8_lossy(path.native())}, {"error", e.what()}}),
                  e.code());
  }
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) {
    throw Error("attempted to set a logger after the logging system was already initialized");
  }
  const std::vector<std::pair<std::string, log::Level>> caps{{std::string(kHttpTarget), log::Level::Warn}};
  // The file keeps every record of the run, those held back from the console and dropped there too.
  log::add_route(log::Route{log::fd_line_sink(std::move(file)), log::Level::Trace, caps, true});
  log::add_route(log::Route{console_sink(console_fd), console, caps});
  interrupt::set_terminal_key_handler([console_fd] { end_line_of_echoed_key(console_fd); });
  log::trace(kCliLog, "CLI logging initialized. Console: {}, File: {}", log::level_title(console),
             log::level_title(log::Level::Trace));
}

}  // namespace rux::cli
