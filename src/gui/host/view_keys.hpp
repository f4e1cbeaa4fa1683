#pragma once
// What the web view keeps from a browser's built-in handling: the page is an
// application, so nothing reloads it or moves it through its history behind
// the application's back (a reload would drop a running installation's
// screen and its navigation lock).

#include <cstdint>

namespace webhost {

/// Whether the key (a GDK key value with its modifier mask) asks a browser
/// to reload or to go back or forward: F5 (with any modifier), Ctrl+R,
/// Ctrl+Shift+R, Alt+Left, Alt+Right and the keyboard's own reload, back and
/// forward keys. The view swallows them.
bool is_navigation_shortcut(std::uint32_t keyval, std::uint32_t modifiers);

/// Whether an entry of the view's context menu (its WebKit stock action) is
/// kept: everything but reload, stop, back and forward.
bool keeps_context_menu_action(int stock_action);

}  // namespace webhost
