#include "lib/base/logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"

namespace rux::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
  }
}

/// spdlog formatter producing our one line format.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = format_line(from_spdlog(msg.level), std::string_view(msg.payload.data(), msg.payload.size()),
                                   msg.time);
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

class SpdlogSink final : public Sink {
 public:
  explicit SpdlogSink(spdlog::sink_ptr sink) : sink_(std::move(sink)) {
    sink_->set_formatter(std::make_unique<LineFormatter>());
    sink_->set_level(spdlog::level::trace);
  }
  void write(const Record& record) override {
    spdlog::details::log_msg msg(record.time, spdlog::source_loc{},
                                 spdlog::string_view_t(record.target.data(), record.target.size()),
                                 to_spdlog(record.level),
                                 spdlog::string_view_t(record.message.data(), record.message.size()));
    sink_->log(msg);
  }
  void flush() override { sink_->flush(); }

 private:
  spdlog::sink_ptr sink_;
};

struct Dispatcher {
  std::shared_mutex mutex;
  std::vector<Route> routes;
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

bool accepts(const Route& route, Level level, std::string_view target) {
  if (level > route.max_level) return false;
  for (const auto& [prefix, cap] : route.target_caps) {
    if (target.substr(0, prefix.size()) == prefix && level > cap) return false;
  }
  return true;
}

// Writes whole formatted lines to a file descriptor, one write per line.
// A line that cannot be written is reported on standard error.
class LineSink final : public Sink {
 public:
  // Writes to `fd`; `owned` (when it holds `fd`) closes it at the end.
  LineSink(int fd, UniqueFd owned) : fd_(fd), owned_(std::move(owned)) {}
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  void write(const Record& record) override {
    std::string line = format_line(record.level, record.message, record.time);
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
  static void report(const Record& record, std::string_view error) {
    std::string text = "Error performing logging.\n\tattempted to log: ";
    text.append(record.message);
    text += "\n\trecord: Record { level: ";
    text.append(level_name(record.level));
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

}  // namespace

std::string_view level_title(Level level) {
  switch (level) {
    case Level::Error: return "Error";
    case Level::Warn: return "Warn";
    case Level::Info: return "Info";
    case Level::Debug: return "Debug";
    case Level::Trace: return "Trace";
  }
  return "Trace";
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string format_line(Level level, std::string_view message, std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{} - {} - {}", std::string_view(stamp, n), level_name(level), message);
}

std::shared_ptr<Sink> file_sink(const std::filesystem::path& path) {
  try {
    return std::make_shared<SpdlogSink>(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false));
  } catch (const spdlog::spdlog_ex& e) {
    throw IoError(e.what());
  }
}

std::shared_ptr<Sink> fd_line_sink(UniqueFd file) {
  const int fd = file.get();
  return std::make_shared<LineSink>(fd, std::move(file));
}

std::shared_ptr<Sink> fd_line_sink(int borrowed_fd) { return std::make_shared<LineSink>(borrowed_fd, UniqueFd()); }

std::shared_ptr<Sink> stdout_sink() {
  return std::make_shared<SpdlogSink>(std::make_shared<spdlog::sinks::stdout_sink_mt>());
}

void add_route(Route route) {
  auto& d = dispatcher();
  std::unique_lock lock(d.mutex);
  d.routes.push_back(std::move(route));
}

void clear_routes() {
  auto& d = dispatcher();
  std::unique_lock lock(d.mutex);
  for (auto& route : d.routes) route.sink->flush();
  d.routes.clear();
}

void flush() {
  auto& d = dispatcher();
  std::shared_lock lock(d.mutex);
  for (auto& route : d.routes) route.sink->flush();
}

bool enabled(Level level, std::string_view target) {
  auto& d = dispatcher();
  std::shared_lock lock(d.mutex);
  for (const auto& route : d.routes) {
    if (accepts(route, level, target)) return true;
  }
  return false;
}

namespace {

/// To every route that takes the record; `whole_run_only`: to the routes
/// that keep the whole run alone (a record a discarded hold drops).
void dispatch(const Record& record, bool whole_run_only = false) {
  auto& d = dispatcher();
  std::shared_lock lock(d.mutex);
  for (const auto& route : d.routes) {
    if (whole_run_only && !route.whole_run) continue;
    if (accepts(route, record.level, record.target)) route.sink->write(record);
  }
}

/// The output waiting behind a hold. Its mutex is held while the waiting
/// output is written out, so that nothing written meanwhile overtakes it.
/// Each waiting entry is called with whether the hold was discarded.
struct Gate {
  std::mutex mutex;
  bool held = false;
  bool discarding = false;
  std::vector<std::thread::id> let_through;
  std::vector<std::function<void(bool discarded)>> waiting;
  std::condition_variable opened;

  bool holds_this_thread() const {
    return held && std::find(let_through.begin(), let_through.end(), std::this_thread::get_id()) == let_through.end();
  }
  void open() {
    for (auto& deliver : waiting) deliver(false);
    waiting.clear();
    let_through.clear();
    held = false;
    discarding = false;
    opened.notify_all();
  }
};

Gate& gate() {
  static Gate g;
  return g;
}

/// The renames of `ShownAs` in force.
struct Aliases {
  std::mutex mutex;
  std::map<unsigned long, std::pair<std::string, std::string>> renames;
  unsigned long next = 1;
  std::atomic<bool> any{false};
};

Aliases& aliases() {
  static Aliases a;
  return a;
}

/// The message with the renames in force applied; none when none applies.
std::optional<std::string> renamed(std::string_view message) {
  auto& a = aliases();
  if (!a.any.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(a.mutex);
  std::optional<std::string> out;
  for (const auto& [id, rename] : a.renames) {
    const auto& [from, to] = rename;
    if (from.empty()) continue;
    std::string_view text = out ? std::string_view(*out) : message;
    if (text.find(from) == std::string_view::npos) continue;
    out = replace_all(text, from, to);
  }
  return out;
}

thread_local KeepRecords* t_keep = nullptr;

/// A record past the keeping of its thread: through the hold, to the routes.
void write_through_hold(Level level, std::string_view target, std::string_view message) {
  Record record{level, target, message, std::chrono::system_clock::now()};
  {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    if (g.holds_this_thread() && g.discarding) {
      dispatch(record, true);
      return;
    }
    if (g.holds_this_thread()) {
      // The line is stamped when it is written out, so the log's times stay in order.
      g.waiting.push_back(
          [level, owned_target = std::string(target), owned_message = std::string(message)](bool discarded) {
            dispatch(Record{level, owned_target, owned_message, std::chrono::system_clock::now()}, discarded);
          });
      return;
    }
  }
  dispatch(record);
}

}  // namespace

KeepRecords::KeepRecords(std::function<void(KeptRecord)> keep) : keep_(std::move(keep)), outer_(t_keep) {
  t_keep = this;
}

KeepRecords::~KeepRecords() { t_keep = outer_; }

void write_kept(const KeptRecord& record) { write_through_hold(record.level, record.target, record.message); }

ShownAs::ShownAs(std::string from, std::string to) {
  auto& a = aliases();
  std::lock_guard lock(a.mutex);
  id_ = a.next++;
  a.renames.emplace(id_, std::make_pair(std::move(from), std::move(to)));
  a.any.store(true);
}

ShownAs::~ShownAs() {
  auto& a = aliases();
  std::lock_guard lock(a.mutex);
  a.renames.erase(id_);
  a.any.store(!a.renames.empty());
}

void write(Level level, std::string_view target, std::string_view message) {
  const std::optional<std::string> shown = renamed(message);
  if (shown) message = *shown;
  if (t_keep != nullptr) {
    KeepRecords* keep = t_keep;
    keep->keep_(KeptRecord{level, std::string(target), std::string(message)});
    return;
  }
  write_through_hold(level, target, message);
}

OutputHold::OutputHold() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  g.held = true;
}

OutputHold::~OutputHold() { release(); }

void OutputHold::let_through_this_thread() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  g.let_through.push_back(std::this_thread::get_id());
}

void OutputHold::release() {
  if (released_) return;
  released_ = true;
  release_held_output();
}

void OutputHold::discard() {
  if (released_) return;
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  for (auto& deliver : g.waiting) deliver(true);
  g.waiting.clear();
  g.discarding = true;
  g.opened.notify_all();
}

void release_held_output() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  g.open();
}

bool wait_while_held() {
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  g.opened.wait(lock, [&] { return !g.holds_this_thread() || g.discarding; });
  return !g.holds_this_thread();
}

void in_order(std::function<void()> deliver) {
  {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    if (g.holds_this_thread() && g.discarding) return;
    if (g.holds_this_thread()) {
      g.waiting.push_back([deliver = std::move(deliver)](bool discarded) {
        if (!discarded) deliver();
      });
      return;
    }
  }
  deliver();
}

std::string redact_url_passwords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    std::size_t authority = scheme_end + 3;
    std::size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' && text[end] != '\'') {
      ++end;
    }
    std::string_view auth = text.substr(authority, end - authority);
    std::size_t at = auth.rfind('@');
    out.append(text.substr(pos, authority - pos));
    if (at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      std::size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        out.append(userinfo.substr(0, colon));
        out.append(":***");
        out.append(auth.substr(at));
      } else {
        out.append(auth);
      }
    } else {
      out.append(auth);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace rux::log
