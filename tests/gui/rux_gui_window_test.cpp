// The real `rux gui` under the virtual display of xvfb-run, with a temporary
// HOME and XDG folders: the window is found by its title (xdotool), has its
// size, the log file and the settings store are written, the embedded front
// end's shell shows and answers through the page's bridge (a script the test
// build injects into the page calls rux's commands and shows the outcome as a
// coloured square the test reads from the screen), and the process ends with
// status 0 when the window is closed or the page quits.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "gui/host/kv_store.hpp"
#include "support/test_env.hpp"
// Last: it brings Xlib.
#include "gui/window_harness.hpp"

namespace {

using namespace rux::test::window;
using rux::test::read_file;
using rux::test::run_process;
using rux::test::write_file;

// Waits for the front end's shell (its header and footer), asks rux through
// the page's bridge, and shows "ok" as a green square at the top left (blue
// for anything else); with QUIT it then ends the application from the page.
// PATIENCE is the tests' patience.
constexpr const char* kProbeScript = R"js(
(() => {
  const quit = QUIT;
  const patience = PATIENCE;
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const rejection = (promise) => promise.then((value) => 'resolved ' + JSON.stringify(value), (error) => error);
  async function probe() {
    if (document.readyState !== 'complete') {
      await new Promise((resolve) => addEventListener('load', resolve, { once: true }));
    }
    const deadline = Date.now() + 180000 * patience;
    while (!document.querySelector('[data-id="header-brand"]') || !document.querySelector('[data-id="footer-version"]')) {
      if (Date.now() > deadline) return 'no shell';
      await wait(100);
    }
    const ipc = window.__RUX_IPC__;
    const os = await ipc.invoke('get_operating_system', {});
    if (os !== 'linux-probeos') return 'os ' + os;
    const unknown = await rejection(ipc.invoke('check_prerequisites', {}));
    if (unknown !== 'Command check_prerequisites not found') return 'unknown ' + unknown;
    const refused = await rejection(ipc.invoke('rename_installation', { id: 'x' }));
    if (refused !== 'invalid args `newName` for command `rename_installation`: ' +
        'command rename_installation missing required key newName') return 'refused ' + refused;
    return 'ok';
  }
  probe().then(async (outcome) => {
    const mark = document.createElement('div');
    mark.textContent = outcome;
    mark.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:200px;z-index:2147483647;zoom:1;' +
      'background:' + (outcome === 'ok' ? '#00ff00' : '#0000ff');
    document.body.appendChild(mark);
    if (quit && outcome === 'ok') await window.__RUX_IPC__.invoke('quit_app', {});
  });
})();
)js";

bool is_green(const Rgb& c) { return c.r < 60 && c.g > 200 && c.b < 60; }
bool is_blue(const Rgb& c) { return c.r < 60 && c.g < 60 && c.b > 200; }

// Waits for the probe's square; the colour found (or none).
std::optional<Rgb> wait_for_probe(VirtualDisplay& display, unsigned long window, RuxProcess& rux) {
  // It outlasts the probe's own wait for the shell.
  auto deadline = std::chrono::steady_clock::now() + rux::test::patient(240s);
  while (std::chrono::steady_clock::now() < deadline && rux.running()) {
    auto colour = display.pixel(window, 20, 20);
    if (colour && (is_green(*colour) || is_blue(*colour))) return colour;
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

bool is_brand_red(const Rgb& c) { return c.r > 190 && c.g < 100 && c.b < 100; }

// Waits for the header's brand red; the last colour seen at the header (or none).
std::optional<Rgb> wait_for_header_red(VirtualDisplay& display, unsigned long window, RuxProcess& rux) {
  auto deadline = std::chrono::steady_clock::now() + rux::test::patient(120s);
  std::optional<Rgb> colour;
  while (std::chrono::steady_clock::now() < deadline && rux.running()) {
    colour = display.pixel(window, 700, 25);
    if (colour && is_brand_red(*colour)) break;
    std::this_thread::sleep_for(250ms);
  }
  return colour;
}

class RuxGui : public RuxGuiWindow {
 protected:
  void use_probe(bool quit) {
    std::string script = kProbeScript;
    script.replace(script.find("QUIT"), 4, quit ? "true" : "false");
    script.replace(script.find("PATIENCE"), 8, nlohmann::json(rux::test::patience()).dump());
    use_page_script("probe.js", script);
  }
};

TEST_F(RuxGui, OpensItsWindowShowsTheShellAnsweringThePageAndEndsWithStatusZeroWhenClosed) {
  use_probe(false);
  VirtualDisplay display;
  ASSERT_TRUE(display.open());
  RuxProcess rux({"gui"}, home_ / "out.txt", home_ / "err.txt");
  ASSERT_TRUE(rux.started());

  unsigned long window = find_window(rux, 90s);
  ASSERT_NE(window, 0u) << read_file(home_ / "err.txt");
  auto geometry = run_process({"xdotool", "getwindowgeometry", std::to_string(window)}, {}, std::nullopt, {}, 10);
  EXPECT_NE(geometry.out.find("Geometry: 1200x1000"), std::string::npos) << geometry.out;

  // The shell is drawn (the brand red of its header) and the page's calls
  // were answered by rux (the probe's green square).
  auto colour = wait_for_probe(display, window, rux);
  display.save(window, 1200, 1000, fs::current_path() / "rux_gui_window.ppm");
  ASSERT_TRUE(colour.has_value()) << "the probe never reported";
  EXPECT_TRUE(is_green(*colour)) << "the probe reported a failure (blue)";
  // The splash fades out over the shell: the header shows its red once the
  // fade has ended, later on a slow (sanitizer) build.
  auto header = wait_for_header_red(display, window, rux);
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(is_brand_red(*header)) << header->r << "," << header->g << "," << header->b;

  // The log's first record and the store, written at start.
  auto log = read_file(log_file());
  auto first = log.substr(0, log.find('\n'));
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - INFO - GUI logging initialized\. File: ")" +
                                                     log_file().string() + R"(", Console: Info)")))
      << first;
  EXPECT_NE(log.find(" - INFO - Nvidia detected: disabled WebKitGTK DMA-BUF renderer (WEBKIT_DISABLE_DMABUF_RENDERER=1)"),
            std::string::npos);
  EXPECT_EQ(webhost::read_store_file(store_file()), webhost::KvStore::Json::parse(R"({"usage_statistics":true})"));

  display.close(window);
  EXPECT_EQ(rux.wait(60s), std::optional<int>(0)) << read_file(home_ / "err.txt");
  // Nothing of the log reaches the console.
  EXPECT_EQ(read_file(home_ / "out.txt").find("GUI logging initialized"), std::string::npos);
  EXPECT_EQ(read_file(home_ / "err.txt").find("GUI logging initialized"), std::string::npos);
}

TEST_F(RuxGui, QuitFromThePageEndsWithStatusZeroAndASecondStartAppendsToTheLog) {
  write_file(log_file(), "2020-01-01 00:00:00 - INFO - an earlier start\n");
  write_file(store_file(), R"({"usage_statistics":true,"first_run":false})");
  use_probe(true);
  RuxProcess rux({"gui", "-vv", "--do-not-track", "true"}, home_ / "out.txt", home_ / "err.txt");
  ASSERT_TRUE(rux.started());
  // The start, the page's probe and the quit: on a busy machine minutes.
  EXPECT_EQ(rux.wait(360s), std::optional<int>(0)) << read_file(home_ / "err.txt");

  auto log = read_file(log_file());
  EXPECT_EQ(log.rfind("2020-01-01 00:00:00 - INFO - an earlier start\n", 0), 0u);
  EXPECT_NE(log.find("\", Console: Trace\n"), std::string::npos);
  auto store = webhost::read_store_file(store_file());
  EXPECT_EQ(store["usage_statistics"], false);
  EXPECT_EQ(store["first_run"], false);
}

}  // namespace

int main(int argc, char** argv) { rux::test::window::run_window_tests(argc, argv); }
