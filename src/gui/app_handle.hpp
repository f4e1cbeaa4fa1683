#pragma once
// The application handle every graphical command receives: a cheap copyable
// value that reaches the shared state (AppState), sends events to the
// window's page, runs tasks on the worker pools, opens the application's
// key-value stores and ends the event loop. In the program it wraps the
// window host; in tests it wraps a recording stand-in
// (tests/support/recording_app.hpp). Copies may be used from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace webhost {
class AppHandle;
class KvStore;
}  // namespace webhost

namespace rux::gui {

class AppState;
using Json = nlohmann::ordered_json;

/// What a handle reaches. Implementations are thread-safe.
class AppBackend {
 public:
  virtual ~AppBackend() = default;
  /// Sends the event to every window; false when it could not be sent.
  virtual bool emit(std::string_view event, const Json& payload) = 0;
  /// Runs a task on the worker pool (commands that answer later).
  virtual void spawn(std::function<void()> task) = 0;
  /// Runs a task on the pool for long blocking work.
  virtual void spawn_blocking(std::function<void()> task) = 0;
  /// Leaves the event loop; the process ends with `status`.
  virtual void exit(int status) = 0;
  /// The key-value store kept in `path` (one per path for the whole run).
  /// Throws std::exception when it cannot be opened.
  virtual std::shared_ptr<webhost::KvStore> open_store(const std::filesystem::path& path) = 0;
  /// Registers the state; false, keeping the registered one, when one is there.
  virtual bool manage(std::shared_ptr<AppState> state) = 0;
  virtual std::shared_ptr<AppState> find_state() const = 0;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppBackend> backend);
  /// A handle on the running window host (whose handle lives until the
  /// process ends).
  static AppHandle of_host(webhost::AppHandle& host);

  /// The shared state; throws std::logic_error when none is registered yet.
  AppState& state() const;
  std::shared_ptr<AppState> try_state() const;
  /// Registers the shared state; false, keeping the registered one, when
  /// one is registered already.
  bool manage(std::shared_ptr<AppState> state) const;

  /// Sends an event with a JSON payload to every window. A failed send is
  /// ignored: nothing is reported and nothing is retried.
  void emit(std::string_view event, const Json& payload) const;

  void spawn(std::function<void()> task) const;
  void spawn_blocking(std::function<void()> task) const;
  void exit(int status) const;
  std::shared_ptr<webhost::KvStore> open_store(const std::filesystem::path& path) const;

  AppBackend& backend() const { return *backend_; }

 private:
  std::shared_ptr<AppBackend> backend_;
};

}  // namespace rux::gui
