#include "cli/usage_events.hpp"

#include <fmt/format.h>

#include "lib/debug_form.hpp"
#include "lib/endpoints.hpp"
#include "lib/logging.hpp"
#include "rux/build_config.hpp"

namespace rux::cli::helpers {
namespace {

std::string text(const std::string& value) { return debug_quote(value); }
std::string text(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}
std::string text(const std::optional<std::filesystem::path>& value) {
  return value ? "Some(" + debug_quote(value->string()) + ")" : "None";
}
std::string text(const std::optional<bool>& value) {
  return value ? std::string("Some(") + (*value ? "true" : "false") + ")" : "None";
}
std::string redacted(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + debug_quote(log::redact_url_passwords(*value)) + ")";
}

std::string shell_title(Shell shell) {
  switch (shell) {
    case Shell::Bash: return "Bash";
    case Shell::Elvish: return "Elvish";
    case Shell::Fish: return "Fish";
    case Shell::PowerShell: return "PowerShell";
    case Shell::Zsh: return "Zsh";
  }
  return "Bash";
}

std::string fraction(long long value, int digits) {
  if (value == 0) return "";
  std::string s = fmt::format("{:0{}}", value, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return "." + s;
}

}  // namespace

EventSender& event_sender() {
  static EventSender sender{[] { return std::string(); }, [](const std::string&, const nlohmann::json&) {}};
  return sender;
}

nlohmann::json cli_event_properties(const std::string& milestone, const std::optional<nlohmann::json>& data,
                                    const std::string& system_info) {
  const nlohmann::json additional = data ? *data : nlohmann::json(nullptr);
  nlohmann::json properties = nlohmann::json::object();
  properties["event_name"] = milestone;
  properties["system_info"] = system_info;
  properties["rux_version"] = std::string(build_config::version);
  properties["additional_data"] = additional.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return properties;
}

void track_cli_event(const std::string& milestone, const std::optional<nlohmann::json>& data) {
  try {
    auto& sender = event_sender();
    if (endpoints().telemetry_connection_string.empty() || !sender.send) return;
    const std::string info = sender.system_info ? sender.system_info() : std::string();
    sender.send("CLI event", cli_event_properties(milestone, data, info));
  } catch (...) {
    // Sending never changes what a command does.
  }
}

std::string debug_text(const InstallArgs& a) {
  std::string s = "InstallArgs { ";
  s += "path: " + text(a.path);
  s += ", vesk_tarvik_json_path: " + text(a.vesk_tarvik_json_path);
  s += ", config: " + text(a.config);
  s += ", target: " + text(a.target);
  s += ", tarvik_versions: " + text(a.tarvik_versions);
  s += ", tool_download_folder_name: " + text(a.tool_download_folder_name);
  s += ", tool_install_folder_name: " + text(a.tool_install_folder_name);
  s += ", tools_json_file: " + text(a.tools_json_file);
  s += ", non_interactive: " + text(a.non_interactive);
  s += ", mirror: " + redacted(a.mirror);
  s += ", tarvik_mirror: " + redacted(a.tarvik_mirror);
  s += ", pypi_mirror: " + redacted(a.pypi_mirror);
  s += ", verbose: " + std::to_string(static_cast<unsigned>(a.verbose));
  s += ", locale: " + text(a.locale);
  s += ", log_file: " + text(a.log_file);
  s += ", recurse_submodules: " + text(a.recurse_submodules);
  s += ", install_all_prerequisites: " + text(a.install_all_prerequisites);
  s += ", config_file_save_path: " + text(a.config_file_save_path);
  s += ", tarvik_features: " + text(a.tarvik_features);
  s += ", tarvik_tools: " + text(a.tarvik_tools);
  s += ", repo_stub: " + text(a.repo_stub);
  s += ", skip_prerequisites_check: " + text(a.skip_prerequisites_check);
  s += ", version_name: " + text(a.version_name);
  s += ", cleanup: " + text(a.cleanup);
  s += ", python_env_folder_name: " + text(a.python_env_folder_name);
  s += ", use_local_archive: " + text(a.use_local_archive);
  s += ", activation_script_path_override: " + text(a.activation_script_path_override);
  s += ", python_version_override: " + text(a.python_version_override);
  s += ", create_bat_activation_script: " + text(a.create_bat_activation_script);
  s += " }";
  return s;
}

std::string debug_text(const Commands& command) {
  struct Visitor {
    std::string operator()(const Commands::Install& c) const { return "Install(" + debug_text(c.args) + ")"; }
    std::string operator()(const Commands::List&) const { return "List"; }
    std::string operator()(const Commands::Select& c) const { return "Select { version: " + text(c.version) + " }"; }
    std::string operator()(const Commands::Discover&) const { return "Discover"; }
    std::string operator()(const Commands::Remove& c) const { return "Remove { version: " + text(c.version) + " }"; }
    std::string operator()(const Commands::Rename& c) const {
      return "Rename { version: " + text(c.version) + ", new_name: " + text(c.new_name) + " }";
    }
    std::string operator()(const Commands::Run& c) const {
      return "Run { command: " + text(c.command) + ", tarvik: " + text(c.tarvik) + " }";
    }
    std::string operator()(const Commands::Import& c) const { return "Import { path: " + text(c.path) + " }"; }
    std::string operator()(const Commands::Purge&) const { return "Purge"; }
    std::string operator()(const Commands::Wizard& c) const { return "Wizard(" + debug_text(c.args) + ")"; }
    std::string operator()(const Commands::Gui& c) const { return "Gui(" + debug_text(c.args) + ")"; }
    std::string operator()(const Commands::Fix& c) const { return "Fix { path: " + text(c.path) + " }"; }
    std::string operator()(const Commands::InstallDrivers&) const { return "InstallDrivers"; }
    std::string operator()(const Commands::Completions& c) const {
      return "Completions { shell: " + shell_title(c.shell) + " }";
    }
  };
  return std::visit(Visitor{}, command.value);
}

std::string debug_text(std::chrono::nanoseconds duration) {
  long long total = duration.count();
  if (total < 0) total = 0;
  const long long seconds = total / 1'000'000'000;
  const long long nanos = total % 1'000'000'000;
  if (seconds != 0) return std::to_string(seconds) + fraction(nanos, 9) + "s";
  if (nanos >= 1'000'000) return std::to_string(nanos / 1'000'000) + fraction(nanos % 1'000'000, 6) + "ms";
  if (nanos >= 1'000) return std::to_string(nanos / 1'000) + fraction(nanos % 1'000, 3) + "\u00b5s";
  return std::to_string(nanos) + "ns";
}

std::string debug_text(const std::optional<std::vector<std::string>>& list) { return debug_form(list); }

std::chrono::nanoseconds elapsed_since(std::chrono::system_clock::time_point start) {
  auto now = std::chrono::system_clock::now();
  if (now < start) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
}

}  // namespace rux::cli::helpers
