#pragma once
// Where the host's own log records and those of GLib, GTK and WebKit go: to
// the functions the application installs, or nowhere.

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace webhost {

enum class LogLevel : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct LogOutput {
  std::function<void(LogLevel level, std::string_view target, std::string_view message)> write;
  std::function<void()> flush;
};

/// Installs the log output; call before HostBuilder::build so that the
/// libraries' records are taken as well. Thread-safe.
void set_log_output(LogOutput output);

void log_write(LogLevel level, std::string_view target, std::string_view message);
void log_flush();

template <typename... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

/// Hands GLib's structured log records (GLib, GTK, WebKit) to the log output.
void capture_library_logs();

}  // namespace webhost
