/*
 * Connects the command names the page calls with the C++ functions that do the work. Each block
 * function registers one module's commands, giving a name, a mode, the expected arguments and a
 * handler that reads those arguments and calls the command. build_table() runs the blocks over one
 * table, and command_table() keeps the result for the rest of the run. Argument names appear
 * twice, in the declaration and in the handler, and the two have to agree.
 */
#include "gui/command_table.hpp"

#include <string>

#include <fmt/format.h>

#include "gui/commands/installation.hpp"
#include "gui/commands/prequisites.hpp"
#include "gui/commands/settings.hpp"
#include "gui/commands/tarvik_tools.hpp"
#include "gui/commands/utils_commands.hpp"
#include "gui/commands/version_management.hpp"
#include "gui/system_commands.hpp"

namespace rux::gui {

namespace {

// Short forms for the mode column, which decides where a handler runs.
constexpr Mode S = Mode::Sync;
constexpr Mode A = Mode::Async;

// Each module's registrations are one block. A command that may take longer
// than a few tens of milliseconds (it runs a program, asks the network, walks
// or writes the disk) is a task (A), so the window keeps painting; the main
// thread (S) runs only what copies or changes the shared state.

void settings_commands(CommandTable& t) {
  namespace cmd = commands::settings;
  // Adapts a command without a result: it runs the body and then answers JSON null. An exception
  // from the body passes straight through, so null is answered only after a normal return. The
  // body is captured by value because the stored handler outlives this function's local variables.
  auto none = [](auto body) {
    return [body](const AppHandle& app, const Args& a) -> Json {
      body(app, a);
      return nullptr;
    };
  };
  // The declared return type Json converts the command's result on return, so commands with
  // different result types fit the same handler signature.
  t.add("get_settings", S, {}, [](const AppHandle& app, const Args&) -> Json { return cmd::get_settings(app); });
  // The declaration and the accessor must match in name and kind: text("path") in the list belongs
  // to a.text("path") in the handler.
  t.add("load_settings", S, {text("path")},
        none([](const AppHandle& app, const Args& a) { cmd::load_settings(app, a.text("path")); }));
  t.add("save_config", A, {text("path")},
        none([](const AppHandle& app, const Args& a) { cmd::save_config(app, a.text("path")); }));
  t.add("reset_settings_to_default", S, {},
        none([](const AppHandle& app, const Args&) { cmd::reset_settings_to_default(app); }));
  // Sync, because this is a change to the shared state; the same goes for the targets and the
  // installation path below.
  t.add("set_versions", S, {text_list("versions")},
        none([](const AppHandle& app, const Args& a) { cmd::set_versions(app, a.text_list("versions")); }));
  t.add("set_targets", S, {text_list("targets")},
        none([](const AppHandle& app, const Args& a) { cmd::set_targets(app, a.text_list("targets")); }));
  t.add("get_installation_path", S, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_installation_path(app); });
  t.add("set_installation_path", S, {text("path")},
        none([](const AppHandle& app, const Args& a) { cmd::set_installation_path(app, a.text("path")); }));
  // Command names use underscores while argument names use camel case. Both are what the page
  // sends, so a rename here needs the same rename there.
  t.add("get_tarvik_versions", A, {boolean("includeUnstable")}, [](const AppHandle& app, const Args& a) -> Json {
    return cmd::get_tarvik_versions(app, a.boolean("includeUnstable"));
  });
  t.add("get_available_targets", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_available_targets(app); });
  t.add("is_path_tarvik_directory", A, {text("path")}, [](const AppHandle& app, const Args& a) -> Json {
    return cmd::is_path_tarvik_directory(app, a.text("path"));
  });
  // The path is required but the versions may be left out. That argument is declared and read with
  // the optional kind, so the command itself decides what a missing list means.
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
  // The cmd:: prefix matters: the shared state has a function of the same name that only copies
  // the cached list, while this handler calls the command from the settings module.
  t.add("get_tarvik_mirror_latency_entries", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_tarvik_mirror_latency_entries(app); });
  t.add("get_tools_mirror_latency_entries", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_tools_mirror_latency_entries(app); });
  t.add("get_pypi_mirror_latency_entries", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_pypi_mirror_latency_entries(app); });
  // The mirror setters are tasks, unlike the setters for versions, targets and path above. Calls
  // sent shortly after one another may therefore overlap, and the order in which they finish
  // should not be relied on.
  t.add("set_tarvik_mirror", A, {text("mirror")},
        none([](const AppHandle& app, const Args& a) { cmd::set_tarvik_mirror(app, a.text("mirror")); }));
  t.add("set_tools_mirror", A, {text("mirror")},
        none([](const AppHandle& app, const Args& a) { cmd::set_tools_mirror(app, a.text("mirror")); }));
  t.add("set_pypi_mirror", A, {text("mirror")},
        none([](const AppHandle& app, const Args& a) { cmd::set_pypi_mirror(app, a.text("mirror")); }));
}

// Handlers here return nullptr themselves where there is no result, because the adapter none() is
// local to settings_commands().
void tarvik_tools_commands(CommandTable& t) {
  namespace cmd = commands::tarvik_tools;
  t.add("get_tools_list_all_versions", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_tools_list_all_versions(app); });
  t.add("get_features_list_all_versions", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_features_list_all_versions(app); });
  t.add("get_selected_tools_per_version", S, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_selected_tools_per_version(app); });
  // The argument is a map of text lists and goes to the command whole, in a single call. The pair
  // for the features below works the same way with its own argument name.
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
  namespace cmd = commands::prequisites;
  t.add("check_prequisites", A, {}, [](const AppHandle& app, const Args&) -> Json { return cmd::check_prequisites(app); });
  t.add("check_prerequisites_detailed", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::check_prerequisites_detailed(app); });
  t.add("install_prerequisites", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::install_prerequisites(app); });
  // The interpreter may be left out, in which case the command receives an empty optional and not
  // an empty text.
  t.add("python_sanity_check", A, {optional_text("python")}, [](const AppHandle& app, const Args& a) -> Json {
    // This result goes through to_json() explicitly, whereas the neighbouring handlers rely on the
    // conversion that the return type performs.
    return cmd::to_json(cmd::python_sanity_check(app, a.optional_text("python")));
  });
  t.add("python_install", A, {}, [](const AppHandle& app, const Args&) -> Json { return cmd::python_install(app); });
}

void installation_commands(CommandTable& t) {
  namespace cmd = commands::installation;
  // The null answer carries no outcome; it says only that the command returned without throwing.
  // The other commands in this block that answer null behave alike.
  t.add("start_installation", A, {}, [](const AppHandle& app, const Args&) -> Json {
    cmd::start_installation(app);
    return nullptr;
  });
  t.add("start_simple_setup", A, {}, [](const AppHandle& app, const Args&) -> Json {
    cmd::start_simple_setup(app);
    return nullptr;
  });
  // Arguments are looked up by name, so their order in the declaration does not affect the
  // handler. The order in the C++ call does, since it has to follow the command's parameters.
  t.add("start_offline_installation", A, {text_list("archives"), text("installPath")},
        [](const AppHandle& app, const Args& a) -> Json {
          cmd::start_offline_installation(app, a.text_list("archives"), a.text("installPath"));
          return nullptr;
        });
  t.add("fix_installation", A, {text("id")}, [](const AppHandle& app, const Args& a) -> Json {
    cmd::fix_installation(app, a.text("id"));
    return nullptr;
  });
  // Runs on the main thread, so the page can ask this without needing a free worker while an
  // installation task is busy.
  t.add("is_installing", S, {}, [](const AppHandle& app, const Args&) -> Json { return cmd::is_installing(app); });
}

void version_management_commands(CommandTable& t) {
  namespace cmd = commands::version_management;
  // The handle stays unnamed where the command does not take it, but it has to remain in the
  // parameter list because the handlers share one signature.
  t.add("get_installed_versions", A, {},
        [](const AppHandle&, const Args&) -> Json { return cmd::get_installed_versions_command(); });
  // Both arguments are texts, so exchanging them in the call would still compile; keep the id
  // first and the new name second.
  t.add("rename_installation", A, {text("id"), text("newName")}, [](const AppHandle&, const Args& a) -> Json {
    return cmd::rename_installation(a.text("id"), a.text("newName"));
  });
  // Unlike the rename above, removal is given the handle, as is the purge below, and the command's
  // own result becomes the answer.
  t.add("remove_installation", A, {text("id")},
        [](const AppHandle& app, const Args& a) -> Json { return cmd::remove_installation(app, a.text("id")); });
  t.add("purge_all_installations", A, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::purge_all_installations(app); });
}

void utils_commands(CommandTable& t) {
  namespace cmd = commands::utils_commands;
  t.add("get_app_info", S, {}, [](const AppHandle&, const Args&) -> Json { return cmd::get_app_info(); });
  t.add("get_app_settings", S, {},
        [](const AppHandle& app, const Args&) -> Json { return cmd::get_app_settings(app); });
  // The three flags are all required, since none is declared with an optional kind. A page that
  // wants to change one of them has to send the other two as well.
  t.add("save_app_settings", A, {boolean("firstRun"), boolean("skipWelcome"), boolean("usageStatistics")},
        [](const AppHandle& app, const Args& a) -> Json {
          // Three booleans in a row: the compiler cannot notice two of them being exchanged, so
          // compare the order with the command's parameters when editing this call.
          cmd::save_app_settings(app, a.boolean("firstRun"), a.boolean("skipWelcome"), a.boolean("usageStatistics"));
          return nullptr;
        });
  // The locale goes to the command without the handle, so this handler gives it no access to the
  // shared state.
  t.add("set_locale", S, {text("locale")}, [](const AppHandle&, const Args& a) -> Json {
    cmd::set_locale(a.text("locale"));
    return nullptr;
  });
  t.add("get_logs_folder", S, {}, [](const AppHandle& app, const Args&) -> Json { return cmd::get_logs_folder(app); });
  t.add("show_in_folder", A, {text("path")}, [](const AppHandle&, const Args& a) -> Json {
    cmd::show_in_folder(a.text("path"));
    return nullptr;
  });
  t.add("open_terminal_with_script", A, {text("scriptPath")}, [](const AppHandle&, const Args& a) -> Json {
    return cmd::open_terminal_with_script(a.text("scriptPath"));
  });
  // The additional data may be left out, and it is passed on as JSON instead of being read as a
  // text or a list. The command thus receives its structure unchanged by this table.
  t.add("track_event_command", A, {text("name"), optional_json("additionalData")},
        [](const AppHandle& app, const Args& a) -> Json {
          cmd::track_event_command(app, a.text("name"), a.optional_json("additionalData"));
          return nullptr;
        });
  t.add("fetch_json_from_url", A, {text("url")},
        [](const AppHandle&, const Args& a) -> Json { return cmd::fetch_json_from_url(a.text("url")); });
  t.add("install_drivers", A, {}, [](const AppHandle&, const Args&) -> Json { cmd::install_drivers(); });
  t.add("get_system_arch", S, {}, [](const AppHandle&, const Args&) -> Json { return cmd::get_system_arch(); });
  t.add("scan_for_archives", A, {}, [](const AppHandle&, const Args&) -> Json { return cmd::scan_for_archives(); });
}

// The suffix keeps this function's name apart from the namespace system_commands, which lies in
// the same enclosing namespace and is aliased on the next line.
void system_commands_block(CommandTable& t) {
  namespace sys = system_commands;
  // The only task in this block; the remaining entries run on the main thread and so have to
  // answer quickly.
  t.add("get_prequisites", A, {}, [](const AppHandle&, const Args&) -> Json { return sys::get_prequisites(); });
  t.add("get_operating_system", S, {}, [](const AppHandle&, const Args&) -> Json { return sys::get_operating_system(); });
  t.add("get_system_info", S, {}, [](const AppHandle&, const Args&) -> Json { return sys::get_system_info(); });
  t.add("cpu_count", S, {}, [](const AppHandle&, const Args&) -> Json { return sys::cpu_count(); });
  t.add("check_elevated_permissions", S, {},
        [](const AppHandle&, const Args&) -> Json { return sys::check_elevated_permissions(); });
  // The handle is needed here because ending the event loop goes through it. The null serves the
  // handler's return type, and the page should not wait for an answer to this command.
  t.add("quit_app", S, {}, [](const AppHandle& app, const Args&) -> Json {
    sys::quit_app(app);
    return nullptr;
  });
}

// A new block takes effect only once it is called here. The blocks add entries and read none back,
// so they do not depend on one another's order, but they share one set of names: a new command's
// name must differ from those in every block.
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
  // The language guarantees that one thread builds the table while others arriving at the same
  // moment wait for it. If building throws, the next call starts again. Callers get a const
  // reference, so commands are added in the blocks above and not through this function.
  static const CommandTable table = build_table();
  return table;
}

}  // namespace rux::gui
