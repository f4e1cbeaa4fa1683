/*
 * Builds the fixed description that the window host starts from: identity, one window, icon,
 * front-end files and permissions. app_permissions() flattens a table of facilities into one key
 * per command and attaches a grant to each. make_app_context() then puts those permissions into
 * the context beside the other values. The label "main" ties the two together, since the grants
 * name it and the window carries it, so it has to change in both places at once.
 */
#include "gui/app_context.hpp"

#include <string_view>
#include <vector>

#include "gui/frontend_files.hpp"
#include "rux/build_config.hpp"

#ifndef RUX_APP_IDENTIFIER
// Used only when the build does not define the identifier itself, for example on the compiler's
// command line.
#define RUX_APP_IDENTIFIER "dev.ombrix.rux"
#endif

namespace rux::gui {
namespace {

// Both members hold views, so the text must outlive the table. The string literals used below last
// for the whole run.
struct FacilityCommands {
  std::string_view facility;
  std::vector<std::string_view> commands;
};

// Everything the window "main" is granted; of these the page uses
// app|version, dialog|open, dialog|save, event|listen, event|unlisten,
// opener|open_url, shell|open and path|join. The host answers the others
// "Command {} not found". The key-value store is not granted: the page
// reaches the settings store only through the application's commands.
const std::vector<FacilityCommands>& granted_commands() {
  // Built on the first call and kept, so the returned reference stays valid for later callers.
  static const std::vector<FacilityCommands> table = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "host_version", "version"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
        "title"}},
  };
  return table;
}

}  // namespace

webhost::PermissionList app_permissions() {
  webhost::PermissionList permissions;
  // This label must equal window.label in make_app_context(), or the grants would name a window
  // that does not exist.
  const webhost::Grant main_window_only{{"main"}, /*local_only=*/true};
  for (const auto& [facility, commands] : granted_commands()) {
    for (auto command : commands) {
      // Facility "path" with command "join" gives the key "plugin:path|join". The grant is
      // appended to the key's list, so a command named twice in the table would hold two grants.
      std::string key = "plugin:" + std::string(facility) + "|" + std::string(command);
      permissions.allowed[key].push_back(main_window_only);
    }
  }
  // The opener's URL command carries two identical grants.
  permissions.allowed["plugin:opener|open_url"].push_back(main_window_only);
  // An address that starts with none of these four prefixes, such as one with the scheme file:, is
  // outside the scope.
  permissions.url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return permissions;
}

webhost::AppContext make_app_context() {
  webhost::AppContext context;
  context.name = "rux";
  context.version = build_config::version;
  context.identifier = RUX_APP_IDENTIFIER;
  context.scheme = "rux";
  context.bridge_name = "__RUX_IPC__";
  webhost::WindowConfig window;
  window.label = "main";
  window.page = "index.html";
  window.title = "VESK-TARVIK Installation Manager(RUX)";
  window.width = 1200;
  window.height = 1000;
  // The list receives a copy, so the window's fields have to be filled in before this line.
  context.windows.push_back(window);
  context.icon = window_icon();
  context.assets = frontend_files();
  context.permissions = app_permissions();
  return context;
}

}  // namespace rux::gui
