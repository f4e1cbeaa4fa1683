#include "gui/commands/utils_commands.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <utility>

#include "gui/events.hpp"
#include "gui/host/kv_store.hpp"
#include "lib/system/command_executor.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/network/http.hpp"
#include "lib/base/json_reader.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/paths.hpp"
#include "lib/base/shell_quote.hpp"
#include "lib/registry/telemetry.hpp"
#include "lib/fs/user_dirs.hpp"
#include "rux/build_config.hpp"

namespace rux::gui::commands::utils_commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUtilsCommandsLog = "rux::gui::commands::utils_commands";

constexpr std::chrono::milliseconds kFetchConnectTimeout = std::chrono::seconds(10);
constexpr std::chrono::milliseconds kFetchTotalTimeout = std::chrono::seconds(30);
std::atomic<std::chrono::milliseconds::rep> fetch_total_timeout_ms{kFetchTotalTimeout.count()};

/// Starts the program (looked up on PATH) with the arguments in the working
/// folder, sharing this process's streams, and returns once it runs; a
/// thread of its own reaps it when it ends, and it goes on after rux ends. Throws rux::IoError when it
/// cannot be started: the executor reports a program that is missing or
/// cannot be executed before this returns.
void start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::error_code ec;
  fs::path folder = fs::current_path(ec);
  if (ec) folder = "/";
  // The reaper exists before the child does, so a child once started is
  // always waited for and the caller never waits for it.
  std::promise<std::optional<Child>> handoff;
  std::thread reaper([started = handoff.get_future()]() mutable {
    std::optional<Child> child = started.get();
    if (!child) return;
    try {
      child->wait();
    } catch (const std::exception&) {
      // Nothing to report: the child is gone or was reaped elsewhere.
    }
  });
  reaper.detach();
  try {
    handoff.set_value(DefaultExecutor().spawn_detached_with_dir(program, args, folder));
  } catch (...) {
    handoff.set_value(std::nullopt);
    throw;
  }
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

struct StoreAccess {
  std::shared_ptr<webhost::KvStore> store;
  std::string failure;  ///< why there is no store
};

/// The application settings store, its folder created first.
StoreAccess open_app_settings_store(const AppHandle& app) {
  try {
    fs::path file = app_settings_store_path();
    ensure_path(file.parent_path().string());
    return {app.open_store(file), {}};
  } catch (const std::exception& e) {
    return {nullptr, e.what()};
  }
}

}  // namespace

// --- the application settings store ----------------------------------------

fs::path app_settings_store_path() {
  auto config = user_dirs::config();
  if (!config) throw Error("Failed to get config directory");
  return *config / "rux" / "rux.json";
}

Json get_app_settings(const AppHandle& app) {
  StoreAccess access = open_app_settings_store(app);
  if (!access.store) return Json{{"first_run", true}, {"skip_welcome", false}};
  const auto& store = *access.store;
  return Json{
      {"first_run", store.get("first_run").value_or(Json(true))},
      {"skip_welcome", store.get("skip_welcome").value_or(Json(false))},
      {"usage_statistics", store.get("usage_statistics").value_or(Json(false))},
  };
}

void save_app_settings(const AppHandle& app, bool first_run, bool skip_welcome, bool usage_statistics) {
  StoreAccess access = open_app_settings_store(app);
  if (!access.store) {
    log::error(kUtilsCommandsLog, "Failed to create/access store: {}", access.failure);
    return;
  }
  auto& store = *access.store;
  store.set("first_run", first_run);
  store.set("skip_welcome", skip_welcome);
  store.set("usage_statistics", usage_statistics);
  try {
    store.save();
  } catch (const std::exception& e) {
    log::error(kUtilsCommandsLog, "Failed to save store: {}", e.what());
    return;
  }
  log::info(kUtilsCommandsLog, "App settings saved: first_run={}, skip_welcome={}, usage_statistics={}", first_run,
            skip_welcome, usage_statistics);
}

void track_event_command(const AppHandle& app, const std::string& name, const std::optional<Json>& additional_data) {
  Json settings = get_app_settings(app);
  auto consent = settings.find("usage_statistics");
  if (consent == settings.end()) {
    log::debug(kUtilsCommandsLog, "Usage statistics setting not found, skipping event tracking.");
    return;
  }
  if (!(consent->is_boolean() && consent->get<bool>())) {
    log::debug(kUtilsCommandsLog, "Usage statistics not allowed, skipping event tracking.");
    return;
  }
  std::optional<nlohmann::json> data;
  // The sender writes the data as compact JSON with its keys in byte order.
  if (additional_data) data = nlohmann::json::parse(additional_data->dump());
  nlohmann::json properties = telemetry::event_properties(name, data);
  log::debug(kUtilsCommandsLog, "System info: {}", properties["system_info"].get<std::string>());
  log::debug(kUtilsCommandsLog, "Track event called with name: {}", name);
  telemetry::track_event("GUI event", properties);
}

// --- utilities --------------------------------------------------------------

void set_locale(const std::string& locale) {
  messages::set_current_locale(locale);
  log::info(kUtilsCommandsLog, "Set locale to: {}", locale);
}

Json get_app_info() { return Json{{"version", build_config::version}}; }

std::string get_system_arch() {
  struct utsname names {};
  if (::uname(&names) != 0 || names.machine[0] == '\0') return "x86_64";
  return names.machine;
}

std::string get_logs_folder(const AppHandle& app) {
  if (auto folder = get_log_directory()) return folder->string();
  const std::string text = messages::lookup_message("gui.log_folder_error");
  send_message(app, text, "error");
  log::error(kUtilsCommandsLog, "{}", text);
  return "";
}

std::string folder_to_show(const std::string& path) {
  if (path.find(',') == std::string::npos) return path;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return path;
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

std::string file_address(const std::string& path) {
  std::string absolute = path;
  if (!fs::path(path).is_absolute()) {
    std::error_code ec;
    fs::path made = fs::absolute(path, ec);
    if (!ec) absolute = made.string();
  }
  std::string address = "file://";
  constexpr std::array<char, 16> hex{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  for (unsigned char c : absolute) {
    if (is_unreserved(c) || c == '/') {
      address += static_cast<char>(c);
    } else {
      address += '%';
      address += hex[c >> 4];
      address += hex[c & 0x0f];
    }
  }
  return address;
}

void show_in_folder(const std::string& path) {
  const std::string target = folder_to_show(path);
  try {
    start_detached("xdg-open", {target});
    return;
  } catch (const std::exception&) {
    // No opener on this desktop: ask the file manager over the session bus.
  }
  try {
    start_detached("dbus-send", {"--session", "--dest=org.freedesktop.FileManager1", "--type=method_call",
                                 "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                 "array:string:" + file_address(target), "string:"});
  } catch (const std::exception& e) {
    log::error(kUtilsCommandsLog, "Failed to open file with dbus-send: {}", e.what());
  }
}

std::string terminal_command_text(const std::string& script_path) {
  const std::string word = shell_quote(script_path);
  // Read by the interactive shell as its start-up file.
  const std::string line =
      "if [ -f " + word + " ]; then . " + word + "; else echo \"Script not found: \"" + word + "; fi";
  // Run by "bash -c": the line reaches the start-up file as one literal word.
  return "bash --rcfile <(cat ~/.bashrc 2>/dev/null; printf '%s\\n' " + shell_quote(line) + ") -i";
}

bool open_terminal_with_script(const std::string& script_path) {
  const std::string command = terminal_command_text(script_path);
  const std::vector<std::pair<std::string, std::vector<std::string>>> terminals = {
      {"gnome-terminal", {"--", "bash", "-c", command}},
      {"konsole", {"-e", "bash", "-c", command}},
      // "-e" takes one string; "-x" runs the rest of the arguments as they are.
      {"xfce4-terminal", {"-x", "bash", "-c", command}},
      {"xterm", {"-e", "bash", "-c", command}},
      {"alacritty", {"-e", "bash", "-c", command}},
      {"kitty", {"bash", "-c", command}},
  };
  for (const auto& [program, args] : terminals) {
    try {
      start_detached(program, args);
      return true;
    } catch (const std::exception&) {
      // The next one, then.
    }
  }
  throw Error("No supported terminal found");
}

bool has_zst_extension(const std::string& file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return file_name.compare(dot + 1, std::string::npos, "zst") == 0;
}

std::vector<std::string> scan_folder_for_archives(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw IoError(os_error_text(ec), ec);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    if (has_zst_extension(entry.filename().string())) found.push_back(utf8_lossy(entry.string()));
  }
  if (ec) throw IoError(os_error_text(ec), ec);
  return found;
}

std::vector<std::string> scan_for_archives() {
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    log::error(kUtilsCommandsLog, "Failed to get current executable path: {}", os_error_text(ec));
    throw Error("Failed to get current executable path");
  }
  fs::path folder = executable.parent_path();
  if (folder.empty()) throw Error("Could not get parent directory");
  return scan_folder_for_archives(folder);
}

Json fetch_json_from_url(const std::string& url) {
  http::Options options;
  options.connect_timeout = kFetchConnectTimeout;
  options.total_timeout = std::chrono::milliseconds(fetch_total_timeout_ms.load());
  // A document, not a download: as large as the metadata the program reads.
  options.max_body_bytes = http::kMetadataMaxBodyBytes;
  http::Response response = http::get(url, options);
  // The status is not looked at: an error page that is JSON is a document too.
  try {
    json::Reader reader(response.body);
    reader.skip_value();
    reader.finish();
    return Json::parse(response.body);
  } catch (const json::JsonError&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

#ifdef RUX_TESTING
void set_fetch_total_timeout_for_testing(std::optional<std::chrono::milliseconds> limit) {
  fetch_total_timeout_ms = limit.value_or(kFetchTotalTimeout).count();
}
#endif

void install_drivers() { throw Error("Driver installation is only supported on Windows."); }

}  // namespace rux::gui::commands::utils_commands
