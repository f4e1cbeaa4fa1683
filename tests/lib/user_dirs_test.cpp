#include "lib/fs/user_dirs.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// The local data and configuration folders follow the XDG variables only
// when they hold an absolute path; otherwise they lie in the home folder.
TEST(UserDirs, XdgFoldersWhenAbsoluteElseBelowTheHomeFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    const char* data;    ///< the local data folder expected
    const char* config;  ///< the configuration folder expected
  };
  const Case cases[] = {
      {"unset", std::nullopt, "/home/someone/.local/share", "/home/someone/.config"},
      {"absolute", "/var/xdg", "/var/xdg", "/var/xdg"},
      {"relative", "xdg", "/home/someone/.local/share", "/home/someone/.config"},
      {"empty", "", "/home/someone/.local/share", "/home/someone/.config"},
  };
  ScopedEnv home("HOME", "/home/someone");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv data("XDG_DATA_HOME", c.xdg);
    ScopedEnv config("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(user_dirs::home(), fs::path("/home/someone"));
    EXPECT_EQ(user_dirs::local_data(), fs::path(c.data));
    EXPECT_EQ(user_dirs::config(), fs::path(c.config));
  }
}

// Nothing is cached: a changed HOME is seen at the next call.
TEST(UserDirs, ReadAfreshAtEachCall) {
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  {
    ScopedEnv home("HOME", "/first");
    EXPECT_EQ(user_dirs::local_data(), fs::path("/first/.local/share"));
  }
  ScopedEnv home("HOME", "/second");
  EXPECT_EQ(user_dirs::home(), fs::path("/second"));
  EXPECT_EQ(user_dirs::local_data(), fs::path("/second/.local/share"));
  EXPECT_EQ(user_dirs::config(), fs::path("/second/.config"));
}

}  // namespace
}  // namespace rux
