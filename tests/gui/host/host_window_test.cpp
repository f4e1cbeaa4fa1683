// The window host in a real GTK window with a real WebKit web view, under
// the virtual display of xvfb-run. One application runs per process, so the
// whole scenario runs once before the tests (a test environment) and each
// test checks one behaviour in what it recorded:
//   1. the fixture page loads over the application's scheme and exercises
//      the bridge (answers, rejections, facilities, events) and reports;
//   2. a snapshot of the window is written as PNG;
//   3. a new-window link goes to the system opener (a recording stand-in);
//   4. a navigation away from the application is refused;
//   5. the page's own script world has no message handler, and a frame of
//      another origin inside the page reaches the handler by no way;
//   6. real key presses and a right-click (through the X server): F5 and
//      Ctrl+R neither reach the page nor reload it, and no context menu
//      opens over the page;
//   7. a page that is not the application's own gets every call refused,
//      even when its script reaches the bridge's own script world, and the
//      relay put into that page passes nothing on;
//   8. exit with a status from a worker thread ends the loop.

#include <brotli/encode.h>
#include <cairo.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gui/app_context.hpp"
#include "gui/host/host.hpp"
#include "gui/host/log.hpp"
#include "support/test_env.hpp"
// Last: it brings Xlib's macros.
#include <gdk/gdkx.h>

namespace {

namespace fs = std::filesystem;
using webhost::Json;

struct Observed {
  bool setup_ran = false;
  bool window_existed_at_setup = false;
  bool state_seen_by_first_command = false;
  Json report;
  int content_width = 0;
  int content_height = 0;
  std::string title;
  fs::path snapshot;
  int snapshot_colours = 0;
  int snapshot_width = 0;
  std::string address_after_navigation;
  int navigations_away_asked = 0;            // the view's questions about the navigation away
  int loads_started_away = -1;               // loads started meanwhile
  std::size_t navigations_away_refused = 0;  // the host's records of its refusal
  std::string main_world_handler;
  Json foreign_frame;
  std::size_t navigation_rules_held = 0;
  int foreign_frame_echoes = 0;
  std::string foreign_bridge_type;
  std::string foreign_main_world_handler;
  Json relay_on_foreign_page;
  Json foreign_answer;
  Json keys_seen;                   // the page's keydowns, and whether it is still the same document
  int loads_during_keys = -1;       // loads the view started while the keys were pressed
  int context_menus_asked = 0;      // "context-menu" emissions of the right-click
  int context_menus_passed_on = 0;  // of them, the ones no earlier handler kept from opening
  std::string input_failure;
  // The key events the display delivered while the keys were pressed, as GDK read them.
  Json keys_delivered = Json::array();
  int exit_status = -1;
  std::string failure;
  Json dialogs = Json::array();  // the dialogs that opened, as the stand-in user saw them
};
Observed observed;

// The view's questions about navigating away from the application (seen
// by an emission hook, whatever the handlers answer) and the loads it
// started meanwhile.
struct NavigationWatch {
  int asked = 0;
  int started = 0;
  gulong hook = 0;
  gulong loads = 0;
};
NavigationWatch navigation_watch;

// The host's own log records, as the application's log output gets them.
std::mutex host_log_mutex;
std::vector<std::string> host_log;
std::size_t host_log_count(std::string_view message) {
  std::lock_guard lock(host_log_mutex);
  return static_cast<std::size_t>(std::count(host_log.begin(), host_log.end(), message));
}
constexpr std::string_view kRefusedNavigation = "Navigation of window main away from the application refused";

// The fixture dist compressed the way the build tool does, at run time, so
// that the test does not depend on which front end is embedded.
struct FixtureFiles {
  std::vector<std::pair<std::string, std::string>> stored;  // path, brotli bytes
  std::vector<std::string> mimes;
  std::vector<std::size_t> sizes;
  std::vector<webhost::Asset> table;

  explicit FixtureFiles(const fs::path& dist) {
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
      if (!entry.is_regular_file()) continue;
      std::string content = rux::test::read_file(entry.path());
      std::string out(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
      std::size_t size = out.size();
      BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                            reinterpret_cast<const uint8_t*>(content.data()), &size,
                            reinterpret_cast<uint8_t*>(out.data()));
      out.resize(size);
      auto ext = entry.path().extension().string();
      mimes.push_back(ext == ".html"  ? "text/html"
                      : ext == ".js"  ? "text/javascript"
                      : ext == ".css" ? "text/css"
                      : ext == ".svg" ? "image/svg+xml"
                                      : "application/octet-stream");
      sizes.push_back(content.size());
      stored.emplace_back("/" + fs::relative(entry.path(), dist).generic_string(), std::move(out));
    }
    for (std::size_t i = 0; i < stored.size(); ++i) {
      table.push_back({stored[i].first, reinterpret_cast<const unsigned char*>(stored[i].second.data()),
                       stored[i].second.size(), sizes[i], mimes[i]});
    }
  }
};

struct Counter {
  std::atomic<int> calls{0};
};

WebKitWebView* find_view() {
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* item = toplevels; item && !view; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(toplevels);
  return view;
}

void after(int ms, std::function<void()> step) {
  auto* task = new std::function<void()>(std::move(step));
  g_timeout_add(ms, [](gpointer data) -> gboolean {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    (*fn)();
    return G_SOURCE_REMOVE;
  }, task);
}

void run_in_page(WebKitWebView* view, const std::string& body, std::function<void(std::string)> done,
                 const char* world = nullptr);

// Every key press and release the display delivers, as GDK reads it before
// any handler sees it (its key and whether Control was held), then handled
// as usual.
void record_key_event(GdkEvent* event, gpointer) {
  if (event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE) {
    const char* name = gdk_keyval_name(event->key.keyval);
    observed.keys_delivered.push_back({{"key", name ? name : "?"},
                                       {"press", event->type == GDK_KEY_PRESS},
                                       {"control", (event->key.state & GDK_CONTROL_MASK) != 0}});
  }
  gtk_main_do_event(event);
}

// The keydowns the page is to see of the key events delivered: every press
// but those of F5 and of R with Control held, named as the page names them.
Json keys_for_the_page(const Json& delivered) {
  Json keys = Json::array();
  for (const auto& event : delivered) {
    if (!event["press"].get<bool>()) continue;
    const std::string key = event["key"];
    if (key == "F5" || (key == "r" && event["control"].get<bool>())) continue;
    keys.push_back(key == "Control_L" ? "Control" : key);
  }
  return keys;
}

// Calls `step` once the page at `address` has loaded in the view (looked at
// every 100 ms, at most `tries` times; then `step` runs anyway and the test's
// checks tell what the view showed).
void once_page_is(WebKitWebView* view, const std::string& address, std::function<void()> step, int tries = 600) {
  run_in_page(view, "return location.href + ' ' + document.readyState;",
              [view, address, step = std::move(step), tries](std::string seen) mutable {
                const Json parsed = Json::parse(seen, nullptr, false);
                if (tries <= 0 || (parsed.is_string() && parsed.get<std::string>() == address + " complete")) {
                  step();
                  return;
                }
                after(100, [view, address, step = std::move(step), tries]() mutable {
                  once_page_is(view, address, std::move(step), tries - 1);
                });
              });
}

// Runs a script in the page (in the script world `world`, the page's own when
// null) and hands its (awaited) result, as JSON text, to `done`.
void run_in_page(WebKitWebView* view, const std::string& body, std::function<void(std::string)> done,
                 const char* world) {
  auto* callback = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> fn(static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string text;
        if (value) {
          gchar* json = jsc_value_to_json(value, 0);
          text = json ? json : "null";
          g_free(json);
          g_object_unref(value);
        } else {
          text = Json(std::string("script failed: ") + (error ? error->message : "?")).dump();
          g_clear_error(&error);
        }
        (*fn)(text);
      },
      callback);
}

class WindowRun : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<rux::test::HermeticHome>();
    bin_ = std::make_unique<rux::test::TempDir>();
    opened_log_ = bin_->path() / "opened.txt";
    rux::test::write_file(bin_->path() / "xdg-open",
                          "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened_log_.string() + "'\n");
    fs::permissions(bin_->path() / "xdg-open", fs::perms(0755));
    path_ = std::make_unique<rux::test::ScopedEnv>("PATH", bin_->path().string() + ":" + std::getenv("PATH"));
    files_ = std::make_unique<FixtureFiles>(fs::path(RUX_FIXTURES_DIR) / "gui" / "dist");

    webhost::set_log_output({[](webhost::LogLevel, std::string_view, std::string_view message) {
                               std::lock_guard lock(host_log_mutex);
                               host_log.emplace_back(message);
                             },
                             [] {}});
    auto context = rux::gui::make_app_context();
    context.assets = files_->table;
    auto app = webhost::HostBuilder()
                   .facility(webhost::dialog_facility())
                   .facility(webhost::store_facility())
                   .facility(webhost::shell_facility())
                   .facility(webhost::opener_facility())
                   .setup([](webhost::AppHandle& handle) {
                     observed.setup_ran = true;
                     observed.window_existed_at_setup = find_view() != nullptr;
                     handle.manage(std::make_shared<Counter>());
                     EXPECT_FALSE(handle.manage(std::make_shared<Counter>()));
                   })
                   .invoke_handler([this](webhost::AppHandle& handle, webhost::Invoke& invoke) {
                     return command(handle, invoke);
                   })
                   .build(std::move(context));
    g_timeout_add(50, answer_dialogs, nullptr);
    after(300000, [&handle = app->handle()] {
      observed.failure = "the scenario did not finish within 300 s";
      handle.exit(99);
    });
    observed.exit_status = app->run_loop();
    app_ = std::move(app);
  }

  void TearDown() override {
    path_.reset();
    bin_.reset();
    home_.reset();
  }

  fs::path home() const { return home_->home(); }

  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(opened_log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits (bounded) until the recording opener has written `count` lines.
  std::vector<std::string> wait_for_opened(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + rux::test::patient(std::chrono::seconds(60));
    while (opened().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return opened();
  }

 private:
  bool command(webhost::AppHandle& app, webhost::Invoke& invoke) {
    const auto& name = invoke.name;
    if (name == "echo" && invoke.args.value("text", "") == "from a foreign frame") {
      ++observed.foreign_frame_echoes;
      invoke.resolver.resolve(nullptr);
    } else if (name == "echo") {
      auto counter = app.try_state<Counter>();
      if (counter && counter->calls++ == 0) observed.state_seen_by_first_command = true;
      invoke.resolver.resolve(Json{{"text", invoke.args.value("text", "")}, {"window", invoke.window}});
    } else if (name == "home") {
      invoke.resolver.resolve(home_->home().string());
    } else if (name == "fail") {
      invoke.resolver.reject("Installation failed: disk full");
    } else if (name == "answer_later") {
      app.spawn([resolver = invoke.resolver, value = invoke.args.value("value", 0)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        resolver.resolve(value * 2);
      });
    } else if (name == "drop_answer") {
      app.spawn_blocking([resolver = invoke.resolver] { (void)resolver; });
    } else if (name == "emit_from_worker") {
      int count = invoke.args.value("count", 0);
      app.spawn([&app, count] {
        for (int i = 0; i < count; ++i) app.emit("progress", Json{{"index", i}, {"stage", "download"}});
      });
      invoke.resolver.resolve(nullptr);
    } else if (name == "report") {
      observed.report = invoke.args;
      invoke.resolver.resolve(nullptr);
      after(100, [&app] { inspect_window(app); });
    } else {
      return false;
    }
    return true;
  }

  // The stand-in user: answers each dialog that opens with its affirmative
  // button (a file dialog to save: Save; one to open: Cancel).
  static gboolean answer_dialogs(gpointer) {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
      GtkWidget* widget = GTK_WIDGET(item->data);
      if (!gtk_widget_get_visible(widget) || !GTK_IS_DIALOG(widget)) continue;
      // A file dialog may take a moment to take its answer: it is answered
      // again while it stays open, and recorded once.
      bool seen = g_object_get_data(G_OBJECT(widget), "seen") != nullptr;
      g_object_set_data(G_OBJECT(widget), "seen", widget);
      GtkDialog* dialog = GTK_DIALOG(widget);
      const char* title = gtk_window_get_title(GTK_WINDOW(widget));
      if (GTK_IS_MESSAGE_DIALOG(widget)) {
        gchar* text = nullptr;
        g_object_get(widget, "text", &text, nullptr);
        Json buttons = Json::array();
        for (int response : {GTK_RESPONSE_NO, GTK_RESPONSE_YES, GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK}) {
          if (GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response)) {
            buttons.push_back(gtk_button_get_label(GTK_BUTTON(button)));
          }
        }
        if (!seen) observed.dialogs.push_back({{"kind", "message"}, {"title", title ? title : ""}, {"text", text ? text : ""},
                                    {"buttons", buttons}});
        g_free(text);
        gtk_dialog_response(dialog, gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_YES) ? GTK_RESPONSE_YES
                                                                                                 : GTK_RESPONSE_OK);
      } else if (GTK_IS_FILE_CHOOSER(widget)) {
        bool save = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(widget)) == GTK_FILE_CHOOSER_ACTION_SAVE;
        Json filters = Json::array();
        GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(widget));
        for (GSList* f = list; f; f = f->next) filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
        g_slist_free(list);
        if (!seen) observed.dialogs.push_back({{"kind", save ? "save" : "open"},
                                    {"title", title ? title : ""},
                                    {"multiple", bool(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(widget)))},
                                    {"filters", filters}});
        gtk_dialog_response(dialog, save ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      }
    }
    g_list_free(toplevels);
    return G_SOURCE_CONTINUE;
  }

  static void inspect_window(webhost::AppHandle& app) {
    WebKitWebView* view = find_view();
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    observed.title = gtk_window_get_title(GTK_WINDOW(window));
    GtkAllocation allocation;
    gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
    observed.content_width = allocation.width;
    observed.content_height = allocation.height;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto& handle = *static_cast<webhost::AppHandle*>(data);
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (surface) {
            observed.snapshot = fs::current_path() / "host_window_snapshot.png";
            cairo_surface_write_to_png(surface, observed.snapshot.c_str());
            cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
            int width = cairo_image_surface_get_width(image);
            int height = cairo_image_surface_get_height(image);
            int stride = cairo_image_surface_get_stride(image);
            const unsigned char* data_bytes = cairo_image_surface_get_data(image);
            std::set<std::uint32_t> colours;
            for (int y = 0; y < height; y += 7) {
              for (int x = 0; x < width; x += 7) {
                colours.insert(*reinterpret_cast<const std::uint32_t*>(data_bytes + y * stride + x * 4));
              }
            }
            observed.snapshot_colours = static_cast<int>(colours.size());
            observed.snapshot_width = width;
            cairo_surface_unmap_image(surface, image);
            cairo_surface_destroy(surface);
          }
          try_leaving(handle);
        },
        &app);
  }

  // The link with target _blank, clicked, then a navigation away, then what
  // the page's own script world and a foreign frame in it can reach, then a
  // page that is not the application's own.
  static void try_leaving(webhost::AppHandle& app) {
    WebKitWebView* view = find_view();
    run_in_page(view, "document.getElementById('external').click(); return 1;", [view, &app](std::string) {
      watch_navigation(view);
      run_in_page(view, "location.href = 'https://elsewhere.invalid/page'; return 1;", [view, &app](std::string) {
        // Once the view has asked about the navigation and the host has
        // answered: refused (its record says so) or let through (a load starts).
        until_asked_away(view, [view, &app] {
          observed.navigations_away_refused = host_log_count(kRefusedNavigation);
          observed.navigations_away_asked = navigation_watch.asked;
          observed.loads_started_away = navigation_watch.started;
          observed.address_after_navigation = webkit_web_view_get_uri(view);
          g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), navigation_watch.hook);
          g_signal_handler_disconnect(view, navigation_watch.loads);
          run_in_page(view, "return typeof window.webkit?.messageHandlers?.ipc;", [view, &app](std::string type) {
            observed.main_world_handler = Json::parse(type).get<std::string>();
            // As if the navigation rules failed: the host's decisions are
            // held back while the frame loads, so the view loads it.
            std::vector<gulong> held = hold_navigation_rules(view);
            run_in_page(view, kForeignFrame, [view, &app, held](std::string seen) {
              for (gulong handler : held) g_signal_handler_unblock(view, handler);
              observed.navigation_rules_held = held.size();
              observed.foreign_frame = Json::parse(seen, nullptr, false);
              try_browser_keys(view, app);
            });
          });
        });
      });
    });
  }

  static void watch_navigation(WebKitWebView* view) {
    navigation_watch = {};
    navigation_watch.hook = g_signal_add_emission_hook(
        g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
        [](GSignalInvocationHint*, guint count, const GValue* values, gpointer) -> gboolean {
          if (count < 3 || g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
          auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
          auto* action = webkit_navigation_policy_decision_get_navigation_action(decision);
          const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
          if (uri && std::string_view(uri) == "https://elsewhere.invalid/page") ++navigation_watch.asked;
          return TRUE;
        },
        nullptr, nullptr);
    navigation_watch.loads =
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                           if (event == WEBKIT_LOAD_STARTED) ++navigation_watch.started;
                         }),
                         nullptr);
  }

  // Calls `step` once the view has asked about the navigation away and the
  // host refused it or a load started (looked at every 100 ms, at most 1200 times).
  static void until_asked_away(WebKitWebView* view, std::function<void()> step, int tries = 1200) {
    const bool answered =
        navigation_watch.asked > 0 && (host_log_count(kRefusedNavigation) > 0 || navigation_watch.started > 0);
    if (!answered && tries > 0) {
      after(100,
            [view, step = std::move(step), tries]() mutable { until_asked_away(view, std::move(step), tries - 1); });
      return;
    }
    step();
  }

  // Blocks the view's "decide-policy" handlers (at most 8); gives them back.
  static std::vector<gulong> hold_navigation_rules(WebKitWebView* view) {
    const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    std::vector<gulong> held;
    while (held.size() < 8) {
      const gulong handler = g_signal_handler_find(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                                                   signal, 0, nullptr, nullptr, nullptr);
      if (handler == 0) break;
      g_signal_handler_block(view, handler);
      held.push_back(handler);
    }
    return held;
  }

  // A frame of another origin (sandboxed: an opaque one) inside the
  // application's page tries every way to the handler: a message handler in
  // its own world, the parent's document (where the bridge's requests go)
  // and the parent's bridge object. It reports through postMessage.
  static constexpr const char* kForeignFrame = R"js(
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.srcdoc = `<script>(async () => {
      const seen = { origin: self.origin };
      const echo = JSON.stringify({ id: 1, cmd: 'echo', args: { text: 'from a foreign frame' } });
      const handler = window.webkit?.messageHandlers?.ipc;
      seen.handler = typeof handler;
      if (handler) {
        try {
          seen.answer = JSON.parse(await handler.postMessage(echo));
        } catch (error) { seen.answer = String(error); }
      }
      try {
        parent.document.dispatchEvent(new CustomEvent('__RUX_IPC__:request', { detail: echo, cancelable: true }));
        seen.parent_document = 'reached';
      } catch (error) { seen.parent_document = error.name; }
      try {
        await parent.__RUX_IPC__.invoke('echo', { text: 'from a foreign frame' });
        seen.parent_bridge = 'reached';
      } catch (error) { seen.parent_bridge = error.name ?? String(error); }
      parent.postMessage(JSON.stringify(seen), '*');
    })();<\/script>`;
    const seen = new Promise((resolve) => {
      window.addEventListener('message', (event) => {
        if (event.source === frame.contentWindow) resolve(JSON.parse(event.data));
      });
      setTimeout(() => resolve('no answer from the frame within 120 s'), 120000);
    });
    document.body.appendChild(frame);
    const result = await seen;
    // Whatever reached the handler has been answered by now.
    await window.__RUX_IPC__.invoke('echo', { text: 'after the frame' });
    frame.remove();
    return result;
  )js";

  // Runs xdotool with `args` (the window's X id put in for "WINDOW") and
  // calls `done` on the main loop once it has ended.
  static void xdotool(WebKitWebView* view, std::vector<std::string> args, std::function<void()> done) {
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
    std::vector<std::string> argv = {"xdotool"};
    for (auto& arg : args) argv.push_back(arg == "WINDOW" ? xid : arg);
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, raw.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       nullptr, nullptr, &pid, &error)) {
      observed.input_failure += std::string("xdotool did not start: ") + (error ? error->message : "?") + "; ";
      g_clear_error(&error);
      done();
      return;
    }
    auto* next = new std::function<void()>(std::move(done));
    g_child_watch_add(
        pid,
        [](GPid child, gint status, gpointer data) {
          std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
          g_spawn_close_pid(child);
          if (!g_spawn_check_wait_status(status, nullptr)) observed.input_failure += "xdotool failed; ";
          (*fn)();
        },
        next);
  }

  // The keys a browser reloads with, pressed as a user does, then a plain
  // key: once the page has seen that one, the ones before it were dealt
  // with. Then a right-click outside any text field.
  static void try_browser_keys(WebKitWebView* view, webhost::AppHandle& app) {
    static int loads_started = 0;
    loads_started = 0;
    const gulong counting =
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                           if (event == WEBKIT_LOAD_STARTED) ++loads_started;
                         }),
                         nullptr);
    const std::string listen =
        "window.keysSeen = []; window.sameDocument = true;"
        "document.addEventListener('keydown', (e) => window.keysSeen.push(e.key), true);"
        "return 1;";
    run_in_page(view, listen, [view, &app, counting](std::string) {
      GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
      gtk_window_present(GTK_WINDOW(window));
      gtk_widget_grab_focus(GTK_WIDGET(view));
      gdk_event_handler_set(&record_key_event, nullptr, nullptr);
      xdotool(view, {"mousemove", "--window", "WINDOW", "600", "500", "key", "--delay", "100", "F5", "ctrl+r", "x"},
              [view, &app, counting] {
                until_page_has_keys(view, [view, &app, counting](std::string seen) {
                  gdk_event_handler_set(+[](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
                  observed.keys_seen = Json::parse(seen, nullptr, false);
                  observed.loads_during_keys = loads_started;
                  g_signal_handler_disconnect(view, counting);
                  try_context_menu(view, app);
                });
              });
    });
  }

  // Once the display has delivered the release of x (the last key typed),
  // asks the page every 100 ms, at most `tries` times, for the keys it has
  // seen, until they are those it is to see of what was delivered; then
  // calls `done` with the page's last answer.
  static void until_page_has_keys(WebKitWebView* view, std::function<void(std::string)> done, int tries = 600) {
    auto again = [view, tries](std::function<void(std::string)> next) {
      after(100,
            [view, next = std::move(next), tries]() mutable { until_page_has_keys(view, std::move(next), tries - 1); });
    };
    const auto& delivered = observed.keys_delivered;
    const bool typed = std::any_of(delivered.begin(), delivered.end(),
                                   [](const Json& event) { return event["key"] == "x" && event["press"] == false; });
    if (!typed && tries > 1) {
      again(std::move(done));
      return;
    }
    run_in_page(view, "return { keys: window.keysSeen ?? null, same: window.sameDocument === true };",
                [done = std::move(done), again, tries](std::string seen) mutable {
                  const Json parsed = Json::parse(seen, nullptr, false);
                  const bool all = parsed.is_object() && parsed["keys"] == keys_for_the_page(observed.keys_delivered);
                  if (all || tries <= 1) {
                    done(seen);
                    return;
                  }
                  again(std::move(done));
                });
  }

  // A right-click on the page: the view is asked for its menu (seen by an
  // emission hook, which runs whatever the handlers do); a handler connected
  // after the host's runs only when the host let the menu open.
  static void try_context_menu(WebKitWebView* view, webhost::AppHandle& app) {
    const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint, const GValue*, gpointer) -> gboolean {
          ++observed.context_menus_asked;
          return TRUE;
        },
        nullptr, nullptr);
    const gulong passed = g_signal_connect(
        view, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
          ++observed.context_menus_passed_on;
          return TRUE;  // recorded, and kept from opening here, so that the scenario goes on
        }),
        nullptr);
    xdotool(view, {"mousemove", "--window", "WINDOW", "600", "500", "click", "3"},
            [view, &app, signal, hook, passed] { wait_for_menu_question(view, app, signal, hook, passed, 1200); });
  }

  static void wait_for_menu_question(WebKitWebView* view, webhost::AppHandle& app, guint signal, gulong hook,
                                     gulong passed, int tries) {
    if (observed.context_menus_asked == 0 && tries > 0) {
      after(100, [view, &app, signal, hook, passed, tries] {
        wait_for_menu_question(view, app, signal, hook, passed, tries - 1);
      });
      return;
    }
    g_signal_remove_emission_hook(signal, hook);
    g_signal_handler_disconnect(view, passed);
    try_foreign_page(view, app);
  }

  static void try_foreign_page(WebKitWebView* view, webhost::AppHandle& app) {
    // Scripts are run in the page once it has loaded: one sent while the
    // view changes pages may be lost with the page it went to.
    once_loaded(view, [view, &app] {
      once_page_is(view, "about:blank", [view, &app] {
        run_in_page(view, "return [typeof window.__RUX_IPC__, typeof window.webkit?.messageHandlers?.ipc];",
                    [view, &app](std::string types) {
                      const Json seen = Json::parse(types);
                      observed.foreign_bridge_type = seen[0].get<std::string>();
                      observed.foreign_main_world_handler = seen[1].get<std::string>();
                      try_handler_from_foreign_page(view, app);
                    });
      });
    });
    webkit_web_view_load_uri(view, "about:blank");
  }

  // As if the injection rules failed: the relay, put into the bridge's world
  // of the foreign page, passes no request to the host and no event to the page.
  static void try_relay_on_foreign_page(WebKitWebView* view, webhost::AppHandle& app) {
    std::string relay = rux::test::read_file(fs::path(RUX_SOURCE_DIR) / "src/gui/host/bridge_relay.js");
    using Text = std::string_view;
    for (auto [from, to] :
         {std::pair<Text, Text>{"__BRIDGE_NAME__", "__RUX_IPC__"}, {"__APP_ORIGIN__", "rux://localhost"}}) {
      for (auto at = relay.find(from); at != std::string::npos; at = relay.find(from, at + to.size())) {
        relay.replace(at, from.size(), to);
      }
    }
    const std::string listen =
        "window.seen = { replies: [], events: [] };"
        "document.addEventListener('__RUX_IPC__:reply', (e) => window.seen.replies.push(JSON.parse(e.detail)));"
        "document.addEventListener('__RUX_IPC__:event', (e) => window.seen.events.push(e.detail));"
        "return 1;";
    const std::string deliver =
        relay + "\nwindow.__RUX_IPC__.deliver(JSON.stringify({event: 'progress', payload: 1, listeners: [[1, 1]]}));"
                "return typeof window.__RUX_IPC__;";
    const std::string request =
        "window.seen.taken = !document.dispatchEvent(new CustomEvent('__RUX_IPC__:request', {cancelable: true,"
        "  detail: JSON.stringify({id: 7, cmd: 'echo', args: {text: 'from a foreign frame'}})}));"
        "window.seen.origin = self.origin;"
        "return window.seen;";
    run_in_page(view, listen, [view, &app, deliver, request](std::string) {
      run_in_page(
          view, deliver,
          [view, &app, request](std::string type) {
            run_in_page(view, request, [view, &app, type](std::string seen) {
              observed.relay_on_foreign_page = Json::parse(seen, nullptr, false);
              observed.relay_on_foreign_page["relay"] = Json::parse(type, nullptr, false);
              std::thread([&app] { app.exit(5); }).detach();
            });
          },
          webhost::kBridgeWorld);
    });
  }

  // Straight into the bridge's own world of the foreign page, as no page
  // can: the host runs no command for the message and answers it with a
  // refusal, which comes back to that world the way every answer does (to
  // a stand-in for the relay that takes it, taken away again so that the
  // relay can be put in next).
  static void try_handler_from_foreign_page(WebKitWebView* view, webhost::AppHandle& app) {
    run_in_page(
        view,
        "const answers = [];"
        "window.__RUX_IPC__ = { answer: (text) => answers.push(JSON.parse(text)) };"
        "window.webkit.messageHandlers.ipc.postMessage("
        "JSON.stringify({id: 'elsewhere:1', cmd: 'echo', args: {text: 'from a foreign frame'}}));"
        "const deadline = Date.now() + 60000;"
        "while (answers.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));"
        "delete window.__RUX_IPC__;"
        "return answers.map((a) => ({ id: a.id, reply: JSON.parse(a.reply) }));",
        [view, &app](std::string answer) {
          observed.foreign_answer = Json::parse(answer, nullptr, false);
          try_relay_on_foreign_page(view, app);
        },
        webhost::kBridgeWorld);
  }

  // Calls `step` once, when the view next finishes a load.
  static void once_loaded(WebKitWebView* view, std::function<void()> step) {
    struct Wait {
      std::function<void()> step;
      gulong handler = 0;
    };
    auto* wait = new Wait{std::move(step)};
    auto on_load = +[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
      if (event != WEBKIT_LOAD_FINISHED) return;
      auto* w = static_cast<Wait*>(data);
      g_signal_handler_disconnect(v, w->handler);
      std::function<void()> next = std::move(w->step);
      delete w;
      next();
    };
    wait->handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load), wait);
  }

  std::unique_ptr<rux::test::HermeticHome> home_;
  std::unique_ptr<rux::test::TempDir> bin_;
  std::unique_ptr<rux::test::ScopedEnv> path_;
  std::unique_ptr<FixtureFiles> files_;
  std::unique_ptr<webhost::App> app_;
  fs::path opened_log_;
};

WindowRun* run = nullptr;

const Json& report() { return observed.report; }
fs::path run_home() { return run->home(); }

TEST(HostWindow, TheScenarioRanToItsEnd) {
  EXPECT_EQ(observed.failure, "");
  EXPECT_FALSE(report().contains("failure")) << report().dump();
  EXPECT_EQ(observed.exit_status, 5);  // exit(5) from a worker thread
}

TEST(HostWindow, SetupRunsAfterTheWindowExistsAndBeforeTheFirstCommand) {
  EXPECT_TRUE(observed.setup_ran);
  EXPECT_TRUE(observed.window_existed_at_setup);
  EXPECT_TRUE(observed.state_seen_by_first_command);
}

TEST(HostWindow, ThePageLoadsOverTheApplicationScheme) {
  EXPECT_EQ(report().value("bridge", ""), "object");
  EXPECT_EQ(report().value("secure", false), true);
  EXPECT_EQ(report().value("address", ""), "rux://localhost/index.html");
  EXPECT_EQ(report().value("stylesheet", ""), "8px");  // the stylesheet was served and applied
  EXPECT_EQ(observed.title, "VESK-TARVIK Installation Manager(RUX)");
  EXPECT_EQ(observed.content_width, 1200);
  EXPECT_EQ(observed.content_height, 1000);
}

TEST(HostWindow, CommandsResolveAndRejectWithThePlainText) {
  const auto& r = report();
  EXPECT_EQ(r["echo"], (Json{{"resolved", {{"text", "grüße ✓ 安装"}, {"window", "main"}}}}));
  EXPECT_EQ(r["fail"], (Json{{"rejected", "Installation failed: disk full"}, {"type", "string"}}));
  EXPECT_EQ(r["unknown"], (Json{{"rejected", "Command no_such_command not found"}, {"type", "string"}}));
  EXPECT_EQ(r["later"], (Json{{"resolved", 84}}));
  EXPECT_EQ(r["dropped"], (Json{{"rejected", "Command drop_answer did not answer"}, {"type", "string"}}));
}

TEST(HostWindow, FacilityCommandsFollowThePermissionList) {
  const auto& r = report();
  EXPECT_EQ(r["version"], (Json{{"resolved", "0.11.1"}}));
  EXPECT_EQ(r["store"], (Json{{"rejected", "Command plugin:store|get not allowed by ACL"}, {"type", "string"}}));
  EXPECT_EQ(r["unused"], (Json{{"rejected", "Command plugin:window|title not found"}, {"type", "string"}}));
  EXPECT_EQ(r["join"], (Json{{"resolved", "/home/user/tarvik"}}));
  EXPECT_EQ(r["open_file"], (Json{{"rejected", "Not allowed to open file:///etc/passwd"}, {"type", "string"}}));
  EXPECT_EQ(r["shell_js"], (Json{{"rejected", "Not allowed to open javascript:alert(1)"}, {"type", "string"}}));
  EXPECT_EQ(r["open_https"], (Json{{"resolved", nullptr}}));
}

TEST(HostWindow, DialogsAskTheUserAndAnswerThePage) {
  const auto& r = report();
  EXPECT_EQ(r["ask"], (Json{{"resolved", true}}));
  EXPECT_EQ(r["message"], (Json{{"resolved", nullptr}}));
  EXPECT_EQ(r["save"], (Json{{"resolved", (run_home() / "rux_config.toml").string()}}));
  EXPECT_EQ(r["open"], (Json{{"resolved", nullptr}}));  // cancelled
  EXPECT_EQ(observed.dialogs,
            Json::parse(R"([
              {"kind": "message", "title": "Remove", "text": "Remove v5.1?", "buttons": ["Keep", "Remove"]},
              {"kind": "message", "title": "Done", "text": "All done", "buttons": ["OK"]},
              {"kind": "save", "title": "Save settings", "multiple": false, "filters": ["Settings"]},
              {"kind": "open", "title": "", "multiple": true, "filters": ["Archives"]}
            ])"));
}

TEST(HostWindow, EventsFromAWorkerArriveInOrderUntilUnlistened) {
  const auto& r = report();
  ASSERT_TRUE(r["listener"].contains("resolved")) << r["listener"].dump();
  auto id = r["listener"]["resolved"];
  ASSERT_EQ(r["events"].size(), 5u) << r["events"].dump();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r["events"][i], (Json{{"event", "progress"}, {"id", id}, {"payload", {{"index", i}, {"stage", "download"}}}}));
  }
  EXPECT_EQ(r["events_after_unlisten"], 5);
}

TEST(HostWindow, TheOpenerGetsOnlyAllowedAddressesAsOneArgument) {
  auto opened = run->wait_for_opened(2);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/docs?a=1&b=2", "https://example.org/new-window"}));
}

TEST(HostWindow, TheViewStaysOnTheApplication) {
  EXPECT_EQ(observed.navigations_away_asked, 1);
  EXPECT_EQ(observed.navigations_away_refused, 1u);
  EXPECT_EQ(observed.loads_started_away, 0);
  EXPECT_EQ(observed.address_after_navigation, "rux://localhost/index.html");
}

TEST(HostWindow, ThePagesOwnScriptWorldHasNoMessageHandler) {
  EXPECT_EQ(observed.main_world_handler, "undefined");
}

TEST(HostWindow, AFrameOfAnotherOriginReachesTheHandlerByNoWay) {
  const auto& seen = observed.foreign_frame;
  EXPECT_EQ(observed.navigation_rules_held, 1u);
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  EXPECT_EQ(seen.value("origin", ""), "null");  // sandboxed: an origin of its own
  EXPECT_EQ(seen.value("handler", ""), "undefined") << seen.dump();
  EXPECT_FALSE(seen.contains("answer")) << seen.dump();
  EXPECT_EQ(seen.value("parent_document", ""), "SecurityError");
  EXPECT_EQ(seen.value("parent_bridge", ""), "SecurityError");
  EXPECT_EQ(observed.foreign_frame_echoes, 0);
}

TEST(HostWindow, APageThatIsNotTheApplicationsOwnIsRefused) {
  EXPECT_EQ(observed.foreign_bridge_type, "undefined");
  EXPECT_EQ(observed.foreign_main_world_handler, "undefined");
  // The host's answer to the message posted straight to its handler, whatever the order of its keys.
  EXPECT_EQ(nlohmann::json::parse(observed.foreign_answer.dump()), nlohmann::json::parse(R"([{"id": "elsewhere:1",
              "reply": {"ok": false, "error": "Command echo not allowed by ACL"}}])"))
      << observed.foreign_answer.dump();
  EXPECT_EQ(observed.foreign_frame_echoes, 0);  // refused: the command never ran
}

TEST(HostWindow, ReloadKeysReachNeitherThePageNorAReload) {
  EXPECT_EQ(observed.input_failure, "");
  const auto& delivered = observed.keys_delivered;
  const auto presses = [&](const std::string& key, bool control) {
    return std::count_if(delivered.begin(), delivered.end(), [&](const Json& event) {
      return event["press"] == true && event["key"] == key && event["control"] == control;
    });
  };
  // The display delivered F5, then R with Control held, then x.
  EXPECT_GE(presses("F5", false), 1) << delivered.dump();
  EXPECT_GE(presses("r", true), 1) << delivered.dump();
  EXPECT_GE(presses("x", false), 1) << delivered.dump();
  const auto& seen = observed.keys_seen;
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  ASSERT_TRUE(seen["keys"].is_array()) << seen.dump();
  // The page saw every key pressed but F5 and R with Control held, x last.
  // xdotool lets Control go before R: a display slow to take R's release
  // repeats R by then with Control up, a plain r, as when a user keeps R
  // down after Control, and that one is the page's.
  EXPECT_EQ(seen["keys"], keys_for_the_page(delivered)) << delivered.dump();
  ASSERT_FALSE(seen["keys"].empty()) << seen.dump();
  EXPECT_EQ(seen["keys"].back(), "x") << seen.dump();
  EXPECT_EQ(seen["same"], true) << seen.dump();
  EXPECT_EQ(observed.loads_during_keys, 0);
}

TEST(HostWindow, NoContextMenuOpensOverThePage) {
  EXPECT_EQ(observed.input_failure, "");
  EXPECT_EQ(observed.context_menus_asked, 1) << "the right-click did not reach the view";
  EXPECT_EQ(observed.context_menus_passed_on, 0) << "the view would have opened its menu";
}

TEST(HostWindow, TheRelayOnAPageOfAnotherOriginPassesNothingOn) {
  const auto& seen = observed.relay_on_foreign_page;
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  EXPECT_EQ(seen["relay"], "object");
  EXPECT_EQ(seen["origin"], "null");
  EXPECT_EQ(seen["events"], Json::array());
  EXPECT_EQ(seen["taken"], true);
  // Whatever the order of its keys.
  EXPECT_EQ(nlohmann::json::parse(seen["replies"].dump()),
            nlohmann::json::parse(R"([{"id": 7, "failure": "Command echo not allowed by ACL"}])"))
      << seen.dump();
  EXPECT_EQ(observed.foreign_frame_echoes, 0);  // the host saw no request
}

TEST(HostWindow, ASnapshotOfTheWindowIsWrittenAndNotBlank) {
  ASSERT_FALSE(observed.snapshot.empty());
  EXPECT_TRUE(fs::exists(observed.snapshot));
  EXPECT_GT(fs::file_size(observed.snapshot), 1000u);
  EXPECT_EQ(observed.snapshot_width, 1200);
  EXPECT_GT(observed.snapshot_colours, 50);  // a gradient, text and a box, not one flat colour
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  run = new WindowRun;
  ::testing::AddGlobalTestEnvironment(run);
  int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
  // Like the application: WebKit's and GTK's threads may still run.
  _exit(status);
}
