#include "gui/host/acl.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "gui/app_context.hpp"
#include "gui/host/facility.hpp"

namespace {

TEST(PermissionList, GrantsTheFacilityCommandsOfTheWindowMain) {
  auto permissions = rux::gui::app_permissions();
  EXPECT_EQ(permissions.allowed.size(), 97u);
  EXPECT_TRUE(permissions.denied.empty());
  std::map<std::string, int> per_facility;
  for (const auto& [key, grants] : permissions.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    ++per_facility[key.substr(7, bar - 7)];
    ASSERT_EQ(grants.size(), key == "plugin:opener|open_url" ? 2u : 1u) << key;
    for (const auto& grant : grants) {
      EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(grant.local_only) << key;
    }
  }
  EXPECT_EQ(per_facility, (std::map<std::string, int>{{"app", 7},
                                                      {"dialog", 5},
                                                      {"event", 4},
                                                      {"image", 5},
                                                      {"menu", 22},
                                                      {"opener", 3},
                                                      {"path", 8},
                                                      {"resources", 1},
                                                      {"shell", 1},
                                                      {"tray", 11},
                                                      {"webview", 4},
                                                      {"window", 26}}));
  EXPECT_EQ(permissions.url_scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(PermissionList, DecidesByCommandWindowAndOrigin) {
  auto permissions = rux::gui::app_permissions();
  struct Case {
    const char* key;
    const char* window;
    bool own_page;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|save", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:shell|open", "main", true, true},
      {"plugin:path|join", "main", true, true},
      {"plugin:window|title", "main", true, true},
      {"plugin:dialog|open", "main", false, false},
      {"plugin:opener|open_url", "main", false, false},
      {"plugin:dialog|open", "settings", true, false},
      {"plugin:store|get", "main", true, false},
      {"plugin:store|set", "main", true, false},
      {"plugin:store|load", "main", true, false},
      {"plugin:fs|read_file", "main", true, false},
      {"plugin:dialog|", "main", true, false},
      {"plugin:dialog|open ", "main", true, false},
      {"get_settings", "main", true, false},  // the application's own commands never pass through the list
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webhost::command_allowed(permissions, c.key, c.window, c.own_page), c.allowed)
        << c.key << " from " << c.window << (c.own_page ? " (own page)" : " (other page)");
  }
  permissions.denied.insert("plugin:dialog|open");
  EXPECT_FALSE(webhost::command_allowed(permissions, "plugin:dialog|open", "main", true));
}

TEST(OpenerScope, OnlyWebMailAndTelephoneAddressesLeaveTheWindow) {
  auto context = rux::gui::make_app_context();
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/docs", true},
      {"http://example.org", true},
      {"mailto:someone@example.org?subject=x", true},
      {"tel:+3612345678", true},
      {"https://github.com/o/r/issues/new?title=a&body=b%20c", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"rux://localhost/index.html", false},
      {"ftp://example.org", false},
      {"/usr/bin/xterm", false},
      {"--help", false},
      {"HTTPS://example.org", false},
      {"https:example.org", false},
      {" https://example.org", false},
      {"", false},
      {"https://example.org/\nfile:///etc/passwd", false},
      {"https://example.org/\x7f", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(webhost::may_open_externally(context, url), allowed) << url;
}

TEST(OwnPage, OnlyTheApplicationSchemeOnLocalhost) {
  const std::pair<const char*, bool> cases[] = {
      {"rux://localhost/index.html", true},
      {"rux://localhost/", true},
      {"rux://localhost/#/wizard", true},
      {"rux://localhost", false},
      {"rux://localhost.example.org/", false},
      {"rux://localhost@example.org/", false},
      {"rux://other/index.html", false},
      {"http://localhost/index.html", false},
      {"about:blank", false},
      {"ruxx://localhost/", false},
      {"", false},
  };
  for (const auto& [uri, own] : cases) EXPECT_EQ(webhost::is_own_page(uri, "rux"), own) << uri;
  EXPECT_FALSE(webhost::is_own_page("://localhost/", ""));
}

TEST(GlobMatch, StarMatchesAnyTextAndNothingElseIsSpecial) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"https://*", "https://", true},     {"https://*", "https://a/b", true}, {"https://*", "http://a", false},
      {"*", "", true},                     {"main", "main", true},             {"main", "main2", false},
      {"a*b*c", "aXXbYYc", true},          {"a*b*c", "aXXbYY", false},         {"*.js", "x.json", false},
      {"a?c", "abc", false},               {"a?c", "a?c", true},               {"**", "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(webhost::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(AppContext, DescribesTheOneWindowAndTheIdentity) {
  auto context = rux::gui::make_app_context();
  EXPECT_EQ(context.name, "rux");
  EXPECT_EQ(context.version, "0.11.1");
  EXPECT_FALSE(context.identifier.empty());
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& window = context.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(window.title, "VESK-TARVIK Installation Manager(RUX)");
  EXPECT_EQ(window.width, 1200);
  EXPECT_EQ(window.height, 1000);
  EXPECT_TRUE(window.resizable && window.decorations && window.visible && window.focus);
  EXPECT_FALSE(window.maximized || window.fullscreen);
  EXPECT_EQ(context.icon.rgba.size(), 4096u);
}

}  // namespace
