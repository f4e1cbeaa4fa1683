// The whole one-click journey in the real `rux gui` window under the virtual
// display of xvfb-run, with a temporary HOME: from the welcome screen to the
// simple setup, which installs the newest release of the loopback maker world
// (the framework cloned over smart HTTP, its tools downloaded, checked and
// unpacked, a Python environment built from the world's package index) and
// ends with an installation that `rux list` shows. The machine is Debian with
// every prerequisite listed as installed by a stand-in apt; Python is the
// machine's own. Screenshots of the start, the progress and the end are saved
// as rux_gui_simple_setup_<step>.png in the working folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/registry/tarvik_config.hpp"
#include "support/installation_env.hpp"
#include "support/maker_world.hpp"
#include "support/test_env.hpp"
// Last: it brings Xlib.
#include "gui/window_harness.hpp"

namespace {

using namespace rux::test::window;
using rux::TarvikConfig;
using rux::test::read_file;
using rux::test::run_process;
using rux::test::ScopedEnv;
using rux::test::write_file;

// From the welcome screen through the installation options to the simple
// setup; reports the ready card and waits for the go-ahead, starts the
// installation, reports it (with the log opened) as it was once the log showed
// the clone, and reports the end once the batch's last log line has reached
// the page and the run is over (or the error card shows). The script follows the run's events itself,
// through the page's bridge, as the screen does.
constexpr const char* kSimpleSetupJourney = R"js(
  const state = () => q('status-card')?.dataset.state ?? null;
  const events = [];
  async function follow(name) {
    const handler = ipc().transformCallback((record) => events.push({ name, payload: record?.payload ?? {} }));
    await ipc().invoke('plugin:event|listen', { event: name, target: { kind: 'Any' }, handler });
  }
  const logLines = () => events.filter((e) => e.name === 'log-message').map((e) => String(e.payload.message));
  const logged = (part) => logLines().some((line) => line.includes(part));
  const progress = () => events.filter((e) => e.name === 'installation-progress').map((e) => e.payload);

  async function journey() {
    await until('the welcome cards', () => q('new-installation-card') && !q('status-check'));
    click('new-installation-card');
    await until('the installation options', () => q('easy-mode-card') && !q('loading-container'));
    click('easy-mode-card');

    await until('the ready card', () => q('ready-status') || q('error-status'));
    await report('start', {
      state: state(),
      version: text('summary-version'),
      path: text('summary-path'),
      error: text('error-status'),
    });
    await goAhead('start');
    await follow('log-message');
    await follow('installation-progress');
    // While it installs, the log panel is opened as soon as it shows, and
    // the screen as it was once the panel showed the clone is kept.
    let opened = null;
    const cloning = firstSeen(() => {
      if (state() !== 'installing') return null;
      const header = document.querySelector('[data-id="installation-log"] .n-collapse-item__header-main');
      if (!q('log-content')) {
        if (header && header !== opened) {
          opened = header;
          header.click();
        }
        return null;
      }
      if (!text('log-content').includes('Cloning')) return null;
      return {
        state: state(),
        title: text('installation-title'),
        message: text('installation-message'),
        shownLog: text('log-content'),
      };
    });
    click('start-installation-button');

    const over = () => state() === 'error' || state() === 'complete';
    await until('the clone', () => over() || cloning.value, 300000);
    await report('progress', { ...(cloning.value ?? { state: state(), shownLog: text('log-content') }), log: logLines() });

    await until('the end of the run', () => state() === 'error' ||
      (state() === 'complete' && logged('Batch installation completed')), 600000);
    await runOver();
    await report('end', {
      state: state(),
      nextSteps: all('[data-id^="next-step-"]').map((e) => e.textContent.trim()),
      error: text('error-status'),
      stages: [...new Set(progress().map((p) => p.stage))],
      last: progress().at(-1) ?? null,
      log: logLines(),
    });
  }
)js";

class RuxGuiSimpleSetup : public RuxGuiWindow {};

TEST_F(RuxGuiSimpleSetup, InstallsTheNewestReleaseFromTheWelcomeScreenAndRuxListShowsIt) {
  rux::test::MakerWorld world({.framework = true, .python_index = true});
  rux::test::QuietPip pip;
  world.put_file("index.html", "maker world");  // the Python check's request to the server
  const std::string base = world.base_url();
  // The tool addresses of the fixture name the public code host; the tools
  // mirror given below takes its place.
  const nlohmann::json addresses = {
      {"code_host_url", "https://github.com"},
      {"raw_content_url", base},
      {"mirror_code_host", "127.0.0.1:1"},
      {"download_server_url", base},
      {"download_server_cn_url", base},
      {"pypi_url", base + "/simple"},
  };
  env_.push_back(std::make_unique<ScopedEnv>("RUX_TEST_ENDPOINTS", addresses.dump()));
  const fs::path bin = home_ / "bin";
  rux::test::write_apt_with_prerequisites(home_.home(), bin);
  // The machine's own ninja must not count as the installed tool.
  rux::test::write_executable(bin / "ninja", "#!/bin/sh\nexit 1\n");
  env_.push_back(std::make_unique<ScopedEnv>("PATH", bin.string() + ":/usr/bin:/bin"));
  // The first tool archive comes slowly, so that the progress shows for a while.
  world.add_rule({{"path_prefix", "/ombrix/tarvik-tools/releases/download/"}, {"delay", 8}, {"times", 1}});
  use_page_script("simple-setup.js", page_script(base, kSimpleSetupJourney));

  VirtualDisplay display;
  ASSERT_TRUE(display.open());
  RuxProcess rux({"gui", "--tarvik-mirror", world.url("/git"), "--mirror", base, "--pypi-mirror", world.url("/simple/")},
                 home_ / "out.txt", home_ / "err.txt");
  ASSERT_TRUE(rux.started());
  unsigned long window = find_window(rux, 90s);
  ASSERT_NE(window, 0u) << read_file(home_ / "err.txt");

  auto reached = [&](const std::string& step, std::chrono::seconds timeout,
                     std::chrono::milliseconds patience = 10s) -> nlohmann::json {
    auto seen = wait_for_report(world, step, rux, timeout);
    display.save_settled_png(window, 1200, 1000, fs::current_path() / ("rux_gui_simple_setup_" + step + ".png"),
                             patience);
    if (!seen) return {{"step", "none"}};
    return *seen;
  };

  // The ready card offers the newest stable release in the default folder.
  // It outlasts the page's own waits before it reports.
  auto seen = reached("start", 600s);
  ASSERT_EQ(seen["step"], "start") << seen.dump();
  ASSERT_EQ(seen["state"], "ready") << seen.dump() << log_tail();
  EXPECT_EQ(seen["version"], "v5.4");
  EXPECT_EQ(seen["path"], (home_ / ".ombrix").string());
  world.put_file("go/start.json", "{}");

  // The screen moves while it installs: its picture is taken within a second.
  seen = reached("progress", 300s, 1s);
  ASSERT_EQ(seen["step"], "progress") << seen.dump() << log_tail();
  EXPECT_EQ(seen["state"], "installing") << seen.dump();
  const std::string cloning = "Cloning VESK-TARVIK v5.4 repository from " + world.url("/git");
  EXPECT_NE(seen["shownLog"].dump().find(cloning), std::string::npos) << seen.dump();

  seen = reached("end", 600s);
  ASSERT_EQ(seen["step"], "end") << seen.dump() << log_tail();
  ASSERT_EQ(seen["state"], "complete") << seen.dump() << log_tail();
  // The run's events reached the page: every stage of an installation, the
  // last one complete at 100, and the batch's closing line.
  EXPECT_EQ(seen["stages"], nlohmann::json::parse(
                                R"(["checking","prerequisites","python","configure","download","extract","tools","complete"])"))
      << seen.dump();
  EXPECT_EQ(seen["last"]["stage"], "complete") << seen.dump();
  EXPECT_EQ(seen["last"]["percentage"], 100) << seen.dump();
  EXPECT_EQ(seen["log"].back(), "Batch installation completed successfully - 1 version(s) installed") << seen.dump();
  ASSERT_EQ(seen["nextSteps"].size(), 4u) << seen.dump();
  EXPECT_NE(seen["nextSteps"][2].get<std::string>().find("v5.4"), std::string::npos) << seen.dump();

  const fs::path checkout = home_ / ".ombrix/v5.4/vesk-tarvik";

  // One record, selected, for the clone; its environment imports the
  // world's package, and the checkout is clean.
  const TarvikConfig registry = TarvikConfig::from_file(home_ / ".ombrix/tools/rux_tarvik.json");
  ASSERT_EQ(registry.tarvik_installed.size(), 1u);
  const auto& record = registry.tarvik_installed[0];
  EXPECT_EQ(registry.tarvik_selected_id, record.id);
  EXPECT_EQ(record.name, "v5.4");
  EXPECT_EQ(record.path, checkout.string());
  EXPECT_EQ(run_process({"git", "-C", checkout.string(), "status", "--porcelain"}).out, "");
  auto imported = run_process({record.python, "-c", "import tarvik_demo_tool"});
  EXPECT_EQ(imported.status, 0) << imported.err;

  // The command line sees the installation the window made.
  auto listed = run_process({RUX_BINARY_PATH, "list"}, {}, std::nullopt, {}, 60);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("v5.4"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(checkout.string()), std::string::npos) << listed.out;

  display.close(window);
  EXPECT_EQ(rux.wait(60s), std::optional<int>(0)) << read_file(home_ / "err.txt");
}

}  // namespace

int main(int argc, char** argv) { rux::test::window::run_window_tests(argc, argv); }
