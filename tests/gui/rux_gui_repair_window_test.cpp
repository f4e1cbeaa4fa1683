// The real `rux gui` under the virtual display of xvfb-run while slow work
// runs behind it, with a temporary HOME and the loopback maker world. The
// page's own calls (a script the test build injects, talking through the
// page's bridge as the screens do) check that:
//   - the window keeps answering while the prerequisites and Python checks
//     run (their programs are slow stand-ins): the longest wait for a command
//     that runs on the main thread is measured and printed;
//   - a settings save that cannot be written rejects its call;
//   - a repair that fails leaves the registry as it was;
//   - a repair that works uses the mirrors and the package index chosen in
//     the window and keeps the installation's id, its place in the registry
//     and the selection of another installation;
//   - a repair of an installation whose checkout is gone clones it anew from
//     the git mirror chosen in the window, not from the default code host,
//     into the folder it had, and keeps its id, its place in the registry and
//     the selection.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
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
using rux::TarvikInstallation;
using rux::test::read_file;
using rux::test::run_process;
using rux::test::ScopedEnv;
using rux::test::write_executable;
using rux::test::write_file;

constexpr const char* kJourney = R"js(
  const events = [];
  async function follow(name) {
    const handler = ipc().transformCallback((record) => events.push({ name, payload: record?.payload ?? {} }));
    await ipc().invoke('plugin:event|listen', { event: name, target: { kind: 'Any' }, handler });
  }
  const progress = () => events.filter((e) => e.name === 'installation-progress').map((e) => e.payload);
  const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));

  // Runs `work` while a command of the main thread is called over and over;
  // the longest wait for its answer is how long the window stood still.
  async function measured(work) {
    let running = true;
    let longest = 0;
    let at = 0;
    let pings = 0;
    const begun = performance.now();
    const pinger = (async () => {
      while (running) {
        const start = performance.now();
        await ipc().invoke('is_installing', {});
        const waited = performance.now() - start;
        if (waited > longest) {
          longest = waited;
          at = start - begun;
        }
        pings += 1;
        await pause(20);
      }
    })();
    const start = performance.now();
    const outcome = await work();
    const took = performance.now() - start;
    running = false;
    await pinger;
    return { outcome, took, longest, at, pings };
  }

  async function journey() {
    const opened = performance.now();
    await until('the welcome cards', () => q('new-installation-card') && !q('status-check'));
    const welcome = performance.now() - opened;

    const idle = await measured(() => pause(3000));
    const prerequisites = await measured(() => ipc().invoke('check_prerequisites_detailed', {}));
    const python = await measured(() => ipc().invoke('python_sanity_check', {}));
    await report('stall', { welcome, idle, prerequisites, python });

    const save = await settle(ipc().invoke('save_config', { path: SAVE_PATH }));
    await report('save', { save });

    await ipc().invoke('set_tarvik_mirror', { mirror: WORLD + '/git' });
    await ipc().invoke('set_tools_mirror', { mirror: WORLD });
    await ipc().invoke('set_pypi_mirror', { mirror: WORLD + '/simple/' });
    await follow('installation-progress');
    await follow('log-message');

    const failed = await settle(ipc().invoke('fix_installation', { id: 'ccc' }));
    await runOver();
    await report('failed-repair', { failed, last: progress().at(-1) ?? null });
    await goAhead('failed-repair');

    events.length = 0;
    const repaired = await settle(ipc().invoke('fix_installation', { id: 'bbb' }));
    await runOver();
    const completes = progress().filter((p) => p.stage === 'complete');
    await report('repair', { repaired, completes, last: progress().at(-1) ?? null });
  }
)js";

TarvikInstallation record(const fs::path& home, const std::string& id, const std::string& name,
                          const fs::path& version_folder) {
  TarvikInstallation r;
  r.id = id;
  r.name = name;
  r.path = (version_folder / "vesk-tarvik").string();
  r.activation_script = (version_folder / ("activate_tarvik_" + name + ".sh")).string();
  r.tarvik_tools_path = (home / ".ombrix/tools").string();
  r.python = (version_folder / "python/venv/bin/python").string();
  return r;
}

class RuxGuiRepair : public RuxGuiWindow {};

TEST_F(RuxGuiRepair, StaysResponsiveRejectsAFailedSaveAndRepairsInPlace) {
  rux::test::MakerWorld world({.framework = true});
  const std::string base = world.base_url();
  const nlohmann::json addresses = {
      {"code_host_url", "https://github.com"},
      {"raw_content_url", base},
      {"mirror_code_host", "127.0.0.1:1"},
      {"download_server_url", base},
      {"download_server_cn_url", base},
      {"pypi_url", "http://127.0.0.1:1/simple"},
  };
  env_.push_back(std::make_unique<ScopedEnv>("RUX_TEST_ENDPOINTS", addresses.dump()));

  // A Debian machine with every prerequisite whose package database answers
  // slowly (then not at all: the names are asked one by one), and a Python
  // whose every run takes a while and is recorded.
  const fs::path bin = home_ / "bin";
  rux::test::write_apt_with_prerequisites(home_.home(), bin);
  write_executable(bin / "dpkg-query", "#!/bin/sh\nsleep 2\nexit 1\n");
  write_executable(bin / "python3", R"(#!/bin/sh
echo "$*" >> "$HOME/python-calls"
sleep 0.5
case "$1" in
  --version) echo "Python 3.11.2" ;;
  -m) if [ "$2" = venv ]; then for v in "$@"; do :; done; mkdir -p "$v/bin" && cp "$0" "$v/bin/python" && cp "$0" "$v/bin/python3"; fi ;;
esac
exit 0
)");
  write_executable(bin / "ninja", "#!/bin/sh\nexit 1\n");
  env_.push_back(std::make_unique<ScopedEnv>("PATH", bin.string() + ":/usr/bin:/bin"));

  // Three installations; the user selected the first. "v5.4" has its
  // checkout; "v9.9" names a release the world does not have.
  const fs::path ombrix = home_ / ".ombrix";
  TarvikConfig before;
  before.tarvik_installed = {record(home_.home(), "aaa", "mine", home_ / "mine"),
                             record(home_.home(), "bbb", "v5.4", ombrix / "v5.4"),
                             record(home_.home(), "ccc", "v9.9", ombrix / "v9.9")};
  before.tarvik_selected_id = "aaa";
  const fs::path registry = ombrix / "tools/rux_tarvik.json";
  before.to_file(registry, true, false);
  before = TarvikConfig::from_file(registry);
  auto cloned = run_process({"git", "clone", "-q", "--depth", "1", "--branch", "v5.4", world.repo_url(),
                             before.tarvik_installed[1].path});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  // The activation script of the installation whose repair fails.
  const std::string kept_script = "#!/usr/bin/env bash\n# the activation script of v9.9\n";
  write_file(before.tarvik_installed[2].activation_script, kept_script);
  write_file(home_ / "a-file", "");
  const std::string save_path = (home_ / "a-file/rux_config.toml").string();

  std::string journey = kJourney;
  journey.replace(journey.find("SAVE_PATH"), 9, nlohmann::json(save_path).dump());
  use_page_script("repair.js", page_script(base, journey));

  VirtualDisplay display;
  ASSERT_TRUE(display.open());
  RuxProcess rux({"gui"}, home_ / "out.txt", home_ / "err.txt");
  ASSERT_TRUE(rux.started());
  unsigned long window = find_window(rux, 90s);
  ASSERT_NE(window, 0u) << read_file(home_ / "err.txt");

  // The window answered a command of its main thread every few
  // milliseconds while both checks ran (which took seconds).
  auto seen = wait_for_report(world, "stall", rux, 240s);
  ASSERT_TRUE(seen) << log_tail();
  ASSERT_EQ((*seen)["step"], "stall") << seen->dump() << log_tail();
  const double prerequisites_stall = (*seen)["prerequisites"]["longest"].get<double>();
  const double python_stall = (*seen)["python"]["longest"].get<double>();
  std::cout << "[ measure  ] welcome screen usable after " << (*seen)["welcome"].get<double>()
            << " ms; longest main-loop wait: idle " << (*seen)["idle"]["longest"].get<double>()
            << " ms, prerequisites check " << prerequisites_stall << " ms (at " << (*seen)["prerequisites"]["at"]
            << " ms; check took "
            << (*seen)["prerequisites"]["took"].get<double>() << " ms, " << (*seen)["prerequisites"]["pings"]
            << " answers), Python check " << python_stall << " ms (check took "
            << (*seen)["python"]["took"].get<double>() << " ms, " << (*seen)["python"]["pings"] << " answers)"
            << std::endl;
  EXPECT_GE((*seen)["prerequisites"]["took"].get<double>(), 2000) << seen->dump();
  EXPECT_GE((*seen)["python"]["took"].get<double>(), 2500) << seen->dump();
  // A check run on the main loop would stall it for the check's whole time.
  // The limit counts from the longest wait of the idle page, so that a
  // machine whose load stalls even an idle loop does not read as a blocked
  // one, and a busy machine's stall may reach three quarters of the check.
  const auto stall_limit = [&](const char* check) {
    return std::max(1500 + (*seen)["idle"]["longest"].get<double>(), 0.75 * (*seen)[check]["took"].get<double>());
  };
  EXPECT_LT(prerequisites_stall, stall_limit("prerequisites")) << seen->dump();
  EXPECT_LT(python_stall, stall_limit("python")) << seen->dump();
  // The main loop answered again and again during each check: a check run on
  // it lets at most the answers before and after it through.
  EXPECT_GE((*seen)["prerequisites"]["pings"].get<int>(), 3) << seen->dump();
  EXPECT_GE((*seen)["python"]["pings"].get<int>(), 3) << seen->dump();
  EXPECT_EQ((*seen)["prerequisites"]["outcome"]["all_ok"], true) << seen->dump();

  // The save that cannot be written is a rejected call.
  seen = wait_for_report(world, "save", rux, 60s);
  ASSERT_TRUE(seen && (*seen)["step"] == "save") << (seen ? seen->dump() : "") << log_tail();
  EXPECT_EQ((*seen)["save"]["ok"], false) << seen->dump();
  EXPECT_EQ((*seen)["save"]["error"].get<std::string>().rfind("Failed to save configuration: ", 0), 0u)
      << seen->dump();
  EXPECT_FALSE(fs::exists(save_path));

  // The failed repair: rejected, reported as an error, and nothing changed.
  seen = wait_for_report(world, "failed-repair", rux, 120s);
  ASSERT_TRUE(seen && (*seen)["step"] == "failed-repair") << (seen ? seen->dump() : "") << log_tail();
  EXPECT_EQ((*seen)["failed"]["ok"], false) << seen->dump();
  EXPECT_EQ((*seen)["failed"]["error"].get<std::string>().rfind("Failed to repair installation: ", 0), 0u)
      << seen->dump();
  EXPECT_EQ((*seen)["last"]["stage"], "error") << seen->dump();
  TarvikConfig after = TarvikConfig::from_file(registry);
  EXPECT_EQ(after.tarvik_installed, before.tarvik_installed);
  EXPECT_EQ(after.tarvik_selected_id, "aaa");
  EXPECT_EQ(read_file(before.tarvik_installed[2].activation_script), kept_script);
  world.clear_requests();
  world.put_file("go/failed-repair.json", "{}");

  // The repair: in place, through the chosen mirrors, "complete" once and last.
  seen = wait_for_report(world, "repair", rux, 240s);
  ASSERT_TRUE(seen && (*seen)["step"] == "repair") << (seen ? seen->dump() : "") << log_tail();
  ASSERT_EQ((*seen)["repaired"]["ok"], true) << seen->dump() << log_tail();
  ASSERT_EQ((*seen)["completes"].size(), 1u) << seen->dump();
  EXPECT_EQ((*seen)["completes"][0]["percentage"], 100) << seen->dump();
  EXPECT_EQ((*seen)["last"]["stage"], "complete") << seen->dump();
  after = TarvikConfig::from_file(registry);
  ASSERT_EQ(after.tarvik_installed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after.tarvik_installed[i].id, before.tarvik_installed[i].id) << i;
    EXPECT_EQ(after.tarvik_installed[i].name, before.tarvik_installed[i].name) << i;
    EXPECT_EQ(after.tarvik_installed[i].path, before.tarvik_installed[i].path) << i;
  }
  EXPECT_EQ(after.tarvik_selected_id, "aaa");
  bool tools_from_world = false;
  for (const auto& request : world.requests()) {
    tools_from_world |= request.path.rfind("/ombrix/tarvik-tools/releases/download/", 0) == 0;
  }
  EXPECT_TRUE(tools_from_world) << "the tools did not come through the chosen tools mirror";
  EXPECT_NE(read_file(home_ / "python-calls").find(world.url("/simple/")), std::string::npos)
      << read_file(home_ / "python-calls");

  // Closing the window ends the process with success and no work of its
  // own: the registry stays as the repair left it and no Python runs. (The
  // time it takes is printed; its limit only guards against a hang.)
  const std::string registry_after_repair = read_file(registry);
  const std::string python_calls_after_repair = read_file(home_ / "python-calls");
  const auto closed = std::chrono::steady_clock::now();
  display.close(window);
  EXPECT_EQ(rux.wait(120s), std::optional<int>(0)) << read_file(home_ / "err.txt");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
  std::cout << "[ measure  ] the process ended " << took.count() << " ms after the window was closed" << std::endl;
  EXPECT_EQ(read_file(registry), registry_after_repair);
  EXPECT_EQ(read_file(home_ / "python-calls"), python_calls_after_repair);
}

constexpr const char* kCloneJourney = R"js(
  async function journey() {
    await until('the welcome cards', () => q('new-installation-card') && !q('status-check'));
    await ipc().invoke('set_tarvik_mirror', { mirror: WORLD + '/git' });
    await ipc().invoke('set_tools_mirror', { mirror: WORLD });
    await ipc().invoke('set_pypi_mirror', { mirror: WORLD + '/simple/' });
    const repaired = await ipc().invoke('fix_installation', { id: 'bbb' })
      .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
    await report('repair', { repaired });
  }
)js";

// The git requests among a world's logged requests.
std::vector<std::string> git_requests(const rux::test::MakerWorld& world) {
  std::vector<std::string> paths;
  for (const auto& request : world.requests()) {
    if (request.path.find("/info/refs") != std::string::npos ||
        request.path.find("/git-upload-pack") != std::string::npos) {
      paths.push_back(request.method + " " + request.path);
    }
  }
  return paths;
}

TEST_F(RuxGuiRepair, ClonesAGoneCheckoutFromTheChosenGitMirror) {
  // The default code host cannot be reached: only the chosen mirror can
  // serve the clone, and its request log shows what it served.
  rux::test::MakerWorld chosen({.framework = true});
  const std::string base = chosen.base_url();
  const nlohmann::json addresses = {
      {"code_host_url", "https://github.com"}, {"raw_content_url", base},
      {"mirror_code_host", "127.0.0.1:1"},     {"download_server_url", base},
      {"download_server_cn_url", base},        {"pypi_url", "http://127.0.0.1:1/simple"},
  };
  env_.push_back(std::make_unique<ScopedEnv>("RUX_TEST_ENDPOINTS", addresses.dump()));

  const fs::path bin = home_ / "bin";
  rux::test::write_apt_with_prerequisites(home_.home(), bin);
  write_executable(bin / "dpkg-query", "#!/bin/sh\nexit 1\n");
  write_executable(bin / "python3", R"(#!/bin/sh
echo "$*" >> "$HOME/python-calls"
case "$1" in
  --version) echo "Python 3.11.2" ;;
  -m) if [ "$2" = venv ]; then for v in "$@"; do :; done; mkdir -p "$v/bin" && cp "$0" "$v/bin/python" && cp "$0" "$v/bin/python3"; fi ;;
esac
exit 0
)");
  write_executable(bin / "ninja", "#!/bin/sh\nexit 1\n");
  env_.push_back(std::make_unique<ScopedEnv>("PATH", bin.string() + ":/usr/bin:/bin"));

  // The selected installation, v5.4, first in the registry, whose checkout
  // is gone, and another one after it.
  const fs::path ombrix = home_ / ".ombrix";
  TarvikConfig before;
  before.tarvik_installed = {record(home_.home(), "bbb", "v5.4", ombrix / "v5.4"),
                             record(home_.home(), "aaa", "mine", home_ / "mine")};
  before.tarvik_selected_id = "bbb";
  const fs::path registry = ombrix / "tools/rux_tarvik.json";
  before.to_file(registry, true, false);
  before = TarvikConfig::from_file(registry);
  ASSERT_FALSE(fs::exists(before.tarvik_installed[0].path));

  use_page_script("clone.js", page_script(base, kCloneJourney));
  VirtualDisplay display;
  ASSERT_TRUE(display.open());
  RuxProcess rux({"gui"}, home_ / "out.txt", home_ / "err.txt");
  ASSERT_TRUE(rux.started());
  unsigned long window = find_window(rux, 90s);
  ASSERT_NE(window, 0u) << read_file(home_ / "err.txt");

  auto seen = wait_for_report(chosen, "repair", rux, 300s);
  ASSERT_TRUE(seen && (*seen)["step"] == "repair") << (seen ? seen->dump() : "") << log_tail();
  ASSERT_EQ((*seen)["repaired"]["ok"], true) << seen->dump() << log_tail();

  // The registry records v5.4 again with its id, in its place and still
  // selected, at a checkout of v5.4 in the folder it had, whole and from the
  // chosen mirror; the other installation is as it was.
  TarvikConfig after = TarvikConfig::from_file(registry);
  ASSERT_EQ(after.tarvik_installed.size(), 2u) << read_file(registry);
  EXPECT_EQ(after.tarvik_installed[0].id, "bbb") << read_file(registry);
  EXPECT_EQ(after.tarvik_installed[0].name, "v5.4");
  EXPECT_EQ(after.tarvik_installed[0].path, before.tarvik_installed[0].path) << read_file(registry);
  EXPECT_EQ(after.tarvik_installed[1], before.tarvik_installed[1]) << read_file(registry);
  EXPECT_EQ(after.tarvik_selected_id, "bbb") << read_file(registry);
  const std::string checkout = before.tarvik_installed[0].path;
  auto head = run_process({"git", "-C", checkout, "rev-parse", "HEAD"});
  ASSERT_EQ(head.status, 0) << head.err << read_file(registry);
  EXPECT_EQ(head.out.substr(0, head.out.find('\n')),
            chosen.framework()["repos"]["ombrix/vesk-tarvik"]["commits"]["v5.4"].get<std::string>());
  auto fsck = run_process({"git", "-C", checkout, "fsck"});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  auto submodules = run_process({"git", "-C", checkout, "submodule", "status", "--recursive"});
  EXPECT_EQ(submodules.status, 0) << submodules.err;
  // Each submodule checked out at its recorded commit: no line marked "-", "+" or "U".
  std::istringstream lines(submodules.out);
  int checked_out = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind(' ', 0), 0u) << submodules.out;
    ++checked_out;
  }
  EXPECT_EQ(checked_out, 2) << submodules.out;
  // The framework and its submodules (named relative to it) were fetched from the chosen mirror.
  const auto fetched = git_requests(chosen);
  for (const std::string repo : {"vesk-tarvik", "tarvik-common", "tarvik-deep"}) {
    const std::string fetch = "POST /git/ombrix/" + repo + ".git/git-upload-pack";
    EXPECT_TRUE(
        std::any_of(fetched.begin(), fetched.end(), [&](const std::string& r) { return r.rfind(fetch, 0) == 0; }))
        << repo << " " << nlohmann::json(fetched).dump();
  }

  display.close(window);
  EXPECT_EQ(rux.wait(60s), std::optional<int>(0)) << read_file(home_ / "err.txt");
}

}  // namespace

int main(int argc, char** argv) { rux::test::window::run_window_tests(argc, argv); }
