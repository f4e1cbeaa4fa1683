#pragma once
// The application context of the graphical mode: what the window host runs
// (identity, the window, its icon, the embedded front end and the facility
// commands the page may call). Every value is fixed when rux is built.

#include "gui/host/host.hpp"

namespace rux::gui {

/// The context handed to the host; built once per graphical start.
webhost::AppContext make_app_context();

/// The facility commands the page may call from the window "main", each
/// granted to the application's own page only, and the addresses the opener
/// may open.
webhost::PermissionList app_permissions();

}  // namespace rux::gui
