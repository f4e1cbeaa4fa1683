/*
 * Passes log records to one replaceable output, which the host's own calls and GLib's writer
 * function both reach through log_write. Each call takes its own reference to the output under the
 * mutex and uses it after unlocking. A callback may therefore install another output without
 * deadlock, and the one in use lives until its call returns.
 */
#include "gui/host/log.hpp"

#include <memory>
#include <mutex>
#include <string>

#include <glib.h>

namespace webhost {
namespace {

std::mutex output_mutex;
std::shared_ptr<const LogOutput> current_output;

std::shared_ptr<const LogOutput> output() {
  std::lock_guard lock(output_mutex);
  return current_output;
}

GLogWriterOutput write_library_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length >= 0) continue;  // binary field
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
  }
  // Flags that match none of the tests below, such as G_LOG_LEVEL_DEBUG, stay at Debug.
  LogLevel level = LogLevel::Debug;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    level = LogLevel::Error;
  } else if (flags & G_LOG_LEVEL_WARNING) {
    level = LogLevel::Warn;
  } else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    level = LogLevel::Info;
  }
  log_write(level, domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void set_log_output(LogOutput out) {
  std::lock_guard lock(output_mutex);
  current_output = std::make_shared<const LogOutput>(std::move(out));
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  auto out = output();
  if (out && out->write) out->write(level, target, message);
}

void log_flush() {
  auto out = output();
  if (out && out->flush) out->flush();
}

void capture_library_logs() {
  if (!output()) return;  // without an output GLib keeps writing to standard error
  static std::once_flag once;
  // GLib allows a writer function to be set only once per process. The early return above does not
  // use up the flag, so a call made after an output is installed still takes effect.
  std::call_once(once, [] { g_log_set_writer_func(write_library_record, nullptr, nullptr); });
}

}  // namespace webhost
