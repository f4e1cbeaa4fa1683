/*
 * Starts the graphical mode in a fixed order: the log route, the renderer variable, the host
 * builder, the application context, then the event loop. run() drives the other functions;
 * setup_app is reached through the hook handed to the builder. The two renderer steps share one
 * environment variable, so once the NVIDIA step has set it the render-node step returns at once. A
 * context or host that cannot be built ends the process in fatal(), while log and settings-store
 * troubles mostly leave the start going on.
 */
#include "gui/run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>

#include "gui/app_context.hpp"
#include "gui/app_state.hpp"
#include "gui/dispatcher.hpp"
#include "gui/host/host.hpp"
#include "gui/host/kv_store.hpp"
#include "gui/host/log.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/paths.hpp"
#include "lib/fs/user_dirs.hpp"

namespace rux::gui {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunLog = "rux::gui";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr const char* kRendererVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// The cast goes by number, so both enums must give the same level the same value; reordering one
// of them would mislabel host records without a compile error.
log::Level from_host(webhost::LogLevel level) { return static_cast<log::Level>(static_cast<int>(level)); }

// _exit runs no atexit handlers or static destructors and flushes no stdio buffers, so the log and
// the C streams are flushed by hand first.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  log::error(kRunLog, "{}", message);
  log::flush();
  std::fflush(nullptr);
  _exit(101);
}

// Builds the application context on a thread of its own with an 8 MiB stack.
webhost::AppContext build_context_on_large_stack() {
  // The job lives on the caller's stack and is written by the new thread without a lock. That
  // holds only because the caller joins the thread before it reads the fields or returns.
  struct Job {
    webhost::AppContext context;
    std::string failure;
    bool failed = false;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* work = static_cast<Job*>(data);
        pthread_setname_np(pthread_self(), "rux-app-context");
        // An exception that leaves a thread's start function would terminate the process, so its
        // text is carried back in the job and reported after the join.
        try {
          work->context = make_app_context();
        } catch (const std::exception& e) {
          work->failed = true;
          work->failure = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    // pthread_create returns the error number instead of setting errno, so strerror gets
    // `started`.
    fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(started)));
  }
  pthread_join(thread, nullptr);
  if (job.failed) {
    // The cause goes to standard error only; fatal() then prints and logs the general message.
    std::fprintf(stderr, "%s\n", job.failure.c_str());
    fatal("The generated application context failed during creation");
  }
  // A member of a local object is not moved implicitly on return, so without std::move the context
  // would be copied.
  return std::move(job.context);
}

}  // namespace

fs::path gui_log_folder() {
  if (auto folder = get_log_directory()) return *folder;
  if (auto data = user_dirs::local_data()) {
    // The folder could not be made: say why, and log below the working folder.
    std::error_code error;
    // The creation is tried here to obtain an error code for the message, since get_log_directory
    // gives only an empty result.
    fs::create_directories(*data / "rux" / "logs", error);
    std::string reason = error ? os_error_text(error) : "not a folder";
    std::fprintf(stderr, "Failed to create log directory: %s; logging to the folder \"logs\" of the working folder\n",
                 reason.c_str());
  }
  return "logs";
}

bool init_gui_logging(const fs::path& folder, log::Level level) {
  std::error_code error;
  // A failure here does not end the function: whether the file below can be opened decides the
  // result.
  fs::create_directories(folder, error);
  if (error) log::error(kRunLog, "Failed to create log directory {}: {}", folder.string(), os_error_text(error));
  fs::path file = folder / "rux_gui.log";
  // O_APPEND puts each write at the end, so records of earlier runs stay; O_CLOEXEC keeps the
  // descriptor out of programs the process executes.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return false;
  log::add_route({log::fd_line_sink(std::move(fd)), log::Level::Trace, {}});
  webhost::set_log_output({[](webhost::LogLevel host_level, std::string_view target, std::string_view message) {
                             log::write(from_host(host_level), target, message);
                           },
                           [] { log::flush(); }});
  // `level` is used for this text alone; the route above is added with Trace whatever the caller
  // passes.
  log::info(kRunLog, "GUI logging initialized. File: {}, Console: {}", debug_quote(file.string()),
            log::level_title(level));
  return true;
}

fs::path nvidia_probe_path() {
#ifdef RUX_TESTING
  if (const char* probe = std::getenv("RUX_TEST_NVIDIA_PROBE"); probe && *probe) return probe;
#endif
  return "/proc/driver/nvidia/version";
}

bool apply_nvidia_renderer_workaround(const fs::path& probe) {
  // Presence alone counts: a value set by the user, even "0" or an empty one, is left as it is.
  if (std::getenv(kRendererVariable) != nullptr) return false;
  std::error_code error;
  (void)fs::status(probe, error);
  // A missing file sets `error` too, so every failure to read the status counts as no NVIDIA
  // driver.
  if (error) return false;
  ::setenv(kRendererVariable, "1", 1);
  log::info(kRunLog, "Nvidia detected: disabled WebKitGTK DMA-BUF renderer (WEBKIT_DISABLE_DMABUF_RENDERER=1)");
  return true;
}

fs::path render_node_folder() {
#ifdef RUX_TESTING
  if (const char* folder = std::getenv("RUX_TEST_DRI_DIR"); folder && *folder) return folder;
#endif
  return "/dev/dri";
}

// Opening a node is the test, because a node may exist while its permissions or its driver refuse
// access.
bool can_open_render_node(const fs::path& folder) {
  std::error_code error;
  // With the error code overloads a missing or unreadable folder ends the loop instead of
  // throwing, and the answer is then false.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // rfind with position 0 is a prefix test: "renderD128" goes on, "card0" is skipped.
    if (it->path().filename().string().rfind("renderD", 0) != 0) continue;
    UniqueFd fd(::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (fd.valid()) return true;
  }
  return false;
}

bool apply_render_node_workaround(const fs::path& folder) {
  if (std::getenv(kRendererVariable) != nullptr) return false;
  if (can_open_render_node(folder)) return false;
  // Without a render node WebKit's DMA-BUF renderer draws nothing: the
  // window would stay blank.
  ::setenv(kRendererVariable, "1", 1);
  log::info(kRunLog,
            "No usable GPU render node in {}: disabled WebKitGTK DMA-BUF renderer (WEBKIT_DISABLE_DMABUF_RENDERER=1)",
            folder.string());
  return true;
}

void replace_store_file(const fs::path& path, std::string_view text) {
  // The store is the user's file: a link at it is written through only when
  // it leads to a store (a JSON object), never to a file of another kind.
  replace_user_file(path, text, "a settings store", [](const std::string& content) {
    // With exceptions off, unparsable text gives a discarded value, which is no object; broken
    // text and valid JSON such as "[]" therefore meet the same throw.
    const auto value = nlohmann::ordered_json::parse(content, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) throw Error("not a JSON object");
  });
}

std::optional<fs::path> app_settings_store_path() {
  auto config = user_dirs::config();
  if (!config) return std::nullopt;
  return *config / "rux" / "rux.json";
}

void setup_app(const AppHandle& app, std::optional<Settings> settings, bool do_not_track) {
  // The state is registered before any store work, so the early returns and the throw below cannot
  // leave the application without it.
  app.manage(std::make_shared<AppState>(settings ? std::move(*settings) : Settings::defaults()));

  auto store_path = app_settings_store_path();
  if (!store_path) throw Error("Failed to get config directory");
  std::error_code error;
  fs::create_directories(store_path->parent_path(), error);
  if (error) {
    log::error(kRunLog, "Failed to create config directory: {}", os_error_text(error));
    return;
  }
  std::shared_ptr<webhost::KvStore> store;
  try {
    store = app.open_store(*store_path);
  } catch (const std::exception&) {
    return;
  }
  // A choice made in the window is kept; only an explicit do-not-track
  // overrides it, and a first start records that statistics are allowed.
  if (!do_not_track && store->get("usage_statistics").has_value()) return;
  // With do-not-track, false is written over any stored choice. Without it this line is reached
  // only when nothing is stored, and writes true; a stored false stays false.
  store->set("usage_statistics", !do_not_track);
  try {
    store->save();
  } catch (const std::exception& e) {
    log::error(kRunLog, "Failed to save usage_statistics setting: {}", e.what());
  }
}

void run(std::optional<Settings> settings, std::optional<log::Level> level, bool do_not_track) {
  // Logging comes first so that the renderer steps can record what they did. The result is not
  // checked: the window also starts without a log file.
  init_gui_logging(gui_log_folder(), level.value_or(log::Level::Info));
  // setenv must not race with getenv in other threads, so both renderer steps run before the
  // context thread is started and before the host is built.
  apply_nvidia_renderer_workaround(nvidia_probe_path());
  apply_render_node_workaround(render_node_folder());

  webhost::StoreOptions store_options;
  store_options.replace_file = replace_store_file;
  webhost::HostBuilder builder;
  // The hook is mutable because it moves the captured settings out, so it can hand them over only
  // once.
  builder.facility(webhost::dialog_facility())
      .facility(webhost::store_facility(std::move(store_options)))
      .setup([settings = std::move(settings), do_not_track](webhost::AppHandle& host) mutable {
        setup_app(AppHandle::of_host(host), std::move(settings), do_not_track);
      })
      .facility(webhost::shell_facility())
      .facility(webhost::opener_facility())
      .invoke_handler(dispatch_host_call);

  webhost::AppContext context = build_context_on_large_stack();
#ifdef RUX_TESTING
  // Test builds run a test's script in the page ($RUX_TEST_PAGE_SCRIPT names its file).
  if (const char* script = std::getenv("RUX_TEST_PAGE_SCRIPT"); script && *script) {
    context.page_scripts.push_back(read_file(script));
  }
#endif
  std::unique_ptr<webhost::App> app;
  try {
    app = builder.build(std::move(context));
  } catch (const std::exception& e) {
    fatal(fmt::format("error while running the application: {}", e.what()));
  }
  app->run();
}

}  // namespace rux::gui
