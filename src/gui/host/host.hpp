#pragma once
// A desktop web-view application host over GTK 3 and WebKitGTK 4.1: one or
// more windows, each showing a page served from a table of embedded files
// under the application's own URL scheme, a bridge through which the page
// invokes commands of the backend, events from the backend to the page, and
// facilities (dialogs, opener, key-value store, ...) the page or the backend
// use. Product-neutral: the application describes itself in an AppContext.
//
// Threads: GTK and WebKit run on the thread that calls App::run (the main
// thread). Commands arrive there; their answers, events and exit requests may
// come from any thread and are carried to the main thread in order.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/host/invoke.hpp"
#include "gui/host/kv_store.hpp"

namespace webhost {

/// One embedded file: its path ("/index.html"), its bytes compressed with
/// brotli, the size they decode to and the content type it is served with.
struct Asset {
  std::string_view path;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t decoded_size = 0;
  std::string_view mime;
};

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";  ///< path in the asset table of the first page
  std::string title;
  double width = 800;   ///< content area, logical pixels
  double height = 600;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
};

/// A window icon held decoded: rows of RGBA pixels, top to bottom.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const unsigned char> rgba;
};

/// One grant of a facility command: the windows (labels) it applies to, and
/// whether only the application's own embedded page may use it.
struct Grant {
  std::vector<std::string> windows;
  bool local_only = true;
};

/// Which facility commands ("plugin:dialog|open") a page may call. The
/// application's own commands are not listed and not restricted by it.
struct PermissionList {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::set<std::string, std::less<>> denied;
  /// Addresses the opener and shell facilities may open, as patterns in which
  /// "*" matches any text ("https://*").
  std::vector<std::string> url_scope;
};

/// The script world of the bridge's relay and its message handler: the
/// page's own scripts run in another world and never see either.
inline constexpr const char* kBridgeWorld = "webhost-bridge";

struct AppContext {
  std::string name;
  std::string version;
  std::string identifier;
  std::string scheme;       ///< URL scheme of the embedded files ("app" gives app://localhost/)
  std::string bridge_name;  ///< name of the page's bridge object on `window`
  std::vector<WindowConfig> windows;
  Icon icon;
  std::span<const Asset> assets;
  PermissionList permissions;
  /// Scripts run in the top frame of the application's own pages at the
  /// start of each document, after the bridge, in this order.
  std::vector<std::string> page_scripts;
};

class HostApp;  // what the host offers its facilities (gui/host/facility.hpp)

/// A part of the host that the page calls as "plugin:{name}|{command}" or the
/// backend uses. Made by the functions at the end of this header.
class Facility {
 public:
  virtual ~Facility() = default;
  /// The name in "plugin:{name}|{command}".
  virtual std::string_view name() const = 0;
  /// Called once when the application is built, in the order facilities were added.
  virtual void initialize(HostApp& app) { (void)app; }
  /// Handles the facility command `command` on the main thread; false when
  /// the facility has no such command. May answer later from any thread.
  virtual bool handle(HostApp& app, std::string_view command, Invoke& invoke) = 0;
};

/// What commands and facilities see of the running application. Copies of
/// the pointer handed out stay valid until the process ends.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual const AppContext& context() const = 0;

  /// Sends an event with a JSON payload to every window's page, from any
  /// thread. Never blocks: the payload is serialised at once and delivered
  /// on the main thread, in the order of the calls. False when no window can
  /// receive it any more.
  virtual bool emit(std::string_view event, const Json& payload) = 0;

  /// Leaves the event loop; the process ends with `status`. Any thread.
  virtual void exit(int status) = 0;

  /// Runs a task on the worker pool (commands that answer later).
  virtual void spawn(std::function<void()> task) = 0;
  /// Runs a task on the pool for long blocking work.
  virtual void spawn_blocking(std::function<void()> task) = 0;

  /// The key-value store kept in `path`, opened through the store facility;
  /// one store per path for the whole run. Throws std::runtime_error when
  /// the application has no store facility.
  virtual std::shared_ptr<KvStore> open_store(const std::filesystem::path& path) = 0;

  /// Registers a value as the application's managed state of type T; false,
  /// keeping the registered one, when a value of that type is registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_value(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  /// The managed state of type T, or null.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_value(std::type_index(typeid(T))));
  }
  /// The managed state of type T; throws std::logic_error when none is registered.
  template <class T>
  T& state() const {
    auto value = try_state<T>();
    if (!value) throw std::logic_error(std::string("no managed state of type ") + typeid(T).name());
    return *value;
  }

 protected:
  virtual bool manage_value(std::type_index type, std::shared_ptr<void> value) = 0;
  virtual std::shared_ptr<void> find_value(std::type_index type) const = 0;
};

/// Handles an application command; false when the name is not one of its
/// commands (the page then gets "Command {} not found"). It may answer now or
/// keep a copy of the resolver and answer later from any thread.
using InvokeHandler = std::function<bool(AppHandle& app, Invoke& invoke)>;
/// Runs once on the main thread after the windows exist and before the first
/// command is handled; an exception ends the start ("Failed to setup app: {}").
using SetupHook = std::function<void(AppHandle& app)>;

class App;

class HostBuilder {
 public:
  HostBuilder();
  ~HostBuilder();
  HostBuilder(HostBuilder&&) noexcept;
  HostBuilder& operator=(HostBuilder&&) noexcept;

  /// Adds a facility; facilities are initialised in the order they are added.
  HostBuilder& facility(std::unique_ptr<Facility> facility);
  HostBuilder& setup(SetupHook hook);
  HostBuilder& invoke_handler(InvokeHandler handler);

  /// Connects to the window system and initialises the facilities (the core
  /// facilities app, event and path first). Throws std::runtime_error when
  /// the display cannot be opened or a facility fails. One App per process.
  std::unique_ptr<App> build(AppContext context);

 private:
  struct Impl;
  std::unique_ptr<Impl> parts_;
};

class App {
 public:
  virtual ~App() = default;
  virtual AppHandle& handle() = 0;
  /// Runs the event loop until the last window closes or exit() is asked
  /// for, and returns the exit status.
  virtual int run_loop() = 0;
  /// run_loop, then flushes the log and ends the process with _exit, so
  /// that worker threads still running cannot meet destroyed statics.
  [[noreturn]] void run();
};

/// The facilities an application may add.
std::unique_ptr<Facility> dialog_facility();
std::unique_ptr<Facility> store_facility(StoreOptions options = {});
std::unique_ptr<Facility> shell_facility();
std::unique_ptr<Facility> opener_facility();

}  // namespace webhost
