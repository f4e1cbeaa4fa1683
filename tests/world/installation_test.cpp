// A complete installation of one framework version through the core library
// alone, against the loopback maker world, then `rux run` using a tool and a
// Python package of that installation.

#include <gtest/gtest.h>

#include "lib/environment/activation.hpp"
#include "lib/base/channel.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/environment/post_install.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/settings/settings.hpp"
#include "lib/framework/tarvik_clone.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "lib/framework/version_paths.hpp"
#include "lib/framework/tarvik_tools.hpp"
#include "lib/tools/tool_install.hpp"
#include "support/maker_world.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(Installation, OneVersionFromCloneToRunningItsToolsAndPackages) {
  test::HermeticHome home;
  test::MakerWorld world({.framework = true, .python_index = true});
  const fs::path bin = home / "bin";
  // The component manager of the sync: records where it ran and in which environment.
  test::write_executable(bin / "quillet",
                         "#!/bin/sh\n{ pwd; echo \"$*\"; echo \"venv=$VIRTUAL_ENV\"; } > \"$HOME/quillet-ran\"\n");
  fs::create_directories(home / "etc/udev/rules.d");
  test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  test::ScopedEnv pip_config("PIP_CONFIG_FILE", "/dev/null");
  test::ScopedEnv pip_check("PIP_DISABLE_PIP_VERSION_CHECK", "1");
  test::ScopedEnv no_proxy("no_proxy", "*");
  const Endpoints saved = endpoints();
  Endpoints world_endpoints = saved;
  world_endpoints.code_host_url = "https://github.com";  // the host the fixture's tool addresses name
  world_endpoints.download_server_url = world.base_url();
  set_endpoints_for_testing(world_endpoints);

  Settings settings = Settings::defaults();
  settings.tarvik_versions = std::vector<std::string>{"v5.4"};
  const VersionPaths paths = get_version_paths(settings, "v5.4");

  // 1. The framework with its submodules.
  auto [tx, rx] = make_channel<git::ProgressMessage>();
  get_vesk_tarvik(paths.tarvik_folder.string(), std::nullopt, "v5.4", world.url("/git"), true, std::move(tx));
  EXPECT_TRUE(fs::exists(paths.tarvik_folder / "components/tarvik-common/third_party/tarvik-deep/deep.c"));
  auto status = test::run_process({"git", "-C", paths.tarvik_folder.string(), "status", "--porcelain"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "");

  // 2. The tools of the chip: downloaded from the tools mirror, checked and
  // unpacked into the folders the front ends prepare.
  fs::create_directories(paths.tool_download_folder);
  fs::create_directories(paths.tool_install_folder);
  auto tools = tarvik_tools::read_and_parse_tools_file((paths.tarvik_folder / "tools/tools.json").string());
  std::mutex mutex;
  std::vector<std::string> verified;
  auto list = setup_tools(tools, {"vt32"}, paths.tool_download_folder, paths.tool_install_folder, world.base_url(),
                          [&](DownloadProgress p) {
                            std::lock_guard lock(mutex);
                            if (p.kind == DownloadProgress::Kind::Verified) verified.push_back(p.url);
                          });
  EXPECT_GE(verified.size(), 3u);
  for (const auto& url : verified) EXPECT_EQ(url.rfind(world.base_url(), 0), 0u) << url;
  std::vector<std::string> exports =
      get_tools_export_paths_from_list(tools, list, paths.tool_install_folder.string());
  ASSERT_FALSE(exports.empty());

  // 3. The Python environment with the core requirements and the docs feature.
  install_python_env(paths, "v5.4", paths.tool_install_folder, {"docs"}, std::nullopt, world.url("/simple/"), true);

  // 4. Activation scripts, udev rules and the component sync; 5. the registry record.
  single_version_post_install(*paths.activation_script_folder, paths.tarvik_folder.string(), paths.actual_version,
                              paths.tool_install_folder.string(), exports, paths.python_venv_folder.string(),
                              std::nullopt, paths.python_executable.string());
  save_vesk_ide_json(settings);
  set_endpoints_for_testing(saved);

  EXPECT_TRUE(fs::exists(paths.activation_script));
  EXPECT_TRUE(fs::exists(fs::path(*paths.activation_script_folder) / "activate_tarvik_v5.4.fish"));
  EXPECT_FALSE(read_file(home / "etc/udev/rules.d/60-openocd.rules").empty());
  EXPECT_EQ(read_file(home / "quillet-ran"),
            paths.tarvik_folder.string() + "\nregistry sync --resolution=latest --recursive " +
                paths.tool_install_folder.string() + "\nvenv=" + paths.python_venv_folder.string() + "\n");
  auto registry = TarvikConfig::from_file(home / ".ombrix/tools/rux_tarvik.json");
  ASSERT_EQ(registry.tarvik_installed.size(), 1u);
  const auto& record = registry.tarvik_installed[0];
  EXPECT_EQ(record.name, "v5.4");
  EXPECT_EQ(record.path, paths.tarvik_folder.string());
  EXPECT_EQ(record.activation_script, paths.activation_script.string());
  EXPECT_EQ(registry.tarvik_selected_id, record.id);

  // `rux run` in a fresh process: a tool of the installation and a package of its environment.
  auto ran = test::run_process({"setsid", "-w", RUX_BINARY_PATH, "--do-not-track", "true", "run",
                                "vesk-elf-gcc && tarvik-demo && python -c 'import tarvik_demo_base as b; "
                                "print(b.__file__)' && echo \"tools=$TARVIK_TOOLS_PATH\"",
                                "v5.4"},
                               {}, home.home(), {}, 120);
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("vesk-elf-gcc 13.2.0\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("tarvik demo base / tool 1.2.0\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find(paths.python_venv_folder.string() + "/lib/"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("tools=" + paths.tool_install_folder.string() + "\n"), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace rux
