// The installation wizard from its first step to its last in the real
// `rux gui` window under the virtual display of xvfb-run, against rux's real
// command table, with a temporary HOME, a machine of stand-in programs and the
// loopback maker world serving the releases list, the raw repository files,
// the framework over smart HTTP, the tool archives and the package index, and
// answering the mirror measurements. A script the test build injects into the
// page drives the wizard; after each step the test checks what the page shows
// and what the commands wrote, and saves a screenshot
// (rux_gui_wizard_<step>.png in the working folder). The wizard ends with two
// installed versions that `rux list` shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/host/kv_store.hpp"
#include "lib/settings/settings.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "support/maker_world.hpp"
#include "support/test_env.hpp"
// Last: it brings Xlib.
#include "gui/window_harness.hpp"

namespace {

using namespace rux::test::window;
using rux::Settings;
using rux::TarvikConfig;
using rux::test::HermeticHome;
using rux::test::read_file;
using rux::test::run_process;
using rux::test::ScopedEnv;
using rux::test::write_file;

// Walks the installation wizard's first steps as a user would, against rux's
// real commands, reporting each step and waiting for the test's go-ahead.
// After each saving step it also writes the settings with save_config into
// HOME.
constexpr const char* kWizardJourney = R"js(
  const HOME = 'HOME_DIR';
  const atStep = (n, id) => until(`step ${n}`, () =>
    text('wizard-step-indicator') === `Step ${n}` && q(id) &&
    document.querySelectorAll('.wizard-content > *').length === 1 &&
    !document.querySelector('.wizard-content [class*="slide-"]'));
  const saveSettings = (step) => ipc().invoke('save_config', { path: `${HOME}/settings-after-${step}.toml` });

  async function journey() {
    await until('the welcome cards', () => q('new-installation-card') && !q('status-check'));
    await report('welcome', { subtitle: text('welcome-subtitle') });
    await goAhead('welcome');
    click('dont-show-again-checkbox');
    await until('the ticked box', () => q('dont-show-again-checkbox').classList.contains('n-checkbox--checked'));
    click('new-installation-card');
    await until('the installation options', () => q('custom-mode-card') && !q('loading-container'));
    click('custom-mode-card');

    await atStep(1, 'wizard-prerequisites');
    await until('the missing packages', () => q('prerequisites-missing'));
    await report(1, {
      hint: text('prerequisites-hint'),
      progress: text('prerequisites-progress'),
      git: text('prerequisite-git'),
      libusb: text('prerequisite-libusb-1.0-0'),
    });
    await goAhead(1);
    click('prerequisites-check');

    await atStep(2, 'wizard-python');
    await until('the failed check', () => document.querySelector('.check-results-row--failed'));
    await report(2, {
      rows: all('.check-results-row').length,
      failed: all('.check-results-row--failed').map((row) => row.textContent.trim()),
    });
    await goAhead(2);
    click('python-recheck');

    await atStep(3, 'wizard-targets');
    await until('the targets', () => all('.target-chip').length > 0);
    click('target-vt32s3');
    click('target-vt32c6');
    await until('the chosen targets', () => all('.target-chip.selected').length === 2);
    await report(3, {
      targets: all('.target-chip .target-name').map((e) => e.textContent.trim()),
      chosen: all('.target-chip.selected .target-name').map((e) => e.textContent.trim()),
    });
    await goAhead(3);
    click('targets-continue');

    await atStep(4, 'wizard-versions');
    await saveSettings(3);
    await until('the versions', () => q('version-v5.4'));
    click('version-v5.4');
    click('version-v5.3');
    await until('the chosen versions', () => q('chosen-version-v5.4') && q('chosen-version-v5.3'));
    await report(4, {
      sections: all('.version-section').map((section) => ({
        group: section.dataset.id,
        versions: [...section.querySelectorAll('[data-id^="version-"]')].map((e) => e.dataset.id),
      })),
      chosen: all('[data-id^="chosen-version-"]').map((e) => e.dataset.id),
    });
    await goAhead(4);
    click('versions-continue');

    await atStep(5, 'wizard-mirrors');
    await saveSettings(4);
    const kinds = ['tarvik', 'tools', 'pypi'];
    const options = (kind) => all(`[data-id="mirrors-${kind}"] .mirror-option`);
    await until('the measured mirrors', () => kinds.every((kind) =>
      options(kind).length > 0 && options(kind).every((o) => o.querySelector('.mirror-ping')) &&
      options(kind).some((o) => o.classList.contains('selected'))));
    await until('the continue button', () => !q('mirrors-continue').disabled);
    await report(5, Object.fromEntries(kinds.map((kind) => [kind, {
      options: options(kind).map((o) => o.querySelector('.mirror-url').textContent.trim()),
      pings: options(kind).map((o) => o.querySelector('.mirror-ping').textContent.trim()),
      selected: options(kind).filter((o) => o.classList.contains('selected'))
        .map((o) => o.querySelector('.mirror-url').textContent.trim()),
    }])));
    await goAhead(5);
    click('mirrors-continue');

    await atStep(6, 'wizard-features');
    await saveSettings(5);
    await until('the features', () => q('features-continue') && !q('features-continue').disabled);
    await report(6, { indicator: text('wizard-step-indicator'), summary: text('features-summary') });
    await goAhead(6);
    click('features-continue');

    await atStep(7, 'wizard-tools');
    await until('the tools', () => q('tools-continue') && !q('tools-continue').disabled);
    await report(7, { summary: text('tools-summary') });
    await goAhead(7);
    click('tools-continue');

    await atStep(8, 'wizard-path');
    await until('the checked folder', () => q('path-message')?.classList.contains('valid') &&
      !q('path-continue').disabled);
    await report(8, { message: text('path-message'), path: q('path-input').querySelector('input').value });
    await goAhead(8);
    click('path-continue');

    await atStep(9, 'installation-progress');
    await until('the start button', () => q('start-installation-button'));
    const running = firstSeen(() => q('running-state') && q('plan-version-1')
      ? all('[data-id^="plan-version-"]').map((e) => e.textContent.trim()) : null);
    click('start-installation-button');
    const ended = () => q('complete-button') || q('error-panel');
    await until('the plan', () => ended() || running.value);
    await report('9-running', { running: running.value !== null, plan: running.value ?? [] });
    await until('the end of the installation', ended, 600000);
    await report(9, { finished: !!q('complete-button'), error: text('error-panel'), versions: text('summary-versions') });
    await goAhead(9);
    click('complete-button');

    await atStep(10, 'wizard-complete');
    await report(10, { indicator: text('wizard-step-indicator') });
  }
)js";

class RuxGuiWizard : public RuxGuiWindow {
 protected:
  void use_wizard_script(const std::string& world_url) {
    std::string journey = kWizardJourney;
    journey.replace(journey.find("HOME_DIR"), 8, home_.home().string());
    use_page_script("wizard.js", page_script(world_url, journey));
  }
};

// A Debian machine of stand-ins in front of PATH: the base tools (where the
// machine lacks them), a package list without libusb until the file
// $HOME/libusb-installed exists, and a Python without a venv module that
// becomes the machine's own Python once $HOME/venv-fixed exists. Nothing is
// ever installed.
void write_wizard_machine(const HermeticHome& home) {
  write_file(home / "etc/os-release", "ID=debian\n");
  for (const char* tool : {"git", "wget", "flex", "bison", "gperf", "ccache", "dfu-util", "cmake"}) {
    if (run_process({"sh", "-c", std::string("command -v ") + tool}, {}, std::nullopt, {}, 10).status != 0) {
      rux::test::write_executable(home / "bin" / tool, "#!/bin/sh\nexit 0\n");
    }
  }
  rux::test::write_executable(home / "bin/apt",
                              "#!/bin/sh\n"
                              "case \"$1\" in\n"
                              "  --version) echo 'apt 2.6.1 (stand-in)' ;;\n"
                              "  list) printf '%s/stable,now 1.0 amd64 [installed]\\n' libffi-dev libssl-dev\n"
                              "        if [ -e \"$HOME/libusb-installed\" ]; then\n"
                              "          printf '%s/stable,now 1.0 amd64 [installed]\\n' libusb-1.0-0\n"
                              "        fi ;;\n"
                              "  *) echo 'the stand-in installs nothing' >&2; exit 100 ;;\n"
                              "esac\n");
  // The package database says the same.
  rux::test::write_executable(home / "bin/dpkg-query",
                              "#!/bin/sh\n"
                              "printf 'installed %s\\n' libffi-dev libssl-dev\n"
                              "if [ -e \"$HOME/libusb-installed\" ]; then printf 'installed libusb-1.0-0:amd64\\n'; fi\n");
  // The machine's own ninja must not count as the installed tool.
  rux::test::write_executable(home / "bin/ninja", "#!/bin/sh\nexit 1\n");
  rux::test::write_executable(home / "bin/python3",
                              "#!/bin/sh\n"
                              "[ -e \"$HOME/venv-fixed\" ] && exec /usr/bin/python3 \"$@\"\n"
                              "case \"$1\" in\n"
                              "  --version) echo 'Python 3.11.4' ;;\n"
                              "  -m) [ \"$2\" = pip ] || [ -e \"$HOME/venv-fixed\" ] || "
                              "{ echo 'No module named venv' >&2; exit 1; } ;;\n"
                              "esac\n");
}

std::vector<std::string> texts(const nlohmann::json& list) { return list.get<std::vector<std::string>>(); }

TEST_F(RuxGuiWizard, TheWizardRunsFromTheFirstStepToTwoInstalledVersionsAgainstTheRealCommands) {
  rux::test::MakerWorld world({.framework = true, .python_index = true});
  world.put_file("index.html", "maker world");  // the mirrors' base addresses answer
  // The tools mirrors of the download server serve the tool archives.
  fs::create_directories(world.root() / "github_assets");
  fs::create_directory_symlink(world.root() / "ombrix", world.root() / "github_assets/ombrix");
  // The first tool archive comes slowly, so that the installation shows for a while.
  world.add_rule({{"path_regex", "/tarvik-tools/releases/download/"}, {"delay", 8}, {"times", 1}});
  const std::string base = world.base_url();
  // The public code host is the one the fixture's tool addresses name; what
  // would go there goes to a closed loopback port instead, through a proxy
  // that loopback addresses bypass.
  env_.push_back(std::make_unique<ScopedEnv>("https_proxy", "http://127.0.0.1:1"));
  env_.push_back(std::make_unique<ScopedEnv>("http_proxy", "http://127.0.0.1:1"));
  env_.push_back(std::make_unique<ScopedEnv>("no_proxy", "127.0.0.1,localhost"));
  // pip reads no configuration file and checks for no newer pip.
  env_.push_back(std::make_unique<ScopedEnv>("PIP_CONFIG_FILE", "/dev/null"));
  env_.push_back(std::make_unique<ScopedEnv>("PIP_DISABLE_PIP_VERSION_CHECK", "1"));
  const std::string code_host = "https://github.com";
  const std::string framework_mirror = world.url("/git");
  const nlohmann::json addresses = {
      {"code_host_url", code_host},
      {"raw_content_url", base},
      {"mirror_code_host", "127.0.0.1:1"},  // nothing listens there
      {"download_server_url", base},
      {"download_server_cn_url", "http://localhost:" + std::to_string(world.port())},
      {"pypi_url", base + "/simple"},
      {"pypi_mirror_2_url", base + "/pypi/simple"},
      {"pypi_mirror_3_url", base + "/pypi"},
      {"pypi_mirror_4_url", base + "/simple/"},
  };
  env_.push_back(std::make_unique<ScopedEnv>("RUX_TEST_ENDPOINTS", addresses.dump()));
  write_wizard_machine(home_);
  const char* path = std::getenv("PATH");
  env_.push_back(std::make_unique<ScopedEnv>("PATH", (home_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")));
  use_wizard_script(base);

  VirtualDisplay display;
  ASSERT_TRUE(display.open());
  // The framework's mirror setting is one the measurement adds in front.
  RuxProcess rux({"gui", "--tarvik-mirror", framework_mirror}, home_ / "out.txt", home_ / "err.txt");
  ASSERT_TRUE(rux.started());
  unsigned long window = find_window(rux, 90s);
  ASSERT_NE(window, 0u) << read_file(home_ / "err.txt");

  // Waits for the page's report of a step and takes its screenshot.
  auto reached = [&](const std::string& step) -> nlohmann::json {
    auto seen = wait_for_report(world, step, rux);
    display.save_settled_png(window, 1200, 1000, fs::current_path() / ("rux_gui_wizard_" + step + ".png"));
    if (!seen) return {{"step", "none"}};
    return *seen;
  };
  auto go_ahead = [&](const std::string& step) { world.put_file("go/" + step + ".json", "{}"); };
  auto settings_after = [&](int step) {
    Settings settings = Settings::defaults();
    settings.load((home_ / ("settings-after-" + std::to_string(step) + ".toml")).string());
    return settings;
  };

  auto seen = reached("welcome");
  ASSERT_EQ(seen["step"], "welcome") << seen.dump();
  EXPECT_FALSE(seen["subtitle"].get<std::string>().empty());
  go_ahead("welcome");

  // Step 1: one library is missing; once it is there a new check moves on.
  seen = reached("1");
  ASSERT_EQ(seen["step"], "1") << seen.dump();
  EXPECT_NE(seen["hint"].get<std::string>().find("sudo apt install -y libusb-1.0-0`"), std::string::npos) << seen;
  EXPECT_EQ(seen["progress"], "91%");
  EXPECT_NE(seen["libusb"].get<std::string>().find("\u274c"), std::string::npos) << seen;
  EXPECT_NE(seen["git"].get<std::string>().find("\u2714"), std::string::npos) << seen;
  // The welcome screen's choice is in the application store.
  EXPECT_EQ(webhost::read_store_file(store_file()),
            webhost::KvStore::Json::parse(R"({"usage_statistics":true,"first_run":false,"skip_welcome":true})"));
  write_file(home_ / "libusb-installed", "");
  go_ahead("1");

  // Step 2: the venv check fails until Python is mended; the new check passes.
  seen = reached("2");
  ASSERT_EQ(seen["step"], "2") << seen.dump();
  EXPECT_EQ(seen["rows"], 6);
  ASSERT_EQ(seen["failed"].size(), 1u) << seen;
  EXPECT_NE(seen["failed"][0].get<std::string>().find("python3-venv"), std::string::npos) << seen;
  write_file(home_ / "venv-fixed", "");
  go_ahead("2");

  // Step 3: the targets of the loopback releases list; two are chosen.
  seen = reached("3");
  ASSERT_EQ(seen["step"], "3") << seen.dump();
  const auto targets = texts(seen["targets"]);
  EXPECT_NE(std::find(targets.begin(), targets.end(), "vt32"), targets.end()) << seen;
  EXPECT_TRUE(std::is_sorted(targets.begin(), targets.end())) << seen;
  EXPECT_EQ(texts(seen["chosen"]), (std::vector<std::string>{"vt32c6", "vt32s3"}));
  go_ahead("3");

  // Step 4: the versions of the releases list in their groups.
  seen = reached("4");
  ASSERT_EQ(seen["step"], "4") << seen.dump();
  EXPECT_EQ(settings_after(3).target, (std::vector<std::string>{"vt32s3", "vt32c6"}));
  ASSERT_EQ(seen["sections"].size(), 3u) << seen;
  const auto& stable = seen["sections"][0];
  EXPECT_EQ(stable["group"], "versions-stable");
  // The releases list's own "master" entry is offered once, as the development branch.
  EXPECT_EQ(texts(stable["versions"]), (std::vector<std::string>{"version-v5.4", "version-v5.3"}));
  EXPECT_EQ(seen["sections"][1].dump(), R"({"group":"versions-pre-release","versions":["version-v5.5-beta1"]})");
  EXPECT_EQ(seen["sections"][2].dump(), R"({"group":"versions-development","versions":["version-master"]})");
  EXPECT_EQ(texts(seen["chosen"]), (std::vector<std::string>{"chosen-version-v5.4", "chosen-version-v5.3"}));
  go_ahead("4");

  // Step 5: the mirrors, measured against the loopback server.
  const auto mirrors = reached("5");
  ASSERT_EQ(mirrors["step"], "5") << mirrors.dump();
  EXPECT_EQ(settings_after(4).tarvik_versions, (std::vector<std::string>{"v5.4", "v5.3"}));
  // The public code host and the framework's second host do not answer (they
  // come last, in the order measured); everything on loopback was measured.
  EXPECT_EQ(texts(mirrors["tarvik"]["options"]),
            (std::vector<std::string>{framework_mirror, code_host, "https://127.0.0.1:1/vesk-mirror"}));
  EXPECT_EQ(texts(mirrors["tarvik"]["pings"]).at(1), "Timeout");
  EXPECT_EQ(texts(mirrors["tarvik"]["pings"]).at(2), "Timeout");
  EXPECT_EQ(texts(mirrors["tarvik"]["selected"]), std::vector<std::string>{framework_mirror});
  ASSERT_EQ(mirrors["tools"]["options"].size(), 3u) << mirrors;
  EXPECT_EQ(mirrors["tools"]["options"][2], code_host) << mirrors;
  EXPECT_EQ(mirrors["tools"]["pings"][2], "Timeout") << mirrors;
  EXPECT_EQ(mirrors["pypi"]["options"].size(), 4u) << mirrors;
  for (const auto& ping : texts(mirrors["pypi"]["pings"])) EXPECT_TRUE(ping.ends_with(" ms")) << mirrors;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(mirrors["tools"]["pings"][i].get<std::string>().ends_with(" ms")) << mirrors;
  for (const char* kind : {"tools", "pypi"}) EXPECT_EQ(mirrors[kind]["selected"].size(), 1u) << mirrors;
  EXPECT_NE(mirrors["tools"]["selected"][0], code_host) << mirrors;
  go_ahead("5");

  // Step 6 is reached with the mirrors the page showed as chosen.
  seen = reached("6");
  ASSERT_EQ(seen["step"], "6") << seen.dump();
  const Settings chosen = settings_after(5);
  auto selected = [&](const char* kind) { return std::optional<std::string>(mirrors[kind]["selected"].at(0)); };
  EXPECT_EQ(chosen.tarvik_mirror, selected("tarvik"));
  EXPECT_EQ(chosen.mirror, selected("tools"));
  EXPECT_EQ(chosen.pypi_mirror, selected("pypi"));
  EXPECT_FALSE(seen["summary"].get<std::string>().empty()) << seen;
  go_ahead("6");

  seen = reached("7");
  ASSERT_EQ(seen["step"], "7") << seen.dump();
  EXPECT_FALSE(seen["summary"].get<std::string>().empty()) << seen;
  go_ahead("7");

  // Step 8: the default folder, checked and free.
  const fs::path base_folder = home_ / ".ombrix";
  seen = reached("8");
  ASSERT_EQ(seen["step"], "8") << seen.dump();
  EXPECT_EQ(seen["path"], base_folder.string()) << seen;
  EXPECT_EQ(seen["message"], "Path " + base_folder.string() + " is valid.") << seen;
  go_ahead("8");

  // Step 9: the installation of both versions, with its plan, to its end.
  // The screen moves while it installs: its picture is taken within a second.
  seen = wait_for_report(world, "9-running", rux).value_or(nlohmann::json{{"step", "none"}});
  display.save_settled_png(window, 1200, 1000, fs::current_path() / "rux_gui_wizard_9-running.png", 1s);
  ASSERT_EQ(seen["step"], "9-running") << seen.dump() << log_tail();
  EXPECT_TRUE(seen["running"].get<bool>()) << seen;
  EXPECT_EQ(seen["plan"].size(), 2u) << seen;
  seen = wait_for_report(world, "9", rux, 600s).value_or(nlohmann::json{{"step", "none"}});
  display.save_settled_png(window, 1200, 1000, fs::current_path() / "rux_gui_wizard_9.png");
  ASSERT_EQ(seen["step"], "9") << seen.dump() << log_tail();
  ASSERT_TRUE(seen["finished"].get<bool>()) << seen.dump() << log_tail();
  EXPECT_EQ(seen["versions"], "Installed Versions: v5.4, v5.3") << seen;
  go_ahead("9");

  seen = reached("10");
  ASSERT_EQ(seen["step"], "10") << seen.dump() << "\nrunning: " << rux.running() << "\nstandard error:\n"
                                << read_file(home_ / "err.txt") << "\nlog:\n" << log_tail();
  EXPECT_EQ(seen["indicator"], "Step 10");

  // Both versions are recorded with working environments, and the command
  // line lists them.
  const TarvikConfig registry = TarvikConfig::from_file(base_folder / "tools/rux_tarvik.json");
  ASSERT_EQ(registry.tarvik_installed.size(), 2u) << log_tail();
  for (const auto& [record, name] : {std::pair{registry.tarvik_installed[0], "v5.4"},
                                     std::pair{registry.tarvik_installed[1], "v5.3"}}) {
    EXPECT_EQ(record.name, name);
    EXPECT_EQ(record.path, (base_folder / name / "vesk-tarvik").string());
    auto imported = run_process({record.python, "-c", "import tarvik_demo_tool"});
    EXPECT_EQ(imported.status, 0) << name << ": " << imported.err;
  }
  auto listed = run_process({RUX_BINARY_PATH, "list"}, {}, std::nullopt, {}, 60);
  EXPECT_EQ(listed.status, 0) << listed.err;
  for (const char* name : {"v5.4", "v5.3"}) EXPECT_NE(listed.out.find(name), std::string::npos) << listed.out;

  display.close(window);
  EXPECT_EQ(rux.wait(60s), std::optional<int>(0)) << read_file(home_ / "err.txt");
}

}  // namespace

int main(int argc, char** argv) { rux::test::window::run_window_tests(argc, argv); }
