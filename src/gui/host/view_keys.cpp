/*
 * Sorts key presses and context menu entries by whether they would reload the page or move it
 * through its history, using fixed lists of GDK and WebKit constants.
 */
#include "gui/host/view_keys.hpp"

#include <gdk/gdk.h>
#include <webkit2/webkit2.h>

namespace webhost {

bool is_navigation_shortcut(std::uint32_t keyval, std::uint32_t modifiers) {
  const bool ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
  const bool alt = (modifiers & GDK_MOD1_MASK) != 0;
  switch (keyval) {
    case GDK_KEY_F5:
    case GDK_KEY_Refresh:
    case GDK_KEY_Reload:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
      return true;
    // Shift or Caps Lock changes the key value to the upper-case one, so both are listed.
    case GDK_KEY_r:
    case GDK_KEY_R:
      return ctrl;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
      // Ctrl rules the match out: Alt+Left gives true, Ctrl+Alt+Left false.
      return alt && !ctrl;
    default:
      return false;
  }
}

bool keeps_context_menu_action(int stock_action) {
  switch (stock_action) {
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      return false;
    default:
      return true;
  }
}

}  // namespace webhost
