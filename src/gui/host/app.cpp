// The application: builder, windows with their web views, the page bridge,
// the application's URL scheme, the navigation policy and events.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "gui/host/acl.hpp"
#include "gui/host/assets.hpp"
#include "gui/host/facility.hpp"
#include "gui/host/log.hpp"
#include "gui/host/threads.hpp"
#include "gui/host/view_keys.hpp"
#include "gui/host/window_size.hpp"

namespace webhost {

std::string_view bridge_script_template();        // generated from bridge.js
std::string_view bridge_relay_script_template();  // generated from bridge_relay.js

namespace {

// The work area of the screen a new window opens on (the primary monitor, or
// the first); 0 x 0 when none is known.
WindowSize primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

constexpr std::string_view kAppLog = "webhost";
constexpr const char* kMessageHandler = "ipc";

// Gives one compact line. Bytes that are not valid UTF-8 become replacement characters, because
// the default handler would throw and the answer or event would be lost.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// `source` with each `placeholder` replaced by `value`.
std::string filled_in(std::string source, std::string_view placeholder, std::string_view value) {
  // Searches on from behind the inserted value, so a value that itself contains the placeholder is
  // not filled in again and the loop ends.
  for (auto at = source.find(placeholder); at != std::string::npos; at = source.find(placeholder, at + value.size())) {
    source.replace(at, placeholder.size(), value);
  }
  return source;
}

struct Listener {
  std::uint64_t id;
  std::string event;
  std::int64_t handler;
};

class HostAppImpl;

// The record outlives its GTK window: on destruction widget and view become null but the list
// entry stays, since signal handlers and answers still on their way hold its address. Check view
// or widget before use.
struct Window {
  HostAppImpl* app = nullptr;
  WindowConfig config;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<Listener> listeners;
};

// Serves both the application and the facilities from one object. The windows and their listeners
// have no lock and belong to the main thread; emit, exit and answers get there through
// post_to_main. Managed values have a mutex, and running_ and exit_status_ are atomic, because
// other threads may touch them. GTK and WebKit callbacks and posted tasks hold this object's
// address, so it must not go away while the loop runs.
class HostAppImpl final : public App, public HostApp {
 public:
  // The worker count follows the processor but does not fall below 4: 2 cores give 4, 16 give 16,
  // and 0, the library's answer when it cannot tell, gives 4.
  HostAppImpl(AppContext context, std::vector<std::unique_ptr<Facility>> facilities, SetupHook setup,
              InvokeHandler handler)
      : context_(std::move(context)),
        facilities_(std::move(facilities)),
        setup_(std::move(setup)),
        handler_(std::move(handler)),
        workers_("worker pool", std::max(4, static_cast<int>(std::thread::hardware_concurrency()))),
        blocking_("blocking pool", 64) {}

  // Runs once from build, before the loop. The scheme has to be registered before a view loads an
  // address with it; the facilities come last and find the web context set up, but no window yet.
  void initialize() {
    web_context_ = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web_context_, context_.scheme.c_str(), &HostAppImpl::on_scheme_request,
                                           this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, context_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, context_.scheme.c_str());
    for (auto& facility : facilities_) facility->initialize(*this);
  }

  // --- App ------------------------------------------------------------------

  AppHandle& handle() override { return *this; }

  int run_loop() override {
    // Windows and setup wait for the first turn of the loop, because a setup that fails or calls
    // exit needs a running loop to quit. High priority puts this ahead of ordinary idle work.
    g_idle_add_full(G_PRIORITY_HIGH, &HostAppImpl::on_loop_ready, this, nullptr);
    gtk_main();
    running_ = false;
    return exit_status_.load();
  }

  // --- AppHandle --------------------------------------------------------------

  const AppContext& context() const override { return context_; }

  bool emit(std::string_view event, const Json& payload) override {
    if (!running_) return false;
    // The payload becomes text on the calling thread, so the posted task does not depend on the
    // caller's Json. True therefore means queued: a window without a listener for the event gets
    // nothing.
    post_to_main([this, event = std::string(event), text = dump(payload)] { deliver_event(event, text); });
    return true;
  }

  void exit(int status) override {
    post_to_main([this, status] {
      exit_status_ = status;
      if (running_) gtk_main_quit();
    });
  }

  void spawn(std::function<void()> task) override { workers_.push(std::move(task)); }
  void spawn_blocking(std::function<void()> task) override { blocking_.push(std::move(task)); }

  std::shared_ptr<KvStore> open_store(const std::filesystem::path& path) override {
    Facility* store = find_facility("store");
    if (!store) throw std::runtime_error("The application has no store facility");
    return open_store_through(*store, path);
  }

  // --- HostApp ----------------------------------------------------------------

  GtkWindow* gtk_window(std::string_view label) override {
    Window* window = find_window(label);
    return window ? GTK_WINDOW(window->widget) : nullptr;
  }

  std::uint64_t listen(std::string_view label, std::string event, std::int64_t handler) override {
    // The number is used up even when no window has the label; the id returned then stands for
    // nothing and unlisten ignores it.
    std::uint64_t id = ++last_listener_;
    if (Window* window = find_window(label)) window->listeners.push_back({id, std::move(event), handler});
    return id;
  }

  void unlisten(std::string_view label, std::uint64_t id) override {
    if (Window* window = find_window(label)) {
      std::erase_if(window->listeners, [id](const Listener& l) { return l.id == id; });
    }
  }

  // The first facility of a name wins. build puts its own three in front, so an added facility
  // with one of their names would not be found here.
  Facility* find_facility(std::string_view name) override {
    for (auto& facility : facilities_) {
      if (facility->name() == name) return facility.get();
    }
    return nullptr;
  }

 protected:
  bool manage_value(std::type_index type, std::shared_ptr<void> value) override {
    std::lock_guard lock(state_mutex_);
    // emplace keeps the value already stored for a type, so the first registration stays and a
    // second one gives false.
    return state_.emplace(type, std::move(value)).second;
  }

  std::shared_ptr<void> find_value(std::type_index type) const override {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(type);
    return it == state_.end() ? nullptr : it->second;
  }

 private:
  Window* find_window(std::string_view label) {
    for (auto& window : windows_) {
      if (window.config.label == label) return &window;
    }
    return nullptr;
  }

  std::string page_address(std::string_view page) const {
    std::string_view path = page;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return fmt::format("{}://localhost/{}", context_.scheme, path);
  }

  // --- start ------------------------------------------------------------------

  static gboolean on_loop_ready(gpointer data) {
    auto* self = static_cast<HostAppImpl*>(data);
    // Set before the setup hook runs, so that an emit or exit made from the hook is already
    // accepted.
    self->running_ = true;
    try {
      for (const auto& config : self->context_.windows) self->create_window(config);
      if (self->setup_) self->setup_(*self);
    } catch (const std::exception& e) {
      std::cerr << "Failed to setup app: " << e.what() << std::endl;
      log(LogLevel::Error, kAppLog, "Failed to setup app: {}", e.what());
      self->exit_status_ = 101;
      // Set before the windows are destroyed: on_window_destroyed would otherwise quit the loop at
      // the last one, and the call below would be a second quit.
      self->quitting_ = true;
      for (auto& window : self->windows_) gtk_widget_destroy(window.widget);
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    // Pages load after setup has succeeded, so their first commands find what the hook has put in
    // place.
    for (auto& window : self->windows_) webkit_web_view_load_uri(window.view, self->page_address(window.config.page).c_str());
    return G_SOURCE_REMOVE;
  }

  void create_window(const WindowConfig& config) {
    auto& window = windows_.emplace_back();
    window.app = this;
    window.config = config;
    window.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* gtk = GTK_WINDOW(window.widget);
    gtk_window_set_title(gtk, config.title.c_str());
    const WindowSize size = fit_to_work_area({static_cast<int>(config.width), static_cast<int>(config.height)},
                                             primary_work_area());
    gtk_window_set_default_size(gtk, size.width, size.height);
    gtk_window_set_resizable(gtk, config.resizable);
    gtk_window_set_decorated(gtk, config.decorations);
    gtk_window_set_accept_focus(gtk, config.focus);
    gtk_window_set_focus_on_map(gtk, config.focus);
    if (config.maximized) gtk_window_maximize(gtk);
    if (config.fullscreen) gtk_window_fullscreen(gtk);
    const auto& icon = context_.icon;
    // The buffer must hold exactly width x height x 4 bytes, 4096 for 32 x 32; a shorter one would
    // be read past its end. The cast comes first so that the product is computed in size_t.
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
      // The bytes are borrowed, not copied; they live in context_, which must keep them unchanged
      // as long as the icon is used.
      GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
      gtk_window_set_icon(gtk, pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }

    // The message handler exists only in the bridge's own script world,
    // where the relay alone runs; the page's scripts reach it through the
    // relay, and a frame or page the relay is not in reaches it not at all.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Answers go back as scripts run in that world, like events: the host
    // never makes a JavaScript value of its own, and an answer that comes
    // after the page was left or reloaded reaches nothing.
    g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&HostAppImpl::on_message), &window);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kMessageHandler, kBridgeWorld);
    const std::string bridge =
        filled_in(std::string(bridge_script_template()), "__BRIDGE_NAME__", context_.bridge_name);
    const std::string relay =
        filled_in(filled_in(std::string(bridge_relay_script_template()), "__BRIDGE_NAME__", context_.bridge_name),
                  "__APP_ORIGIN__", fmt::format("{}://localhost", context_.scheme));
    std::string own_pages = fmt::format("{}://localhost/*", context_.scheme);
    const gchar* allow[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* relay_script =
        webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
    webkit_user_content_manager_add_script(content, relay_script);
    webkit_user_script_unref(relay_script);
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    for (const auto& page_script : context_.page_scripts) {
      WebKitUserScript* extra = webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(content, extra);
      webkit_user_script_unref(extra);
    }

    // Context and content manager can be given to a view only at construction, which is why the
    // scripts are prepared first.
    window.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(window.view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    g_signal_connect(window.view, "decide-policy", G_CALLBACK(&HostAppImpl::on_decide_policy), &window);
    g_signal_connect(window.view, "load-changed", G_CALLBACK(&HostAppImpl::on_load_changed), &window);
    g_signal_connect(window.view, "context-menu", G_CALLBACK(&HostAppImpl::on_context_menu), nullptr);
    g_signal_connect(window.view, "key-press-event", G_CALLBACK(&HostAppImpl::on_key_press), nullptr);
    g_signal_connect(window.widget, "destroy", G_CALLBACK(&HostAppImpl::on_window_destroyed), &window);
    gtk_container_add(GTK_CONTAINER(window.widget), GTK_WIDGET(window.view));
    if (config.visible) gtk_widget_show_all(window.widget);
  }

  static void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    HostAppImpl* self = window->app;
    window->widget = nullptr;
    window->view = nullptr;
    window->listeners.clear();
    bool any_left = false;
    // The loop ends with the last window: of two, closing the first leaves the other's widget set
    // and the loop goes on. quitting_ keeps gtk_main_quit from being called again after a failed
    // setup.
    for (auto& w : self->windows_) any_left = any_left || w.widget != nullptr;
    if (!any_left && !self->quitting_) {
      self->quitting_ = true;
      gtk_main_quit();
    }
  }

  // No browser menu over the page: outside text fields none at all, inside
  // them the editing entries without reload, stop, back and forward.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer) {
    if (!hit || !webkit_hit_test_result_context_is_editable(hit)) return TRUE;
    // Goes from the end to the front, because a removal shifts the later entries: taking out
    // position 3 of 0 to 4 moves only position 4, already checked. Testing before the decrement
    // also stops the unsigned index at 0.
    for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
      WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
      if (!keeps_context_menu_action(webkit_context_menu_item_get_stock_action(item))) {
        webkit_context_menu_remove(menu, item);
      }
    }
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  }

  // The reload and history keys do nothing.
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
    return is_navigation_shortcut(event->keyval, event->state) ? TRUE : FALSE;
  }

  // Acts on the commit and not on the start of a load: a refused or failed navigation leaves the
  // old document in place, and its listeners must go on.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has no callbacks of the old one.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Window*>(data)->listeners.clear();
  }

  // --- the application's scheme -----------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<HostAppImpl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ServedAsset> asset;
    if (uri && is_own_page(uri, self->context_.scheme)) {
      asset = serve_asset(self->context_.assets, webkit_uri_scheme_request_get_path(request));
    }
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", uri ? uri : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // Moved to the heap because the response may be read after this function returns. The GBytes
    // refers to the string without copying it and deletes it when its last reference goes.
    auto* bytes = new std::string(std::move(asset->bytes));
    GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
  }

  // --- navigation ---------------------------------------------------------------

  bool has_facility(std::string_view name) { return find_facility(name) != nullptr; }

  void open_outside(std::string_view uri) {
    try {
      open_with_system(uri);
    } catch (const std::exception& e) {
      log(LogLevel::Error, kAppLog, "{}", e.what());
    }
  }

  // Decides where a navigation goes, in this order: a new-window request is handed to the system
  // or dropped, a permitted modified click goes to the system, the application's own pages and
  // about:blank load in the view, and the rest is refused with a warning. TRUE means the decision
  // has been made here; FALSE leaves it to WebKit.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* window = static_cast<Window*>(data);
    HostAppImpl* self = window->app;
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: the default
    }
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = uri_text ? uri_text : "";
    bool external_allowed = may_open_externally(self->context_, uri);

    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (external_allowed && (self->has_facility("shell") || self->has_facility("opener"))) self->open_outside(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    guint modifiers = webkit_navigation_action_get_modifiers(action);
    // Left button with Ctrl or Shift, but without Alt or Meta: Ctrl+click counts, a plain click or
    // Ctrl+Alt+click does not.
    bool modified_click = webkit_navigation_action_get_mouse_button(action) == 1 &&
                          (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0 &&
                          (modifiers & (GDK_META_MASK | GDK_MOD1_MASK)) == 0;
    if (modified_click && external_allowed && self->has_facility("opener")) {
      self->open_outside(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (is_own_page(uri, self->context_.scheme) || uri == "about:blank") {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    log(LogLevel::Warn, kAppLog, "Navigation of window {} away from the application refused", window->config.label);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // --- the bridge -----------------------------------------------------------------

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->app->receive(*window, webkit_javascript_result_get_js_value(result));
  }

  void receive(Window& window, JSCValue* value) {
    Json message;
    if (value && jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      // Text that is no JSON gives a discarded value instead of an exception, and a message that
      // is not a string leaves null. Neither is an object, so both end at the id check below.
      message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
      g_free(text);
    }
    // The relay's name for the request, under which the answer goes back.
    auto id = message.is_object() ? message.find("id") : message.end();
    // Without an id no answer can be addressed, so the message is only logged. A missing command
    // further down can be answered and is rejected.
    if (id == message.end() || !id->is_string()) {
      log(LogLevel::Warn, kAppLog, "Bridge message without a request id ignored");
      return;
    }
    Window* target = &window;
    // Holds copies of the bridge name and id, because the answer may come after receive has
    // returned. Of the window it keeps the record's address, not the view, which may be gone by
    // then.
    Resolver::Deliver deliver = [target, bridge = context_.bridge_name, request = id->get<std::string>()](
                                    bool ok, Json answer) {
      Json envelope = Json::object();
      envelope["ok"] = ok;
      envelope[ok ? "value" : "error"] = std::move(answer);
      // Encoded in layers so that the script carries the answer as one string literal and not as
      // code. For id "a" and value 5 the envelope {"ok":true,"value":5} becomes the string under
      // "reply", and the whole object is dumped once more as the quoted argument of answer. The
      // window[...] test makes the script do nothing in a document without the relay.
      const Json reply = {{"id", request}, {"reply", dump(envelope)}};
      std::string script = fmt::format("window[{}]&&window[{}].answer({});", dump(bridge), dump(bridge),
                                       dump(Json(dump(reply))));
      post_to_main([target, script = std::move(script)] {
        // Checked on the main thread, where windows are destroyed, so the view cannot vanish
        // between the test and its use.
        if (!target->view) return;
        webkit_web_view_evaluate_javascript(target->view, script.c_str(), static_cast<gssize>(script.size()),
                                            kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
      });
    };
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
      Resolver("", deliver).reject("Invalid bridge message");
      return;
    }
    Invoke invoke;
    invoke.name = cmd->get<std::string>();
    invoke.window = window.config.label;
    if (auto args = message.find("args"); args != message.end() && args->is_object()) invoke.args = std::move(*args);
    invoke.resolver = Resolver(invoke.name, std::move(deliver));

    // Looks at the address the view has now. route passes own_page as true on the strength of this
    // check, so it must come first.
    const char* page = window.view ? webkit_web_view_get_uri(window.view) : nullptr;
    if (!page || !is_own_page(page, context_.scheme)) {
      log(LogLevel::Warn, kAppLog, "Command {} from a page that is not the application's refused", invoke.name);
      invoke.resolver.reject(fmt::format("Command {} not allowed by ACL", invoke.name));
      return;
    }
    route(invoke);
  }

  void route(Invoke& invoke) {
    try {
      constexpr std::string_view prefix = "plugin:";
      if (invoke.name.starts_with(prefix)) {
        // The permission comes before the lookup, so a command that is neither allowed nor known
        // is reported as not allowed.
        if (!command_allowed(context_.permissions, invoke.name, invoke.window, true)) {
          invoke.resolver.reject(fmt::format("Command {} not allowed by ACL", invoke.name));
          return;
        }
        // For "plugin:store|get" the facility is "store" and its command "get". Without a bar the
        // facility is null, and the short-circuit below keeps bar + 1 from being used.
        std::string_view rest = std::string_view(invoke.name).substr(prefix.size());
        auto bar = rest.find('|');
        Facility* facility = bar == std::string_view::npos ? nullptr : find_facility(rest.substr(0, bar));
        // False from handle gives the not-found rejection; after true nothing more is answered
        // here, and the answer is left to the facility.
        if (!facility || !facility->handle(*this, rest.substr(bar + 1), invoke)) {
          invoke.resolver.reject(fmt::format("Command {} not found", invoke.name));
        }
        return;
      }
      if (!handler_ || !handler_(*this, invoke)) invoke.resolver.reject(fmt::format("Command {} not found", invoke.name));
    } catch (const std::exception& e) {
      // An exception from a facility or handler becomes a rejection, so the page gets an answer
      // and nothing unwinds into WebKit.
      invoke.resolver.reject(e.what());
    }
  }

  // --- events ---------------------------------------------------------------------

  void deliver_event(const std::string& event, const std::string& payload) {
    for (auto& window : windows_) {
      if (!window.view) continue;
      Json targets = Json::array();
      for (const auto& listener : window.listeners) {
        // Each target is a pair of id and handler: listener 3 with handler 12 adds [3,12].
        if (listener.event == event) targets.push_back({listener.id, listener.handler});
      }
      if (targets.empty()) continue;
      // Through the relay, which passes it on only to the application's page.
      // The payload's text is put in as it is, its keys in the order sent.
      const std::string message =
          fmt::format(R"({{"event":{},"payload":{},"listeners":{}}})", dump(event), payload, dump(targets));
      // The message is dumped again as a string literal, as for answers, so the relay gets one
      // text argument and the payload is not run as script.
      std::string script = fmt::format("window[{}]&&window[{}].deliver({});", dump(context_.bridge_name),
                                       dump(context_.bridge_name), dump(Json(message)));
      webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()),
                                          kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
    }
  }

  AppContext context_;
  std::vector<std::unique_ptr<Facility>> facilities_;
  SetupHook setup_;
  InvokeHandler handler_;
  WorkerPool workers_;
  WorkerPool blocking_;
  WebKitWebContext* web_context_ = nullptr;
  std::list<Window> windows_;  // stable addresses: signal handlers hold them
  std::uint64_t last_listener_ = 0;
  std::atomic<bool> running_{false};
  bool quitting_ = false;
  std::atomic<int> exit_status_{0};
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

std::atomic<bool> app_built{false};

}  // namespace

struct HostBuilder::Impl {
  std::vector<std::unique_ptr<Facility>> facilities;
  SetupHook setup;
  InvokeHandler handler;
};

HostBuilder::HostBuilder() : parts_(std::make_unique<Impl>()) {}
// Defined here, behind Impl, because deleting it through the unique_ptr needs the complete type.
HostBuilder::~HostBuilder() = default;
HostBuilder::HostBuilder(HostBuilder&&) noexcept = default;
HostBuilder& HostBuilder::operator=(HostBuilder&&) noexcept = default;

HostBuilder& HostBuilder::facility(std::unique_ptr<Facility> facility) {
  parts_->facilities.push_back(std::move(facility));
  return *this;
}

HostBuilder& HostBuilder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

HostBuilder& HostBuilder::invoke_handler(InvokeHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}

std::unique_ptr<App> HostBuilder::build(AppContext context) {
  // The flag is set before anything else can fail, so a build that throws later also uses up the
  // process's one attempt. The default web context, on which initialize registers the scheme, is
  // shared by the whole process.
  if (app_built.exchange(true)) throw std::runtime_error("An application was built already in this process");
  capture_library_logs();
  if (!context.name.empty()) g_set_prgname(context.name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("Failed to open the display");
  std::vector<std::unique_ptr<Facility>> facilities;
  facilities.push_back(app_facility());
  facilities.push_back(event_facility());
  facilities.push_back(path_facility());
  for (auto& facility : parts_->facilities) facilities.push_back(std::move(facility));
  auto app = std::make_unique<HostAppImpl>(std::move(context), std::move(facilities), std::move(parts_->setup),
                                           std::move(parts_->handler));
  // Kept out of the constructor because it hands this object to the facilities, which need it
  // finished.
  app->initialize();
  return app;
}

// Does not return. _exit skips destructors and exit handlers, so worker tasks still running are
// not waited for; for the same reason the log and the C streams are flushed by hand first.
void App::run() {
  int status = run_loop();
  log_flush();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace webhost
