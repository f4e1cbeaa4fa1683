#include "gui/command_table.hpp"

#include <string>

#include <fmt/format.h>

#include "gui/commands/installation.hpp"
#include "gui/commands/settings.hpp"
#include "gui/commands/tarvik_tools.hpp"
#include "gui/system_commands.hpp"

namespace rux::gui {

CommandBody not_available_yet(std::string_view name) {
  return [text = fmt::format("The command {} is not available yet", name)](const AppHandle&, const Args&) -> Json {
    throw Error(text);
  };
}

namespace {

constexpr Mode S = Mode::Sync;
constexpr Mode A = Mode::Async;

// Registers a command whose module is not built yet, with its arguments, so
// that the page's calls are checked as they will be.
void pending(CommandTable& t, std::string name, Mode mode, std::vector<ArgSpec> args = {}) {
  auto body = not_available_yet(name);
  t.add(std::move(name), mode, std::move(args), std::move(body));
}

// Each module's registrations are one block; a module that is built
// replaces its `pending` lines with `t.add` lines calling its functions.

void settings_commands(CommandTable& t) {
  namespace cmd = commands::settings;
  auto none = [](auto body) {
    return [body](const AppHandle& app, const Args& a) -> Json {
      body(app, a);
      return nullptr;
    };
  };
  t.add("get_settings", S, {}, [](const AppHandle& app, const Args&) -> Json { return cmd::get_settings(app); });
  t.add("load_settings", S, {text("path")},
        none([](const AppHandle& app, const Args& a) { cmd::load_settings(app, a.text("path")); }));
  t.add("save_config", S, {text("path")},
        none([](const AppHandle& app, const Args& a) { cmd::save_config(app, a.text("path")); }));
  t.add("reset_settings_to_default", S, {},
        none([](const AppHandle& app, const Args&) { cmd::reset_settings_to_default(app); }));
  t.add("set_versions", S, {text_list("versions")},
        none([](const AppHandle& app, const Args& a) { cmd::set_versions(app, a.text_list("versions")); }));
  t.add("set_targets", S, {text_list("targets")},
        none([](const AppHandle& app, const Args& a) { cmd::set_targets(app, a.text_list("targets")); }));
  t.add("get_installation_path", S, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_installation_path(app); });
  t.add("set_installation_path", S, {text("path")},
        none([](const AppHandle& app, const Args& a) { cmd::set_installation_path(app, a.text("path")); }));
  t.add("get_tarvik_versions", A, {boolean("includeUnstable")}, [](const AppHandle& app, const Args& a) -> Json {
    return cmd::get_tarvik_versions(app, a.boolean("includeUnstable"));
  });
  t.add("get_available_targets", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_available_targets(app); });
  t.add("is_path_tarvik_directory", A, {text("path")}, [](const AppHandle& app, const Args& a) -> Json {
    return cmd::is_path_tarvik_directory(app, a.text("path"));
  });
  t.add("is_path_empty_or_nonexistent_command", A, {text("path"), optional_text_list("versions")},
        [](const AppHandle& app, const Args& a) -> Json {
          return cmd::is_path_empty_or_nonexistent_command(app, a.text("path"), a.optional_text_list("versions"));
        });
  t.add("get_tarvik_mirror_urls", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_tarvik_mirror_urls(app); });
  t.add("get_tools_mirror_urls", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_tools_mirror_urls(app); });
  t.add("get_pypi_mirror_urls", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_pypi_mirror_urls(app); });
  t.add("get_tarvik_mirror_latency_entries", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_tarvik_mirror_latency_entries(app); });
  t.add("get_tools_mirror_latency_entries", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_tools_mirror_latency_entries(app); });
  t.add("get_pypi_mirror_latency_entries", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_pypi_mirror_latency_entries(app); });
  t.add("set_tarvik_mirror", A, {text("mirror")},
        none([](const AppHandle& app, const Args& a) { cmd::set_tarvik_mirror(app, a.text("mirror")); }));
  t.add("set_tools_mirror", A, {text("mirror")},
        none([](const AppHandle& app, const Args& a) { cmd::set_tools_mirror(app, a.text("mirror")); }));
  t.add("set_pypi_mirror", A, {text("mirror")},
        none([](const AppHandle& app, const Args& a) { cmd::set_pypi_mirror(app, a.text("mirror")); }));
}

void tarvik_tools_commands(CommandTable& t) {
  namespace cmd = commands::tarvik_tools;
  t.add("get_tools_list_all_versions", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_tools_list_all_versions(app); });
  t.add("get_features_list_all_versions", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_features_list_all_versions(app); });
  t.add("get_selected_tools_per_version", S, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_selected_tools_per_version(app); });
  t.add("set_selected_tools_per_version", S, {text_list_map("toolsMap")},
        [](const AppHandle& app, const Args& a) -> Json {
          cmd::set_selected_tools_per_version(app, a.text_list_map("toolsMap"));
          return nullptr;
        });
  t.add("get_selected_features_per_version", S, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_selected_features_per_version(app); });
  t.add("set_selected_features_per_version", S, {text_list_map("featuresMap")},
        [](const AppHandle& app, const Args& a) -> Json {
          cmd::set_selected_features_per_version(app, a.text_list_map("featuresMap"));
          return nullptr;
        });
}

void prequisites_commands(CommandTable& t) {
  pending(t, "check_prequisites", S);
  pending(t, "check_prerequisites_detailed", S);
  pending(t, "install_prerequisites", S);
  pending(t, "python_sanity_check", S, {optional_text("python")});
  pending(t, "python_install", S);
}

void installation_commands(CommandTable& t) {
  namespace cmd = commands::installation;
  t.add("start_installation", A, {}, [](const AppHandle& app, const Args&) -> Json {
    cmd::start_installation(app);
    return nullptr;
  });
  t.add("start_simple_setup", A, {}, [](const AppHandle& app, const Args&) -> Json {
    cmd::start_simple_setup(app);
    return nullptr;
  });
  t.add("start_offline_installation", A, {text_list("archives"), text("installPath")},
        [](const AppHandle& app, const Args& a) -> Json {
          cmd::start_offline_installation(app, a.text_list("archives"), a.text("installPath"));
          return nullptr;
        });
  t.add("fix_installation", A, {text("id")}, [](const AppHandle& app, const Args& a) -> Json {
    cmd::fix_installation(app, a.text("id"));
    return nullptr;
  });
  t.add("is_installing", S, {}, [](const AppHandle& app, const Args&) -> Json { return cmd::is_installing(app); });
}

void version_management_commands(CommandTable& t) {
  pending(t, "get_installed_versions", S);
  pending(t, "rename_installation", S, {text("id"), text("newName")});
  pending(t, "remove_installation", S, {text("id")});
  pending(t, "purge_all_installations", S);
}

void utils_commands(CommandTable& t) {
  pending(t, "get_app_info", S);
  pending(t, "get_app_settings", S);
  pending(t, "save_app_settings", A, {boolean("firstRun"), boolean("skipWelcome"), boolean("usageStatistics")});
  pending(t, "set_locale", S, {text("locale")});
  pending(t, "get_logs_folder", S);
  pending(t, "show_in_folder", S, {text("path")});
  pending(t, "open_terminal_with_script", S, {text("scriptPath")});
  pending(t, "track_event_command", A, {text("name"), optional_json("additionalData")});
  pending(t, "fetch_json_from_url", A, {text("url")});
  pending(t, "install_drivers", A);
  pending(t, "get_system_arch", S);
  pending(t, "scan_for_archives", S);
}

void system_commands_block(CommandTable& t) {
  namespace sys = system_commands;
  t.add("get_prequisites", S, {}, [](const AppHandle&, const Args&) -> Json { return sys::get_prequisites(); });
  t.add("get_operating_system", S, {}, [](const AppHandle&, const Args&) -> Json { return sys::get_operating_system(); });
  t.add("get_system_info", S, {}, [](const AppHandle&, const Args&) -> Json { return sys::get_system_info(); });
  t.add("cpu_count", S, {}, [](const AppHandle&, const Args&) -> Json { return sys::cpu_count(); });
  t.add("check_elevated_permissions", S, {},
        [](const AppHandle&, const Args&) -> Json { return sys::check_elevated_permissions(); });
  t.add("quit_app", S, {}, [](const AppHandle& app, const Args&) -> Json {
    sys::quit_app(app);
    return nullptr;
  });
}

CommandTable build_table() {
  CommandTable t;
  settings_commands(t);
  tarvik_tools_commands(t);
  prequisites_commands(t);
  installation_commands(t);
  version_management_commands(t);
  utils_commands(t);
  system_commands_block(t);
  return t;
}

}  // namespace

const CommandTable& command_table() {
  static const CommandTable table = build_table();
  return table;
}

}  // namespace rux::gui
