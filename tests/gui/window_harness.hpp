#pragma once
// What the tests of the real `rux gui` window share: the started process,
// the virtual display of xvfb-run (pixels, pictures, closing the window) and
// a temporary HOME for the window. Included last by a window test: Xlib's
// macros (None, Bool, Status) must not meet the headers before it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

#include "support/maker_world.hpp"
#include "support/test_env.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace rux::test::window {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The main() of a window test program: runs every test in this one process
/// and ends it with _exit, as the application does (WebKit's and GTK's
/// threads may still run).
[[noreturn]] inline void run_window_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(status);
}

// The window's title as the pattern xdotool matches names with.
inline constexpr const char* kTitlePattern = R"(^VESK-TARVIK Installation Manager\(RUX\)$)";

// A started `rux gui`, killed if the test leaves it running.
class RuxProcess {
 public:
  RuxProcess(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    std::vector<std::string> argv = {RUX_BINARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RuxProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  bool running() {
    poll();
    return !status_;
  }
  /// The exit status once it ended within `timeout` (times the tests'
  /// patience; 128 + signal for a kill).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + patient(timeout);
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      poll();
      if (!status_) std::this_thread::sleep_for(50ms);
    }
    return status_;
  }

 private:
  void poll() {
    if (status_ || pid_ <= 0) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The visible window with the title, found with xdotool; 0 when none shows
// within `timeout` (times the tests' patience).
inline unsigned long find_window(RuxProcess& rux, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + patient(timeout);
  while (std::chrono::steady_clock::now() < deadline && rux.running()) {
    auto found = run_process({"xdotool", "search", "--onlyvisible", "--name", kTitlePattern}, {}, std::nullopt, {}, 10);
    if (found.status == 0 && !found.out.empty()) return std::stoul(found.out);
    std::this_thread::sleep_for(200ms);
  }
  return 0;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// Xlib's default error handler ends the process. A window can go away between
// finding it and reading it (the program under test ended, crashed or closed
// it): the request then fails, and the call reports nothing (an empty picture,
// no pixel) instead of ending the whole test program.
inline int record_x_error(::Display*, XErrorEvent* error) {
  std::fprintf(stderr, "X error %d (request %d) on resource 0x%lx: ignored\n", error->error_code,
               error->request_code, error->resourceid);
  return 0;
}

class VirtualDisplay {
 public:
  VirtualDisplay() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(&record_x_error); }
  ~VirtualDisplay() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  std::optional<Rgb> pixel(unsigned long window, int x, int y) {
    XImage* image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return Rgb{int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff)};
  }

  /// The window's picture as a binary PPM file.
  void save(unsigned long window, int width, int height, const fs::path& file) {
    XImage* image = XGetImage(display_, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return;
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        unsigned long value = XGetPixel(image, x, y);
        char rgb[3] = {char((value >> 16) & 0xff), char((value >> 8) & 0xff), char(value & 0xff)};
        out.write(rgb, 3);
      }
    }
    XDestroyImage(image);
  }

  /// The window's picture as RGB bytes (empty when it cannot be read).
  std::vector<guchar> picture(unsigned long window, int width, int height) {
    XImage* image = XGetImage(display_, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return {};
    std::vector<guchar> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        unsigned long value = XGetPixel(image, x, y);
        guchar* out = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        out[0] = guchar((value >> 16) & 0xff);
        out[1] = guchar((value >> 8) & 0xff);
        out[2] = guchar(value & 0xff);
      }
    }
    XDestroyImage(image);
    return rgb;
  }

  /// The window's picture as a PNG file once it has settled (the same in
  /// two looks 300 ms apart; at most `patience` of looking: a screen that
  /// moves, a spinner say, is taken as it is then).
  void save_settled_png(unsigned long window, int width, int height, const fs::path& file,
                        std::chrono::milliseconds patience = 10s) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    std::vector<guchar> rgb = picture(window, width, height);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(300ms);
      std::vector<guchar> again = picture(window, width, height);
      if (again == rgb) break;
      rgb = std::move(again);
    }
    if (rgb.empty()) return;
    GdkPixbuf* picture =
        gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3, nullptr, nullptr);
    gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(picture);
  }

  /// Asks the window to close, as a window manager's close button does.
  void close(unsigned long window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  ::Display* display_;
};

// --- a page that reports to the test ------------------------------------------
// A test's page script walks the front end as a user would. After each step has
// settled it reports what the page shows (GET WORLD/report/<step>?seen=<JSON>,
// through rux's fetch_json_from_url, so that the test reads it from the loopback
// server's request log) and may wait for the test's go-ahead (WORLD/go/<step>.json
// appears), which the test gives once it has taken its screenshot and changed the
// machine. A failure anywhere is reported as the step "failed". Every wait is
// bounded (PATIENCE, the tests' patience, stretches every bound: a page
// on a busy machine takes minutes for what takes seconds on an idle one); a
// state the page shows only for a while is caught with firstSeen.

// The helpers every page script uses; `journey` is the script's own.
inline constexpr const char* kPageHelpers = R"js(
  const ipc = () => window.__RUX_IPC__;
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const q = (id) => document.querySelector(`[data-id="${id}"]`);
  const text = (id) => q(id)?.textContent.trim() ?? null;
  const all = (selector) => [...document.querySelectorAll(selector)];
  async function until(what, test, ms = 180000) {
    const deadline = Date.now() + ms * PATIENCE;
    for (;;) {
      const value = test();
      if (value) return value;
      if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
      await pause(100);
    }
  }
  const fetchJson = (url) => ipc().invoke('fetch_json_from_url', { url });
  async function report(step, seen) {
    await fetchJson(`${WORLD}/report/${step}?seen=${encodeURIComponent(JSON.stringify(seen))}`).catch(() => {});
  }
  async function goAhead(step) {
    const deadline = Date.now() + 240000 * PATIENCE;
    for (;;) {
      try {
        await fetchJson(`${WORLD}/go/${step}.json`);
        return;
      } catch (error) {
        if (Date.now() > deadline) throw new Error('no go-ahead for ' + step);
      }
      await pause(200);
    }
  }
  const click = (id) => {
    const element = q(id);
    if (!element) throw new Error('nothing to click: ' + id);
    element.click();
  };
  // Keeps the first answer of `look` that is neither null nor undefined,
  // asked at once and after every change of the page: a state that passes
  // between two of the script's own looks is not missed.
  function firstSeen(look) {
    const seen = { value: look() ?? null };
    if (seen.value !== null) return seen;
    const observer = new MutationObserver(() => {
      const value = look();
      if (value === null || value === undefined) return;
      seen.value = value;
      observer.disconnect();
    });
    observer.observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
    return seen;
  }
  // Waits until no installation runs in the backend: by then every event of
  // the run has reached the page (events and answers come in the order sent).
  async function runOver(ms = 120000) {
    const deadline = Date.now() + ms * PATIENCE;
    while (await ipc().invoke('is_installing', {})) {
      if (Date.now() > deadline) throw new Error('the run did not end');
      await pause(200);
    }
  }
)js";

/// The page script of `journey` (a JS text defining `async function journey()`)
/// reporting to the world at `world_url`.
inline std::string page_script(const std::string& world_url, const std::string& journey) {
  return "(() => {\n  const WORLD = " + nlohmann::json(world_url).dump() +
         ";\n  const PATIENCE = " + nlohmann::json(patience()).dump() + ";\n" + kPageHelpers + journey +
         "\n  journey().catch((error) => report('failed', {\n"
         "    error: String(error), at: location.hash, indicator: text('wizard-step-indicator'),\n"
         "  }));\n})();\n";
}

inline std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

/// Waits (at most `timeout`, times the tests' patience) for the page's
/// report of `step` (or of its failure): what the page showed, with "step"
/// naming which one came. The default outlasts the page's own default wait,
/// so that a step the page gives up on is reported as its failure.
inline std::optional<nlohmann::json> wait_for_report(const MakerWorld& world, const std::string& step, RuxProcess& rux,
                                                     std::chrono::seconds timeout = std::chrono::seconds(240)) {
  auto deadline = std::chrono::steady_clock::now() + patient(timeout);
  while (std::chrono::steady_clock::now() < deadline && rux.running()) {
    for (const auto& request : world.requests()) {
      for (const std::string& name : {step, std::string("failed")}) {
        const std::string prefix = "/report/" + name + "?seen=";
        if (request.path.rfind(prefix, 0) != 0) continue;
        auto seen = nlohmann::json::parse(percent_decoded(request.path.substr(prefix.size())), nullptr, false);
        seen["step"] = name;
        return seen;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

// A temporary HOME and XDG folders for one `rux gui`, on an NVIDIA machine
// as far as rux can tell (so that it turns off the DMA-BUF renderer, which
// draws nothing on a virtual display).
class RuxGuiWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(home_ / "etc/os-release", "NAME=\"Probe OS\"\nID=ProbeOS\n");
    write_file(home_ / "nvidia/version", "NVRM version: test\n");
    env_.push_back(std::make_unique<ScopedEnv>("RUX_TEST_NVIDIA_PROBE", (home_ / "nvidia/version").string()));
    env_.push_back(std::make_unique<ScopedEnv>("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CACHE_HOME", (home_ / ".cache").string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", std::nullopt));
  }

  /// Test builds run the script of this file in the page.
  void use_page_script(const std::string& name, const std::string& script) {
    write_file(home_ / name, script);
    env_.push_back(std::make_unique<ScopedEnv>("RUX_TEST_PAGE_SCRIPT", (home_ / name).string()));
  }

  fs::path log_file() const { return home_ / ".local/share/rux/logs/rux_gui.log"; }
  /// The end of rux's log, for failure messages.
  std::string log_tail() const {
    const std::string text = read_file(log_file());
    return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  }
  fs::path store_file() const { return home_ / ".config/rux/rux.json"; }

  HermeticHome home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace rux::test::window
