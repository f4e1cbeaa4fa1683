// The browser keys and menu entries the application's web view does without.

#include "gui/host/view_keys.hpp"

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

namespace webhost {
namespace {

TEST(ViewKeys, ReloadAndHistoryKeysAreSwallowedTypingIsNot) {
  struct Case {
    guint keyval;
    guint modifiers;
    bool swallowed;
  };
  const Case cases[] = {
      {GDK_KEY_F5, 0, true},
      {GDK_KEY_F5, GDK_CONTROL_MASK, true},
      {GDK_KEY_r, GDK_CONTROL_MASK, true},
      {GDK_KEY_R, GDK_CONTROL_MASK | GDK_SHIFT_MASK, true},
      {GDK_KEY_Reload, 0, true},
      {GDK_KEY_Left, GDK_MOD1_MASK, true},
      {GDK_KEY_Right, GDK_MOD1_MASK, true},
      {GDK_KEY_Back, 0, true},
      // What a user types into a field stays the page's.
      {GDK_KEY_r, 0, false},
      {GDK_KEY_R, GDK_SHIFT_MASK, false},
      {GDK_KEY_Left, 0, false},
      {GDK_KEY_Left, GDK_CONTROL_MASK, false},
      {GDK_KEY_c, GDK_CONTROL_MASK, false},
      {GDK_KEY_v, GDK_CONTROL_MASK, false},
      {GDK_KEY_F4, 0, false},
      {GDK_KEY_Escape, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_navigation_shortcut(c.keyval, c.modifiers), c.swallowed)
        << gdk_keyval_name(c.keyval) << " with modifiers " << c.modifiers;
  }
}

TEST(ViewKeys, TheContextMenuKeepsEditingButNotReloadOrHistory) {
  for (int gone : {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
                   WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD}) {
    EXPECT_FALSE(keeps_context_menu_action(gone)) << gone;
  }
  for (int kept : {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                   WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_DELETE,
                   WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS}) {
    EXPECT_TRUE(keeps_context_menu_action(kept)) << kept;
  }
}

}  // namespace
}  // namespace webhost
