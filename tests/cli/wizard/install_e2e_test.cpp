// The real rux binary installing the framework end to end against the
// loopback maker world, in a temporary HOME: every address it knows points
// at the world, the package manager is a stand-in that lists every
// prerequisite, and git, Python and pip are the real ones.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/system_dependencies.hpp"
#include "support/maker_world.hpp"
#include "support/rux_home.hpp"
#include "support/test_env.hpp"

namespace rux::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

/// Every name the prerequisites check asks the package manager about on Debian.
std::vector<std::string> debian_prerequisites(const RuxHome& home) {
  // The lookups below choose package names by distribution, so a Debian os-release in the
  // temporary home makes the list the same on whatever machine runs the test.
  write_file(home.home() / "etc/os-release", "ID=debian\n");
  ScopedEnv os_release("RUX_TEST_OS_RELEASE", (home.home() / "etc/os-release").string());
  std::vector<std::string> names = get_prequisites();
  for (const auto& n : get_general_prerequisites_based_on_package_manager()) names.push_back(n);
  for (const auto& n : get_qemu_prerequisites_based_on_package_manager()) names.push_back(n);
  return names;
}

class InstallEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.put_file("index.html", "<html>the maker's download server</html>\n");
    // Both mirror and official addresses lead to the world, so whichever one the binary prefers is
    // answered locally. The mirror code host ends in .invalid, a reserved domain that does not
    // resolve, so using it would fail and not reach a real server.
    nlohmann::json endpoints{
        {"code_host_url", "https://github.com"},  // the host the fixture's tool addresses name
        {"raw_content_url", world_.base_url()},
        {"mirror_code_host", "mirror-code-host.invalid"},
        {"download_server_url", world_.base_url()},
        {"download_server_cn_url", world_.base_url()},
        {"pypi_url", world_.url("/simple")},
        {"pypi_mirror_2_url", world_.url("/pypi/simple")},
        {"pypi_mirror_3_url", world_.url("/simple")},
        {"pypi_mirror_4_url", world_.url("/simple")},
    };
    home_.set_endpoints_json(endpoints.dump());
    home_.use_package_manager_stand_in(debian_prerequisites(home_));
    // With the system configuration off and the global one pointing at an empty file in the home,
    // the git settings of the machine cannot change how the clones behave.
    home_.set_env("GIT_CONFIG_NOSYSTEM", "1");
    home_.set_env("GIT_CONFIG_GLOBAL", (home_.home() / ".gitconfig").string());
    // Pointing pip at /dev/null makes it load no configuration file, so an index configured on the
    // machine cannot replace the world's. The next setting stops pip from looking up newer
    // releases of itself.
    home_.set_env("PIP_CONFIG_FILE", "/dev/null");
    home_.set_env("PIP_DISABLE_PIP_VERSION_CHECK", "1");
    // A proxy configured on the machine could not reach the loopback world, so every host is
    // exempted.
    home_.set_env("no_proxy", "*");
    write_file(home_.home() / ".gitconfig", "");
    fs::create_directories(home_.home() / "etc/udev/rules.d");
    fs::create_directories(work_);
  }

  /// The options every installation of these tests takes: the framework
  /// and the tools from the world.
  std::vector<std::string> install(std::vector<std::string> more = {}) const {
    // The tracking option belongs to the program and stands before the subcommand; the extra
    // options go at the end, where they belong to install.
    std::vector<std::string> args{"--do-not-track", "true", "install", "--tarvik-mirror", world_.url("/git"),
                                  "--mirror",        world_.base_url()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  fs::path base() const { return home_.home() / ".ombrix"; }

  // The initializer of work_ reads home_, so home_ must stay declared before it.
  MakerWorld world_{{.framework = true, .python_index = true}};
  RuxHome home_;
  fs::path work_ = home_.home() / "work";
};

TEST_F(InstallEndToEnd, OneVersionNonInteractivelyThenListAndRun) {
  auto r = home_.run(install(), work_, 240);
  // Everything below reads what this run left behind, so a failed installation stops the test here
  // and shows both output streams.
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const fs::path framework = base() / "v5.4/vesk-tarvik";
  EXPECT_TRUE(fs::exists(framework / "components/tarvik-common/third_party/tarvik-deep/deep.c"));
  // Porcelain output lists changed and untracked files, so an empty answer shows that the
  // installation left the checkout exactly as committed. The fsck below then checks that the
  // objects themselves are complete.
  auto status = run_process({"git", "-C", framework.string(), "status", "--porcelain"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "");
  auto fsck = run_process({"git", "-C", framework.string(), "fsck"});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;

  const fs::path tools = base() / "tools";
  EXPECT_TRUE(fs::exists(tools / "vesk-elf-gcc")) << r.out;
  EXPECT_TRUE(fs::exists(tools / "openocd-vesk"));
  EXPECT_TRUE(fs::exists(tools / "riscv32-vesk-elf-gdb")) << "every tool offered is taken by default";
  EXPECT_FALSE(fs::exists(tools / "qemu-riscv32")) << "QEMU is left out by default";
  EXPECT_TRUE(fs::exists(tools / "python/v5.4/venv/bin/python"));
  EXPECT_TRUE(fs::exists(tools / "activate_tarvik_v5.4.sh"));
  EXPECT_TRUE(fs::exists(tools / "activate_tarvik_v5.4.fish"));

  auto registry = home_.registry();
  // An assertion, because the next line takes element 0.
  ASSERT_EQ(registry.tarvik_installed.size(), 1u);
  const auto& record = registry.tarvik_installed[0];
  EXPECT_EQ(record.name, "v5.4");
  EXPECT_EQ(record.path, framework.string());
  EXPECT_EQ(record.activation_script, (tools / "activate_tarvik_v5.4.sh").string());
  EXPECT_EQ(registry.tarvik_selected_id, record.id);
  EXPECT_TRUE(fs::exists(work_ / "rux_config.toml"));

  const std::string closing = "You have successfully installed VESK-TARVIK\n";
  EXPECT_THAT(r.out, HasSubstr(closing));
  EXPECT_THAT(r.out, HasSubstr("============================================\n"
                               "to activate the environment, run the following command in your terminal:\n"
                               "       source \"" +
                               (tools / "activate_tarvik_v5.4.sh").string() +
                               "\"\n============================================\n"));
  EXPECT_THAT(r.out, HasSubstr("Configuration saved successfully to config.toml\n"));
  EXPECT_THAT(log_messages(r.out, "INFO"), Contains("Successfully installed TARVIK"));

  auto listed = home_.run({"--do-not-track", "true", "list"}, work_);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("v5.4"));
  EXPECT_THAT(listed.out, HasSubstr(framework.string()));

  // The three commands are joined with &&, so the tools line appears only if the compiler was
  // found on the PATH and the environment's Python could import the package.
  auto ran = home_.run({"--do-not-track", "true", "run",
                        "vesk-elf-gcc && python -c 'import tarvik_demo_base' && echo \"tools=$TARVIK_TOOLS_PATH\""},
                       work_, 120);
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("vesk-elf-gcc 13.2.0\n"));
  EXPECT_THAT(ran.out, HasSubstr("tools=" + tools.string() + "\n"));
}

}  // namespace
}  // namespace rux::test
