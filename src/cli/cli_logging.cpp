#include "cli/cli_logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/debug_form.hpp"
#include "lib/error.hpp"
#include "lib/fs_io.hpp"
#include "lib/paths.hpp"

namespace rux::cli {
namespace {

constexpr std::string_view kTarget = "rux::cli";
constexpr std::string_view kHttpTarget = "rux::http";

/// Writes whole formatted lines to a file descriptor, one write per line.
/// A line that cannot be written is reported on standard error.
class LineSink final : public log::Sink {
 public:
  /// Writes to `fd`; `owned` (when it holds `fd`) closes it at the end.
  LineSink(int fd, UniqueFd owned) : fd_(fd), owned_(std::move(owned)) {}
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  void write(const log::Record& record) override {
    std::string line = log::format_line(record.level, record.message, record.time);
    line += '\n';
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int saved = errno;
        report(record, n < 0 ? std::strerror(saved) : "failed to write whole buffer");
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  static void report(const log::Record& record, std::string_view error) {
    std::string text = "Error performing logging.\n\tattempted to log: ";
    text.append(record.message);
    text += "\n\trecord: Record { level: ";
    text.append(log::level_name(record.level));
    text += ", target: ";
    text += debug_quote(record.target);
    text += ", message: ";
    text += debug_quote(record.message);
    text += " }\n\tlogging error: ";
    text.append(error);
    text += "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  int fd_;
  UniqueFd owned_;
  std::mutex mutex_;
};

std::atomic<bool> g_installed{false};

}  // namespace

log::Level console_level(std::uint8_t verbose) {
  if (verbose == 0) return log::Level::Info;
  if (verbose == 1) return log::Level::Debug;
  return log::Level::Trace;
}

std::string_view level_title(log::Level level) {
  switch (level) {
    case log::Level::Error: return "Error";
    case log::Level::Warn: return "Warn";
    case log::Level::Info: return "Info";
    case log::Level::Debug: return "Debug";
    case log::Level::Trace: return "Trace";
  }
  return "Trace";
}

std::filesystem::path cli_log_file_path(const std::optional<std::string>& log_file) {
  if (log_file) return std::filesystem::path(*log_file);
  if (auto folder = get_log_directory()) return *folder / "rux.log";
  return std::filesystem::path("rux.log");
}

void setup_cli(std::uint8_t verbose, const std::optional<std::string>& log_file) {
  if (g_installed.load()) throw Error("attempted to set a logger after the logging system was already initialized");
  const log::Level console = console_level(verbose);
  const auto path = cli_log_file_path(log_file);
  UniqueFd file = open_file(path, O_WRONLY | O_CREAT | O_APPEND, 0666);
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) {
    throw Error("attempted to set a logger after the logging system was already initialized");
  }
  const std::vector<std::pair<std::string, log::Level>> caps{{std::string(kHttpTarget), log::Level::Warn}};
  log::add_route(log::Route{std::make_shared<LineSink>(file.get(), std::move(file)), log::Level::Trace, caps});
  log::add_route(log::Route{std::make_shared<LineSink>(STDOUT_FILENO, UniqueFd()), console, caps});
  log::trace(kTarget, "CLI logging initialized. Console: {}, File: {}", level_title(console),
             level_title(log::Level::Trace));
}

}  // namespace rux::cli
