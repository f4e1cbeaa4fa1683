/*
 * Turns SIGINT and SIGTERM into an orderly end of the process. The signal handler only passes the
 * signal number through a pipe to a detached thread, which runs the registered actions, removes
 * the registered paths and exits. CleanupPath and OnInterrupt keep their entries in one registry
 * under one mutex for as long as they are in force. Nothing reacts to a signal until
 * install_handlers has run.
 */
#include "lib/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/error.hpp"
#include "lib/logging.hpp"

namespace rux::interrupt {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kInterruptLog = "rux::interrupt";
constexpr int kSignals[] = {SIGINT, SIGTERM};

// Ids grow from 1, so walking a map backwards gives the newest entry first, and 0 is free to mean
// "released" in CleanupPath.
struct Registry {
  std::mutex mutex;
  std::map<unsigned long, fs::path> paths;
  std::map<unsigned long, std::shared_ptr<const std::function<void()>>> actions;
  unsigned long next = 1;
  bool installed = false;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: the watcher may outlive static destruction
  return *instance;
}

// Written once before the handlers are installed, read by the handlers.
int g_wake_fd = -1;
// Set once an interruption has begun its clean-up.
std::atomic<bool> g_interrupting{false};

// Runs in signal context, where locks, allocation and logging are ruled out; write is permitted.
// errno is restored because the interrupted code may be about to read it.
void on_signal(int sig) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t ignored = ::write(g_wake_fd, &byte, 1);
  errno = saved_errno;
}

/// Removes a path; a folder that something still writes into may need a
/// second pass.
void remove_path(const fs::path& path) {
  std::error_code ec;
  // Passes follow each other without a wait. A path that still fails is logged, not thrown, so the
  // paths after it get their turn.
  for (int pass = 0; pass < 5; ++pass) {
    ec.clear();
    fs::remove_all(path, ec);
    if (!ec) return;
  }
  log::warn(kInterruptLog, "Could not remove {}: {}", path.string(), ec.message());
}

[[noreturn]] void end_interrupted(int sig) {
  // Set before the registry is read, so threads calling hold_if_interrupted stop from here on.
  g_interrupting.store(true);
  std::vector<fs::path> paths;
  std::vector<std::shared_ptr<const std::function<void()>>> actions;
  {
    // Entries are copied and the lock is dropped before anything runs, so an action may itself
    // release a CleanupPath without a deadlock. The shared pointers keep each function object
    // alive even if its OnInterrupt is destroyed meanwhile.
    std::lock_guard lock(registry().mutex);
    for (auto it = registry().paths.rbegin(); it != registry().paths.rend(); ++it) paths.push_back(it->second);
    for (auto it = registry().actions.rbegin(); it != registry().actions.rend(); ++it) actions.push_back(it->second);
  }
  // Output held back for its turn is written now: the process ends here.
  log::release_held_output();
  log::warn(kInterruptLog, "Interrupted by {}; removing what was not finished", sig == SIGINT ? "SIGINT" : "SIGTERM");
  for (const auto& action : actions) {
    try {
      (*action)();
    } catch (const std::exception& e) {
      log::warn(kInterruptLog, "A clean-up step failed: {}", e.what());
    }
  }
  for (const auto& path : paths) {
    log::debug(kInterruptLog, "Removing {}", path.string());
    remove_path(path);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  log::flush();
  // Other threads may still be running, so static destructors and exit handlers are skipped, which
  // is why the output is flushed by hand above. The status follows the shell's custom: 130 for
  // SIGINT (2), 143 for SIGTERM (15).
  std::_Exit(128 + sig);
}

void watch(int fd) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) end_interrupted(byte);
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe cannot fail otherwise: its writing end is never closed
  }
}

}  // namespace

CleanupPath::CleanupPath(fs::path path) {
  std::lock_guard lock(registry().mutex);
  id_ = registry().next++;
  registry().paths.emplace(id_, std::move(path));
}

// The path is created and registered under one lock, so an interruption cannot read the registry
// between the two steps and miss it. `create` must not use the registry itself, as the mutex is
// not recursive. If it throws, nothing is registered.
CleanupPath::CleanupPath(const std::function<fs::path()>& create) {
  std::lock_guard lock(registry().mutex);
  fs::path path = create();
  id_ = registry().next++;
  registry().paths.emplace(id_, std::move(path));
}

CleanupPath::~CleanupPath() { release(); }

// Only ends the registration; the path stays on disk. A second call does nothing, so the
// destructor may follow an explicit release.
void CleanupPath::release() {
  if (id_ == 0) return;
  std::lock_guard lock(registry().mutex);
  registry().paths.erase(id_);
  id_ = 0;
}

OnInterrupt::OnInterrupt(std::function<void()> action) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(action));
  std::lock_guard lock(registry().mutex);
  id_ = registry().next++;
  registry().actions.emplace(id_, std::move(shared));
}

OnInterrupt::~OnInterrupt() {
  std::lock_guard lock(registry().mutex);
  registry().actions.erase(id_);
}

void hold_if_interrupted() {
  if (!g_interrupting.load()) return;
  for (;;) ::pause();  // the interruption's thread ends the process
}

void install_handlers() {
  std::lock_guard lock(registry().mutex);
  if (registry().installed) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw IoError::from_errno();
  // The watcher starts before any handler is set, so a failure here leaves signal handling
  // unchanged, and a later call can try again because `installed` is still false.
  try {
    std::thread(watch, fds[0]).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw IoError(fmt::format("Cannot start the interruption watcher: {}", e.what()));
  }
  g_wake_fd = fds[1];
  for (int sig : kSignals) {
    struct sigaction previous {};
    ::sigaction(sig, nullptr, &previous);
    // A signal ignored when the process started, as under nohup, stays ignored. The flag is tested
    // first because sa_handler is meaningful only without SA_SIGINFO.
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Lets many blocking system calls resume after the handler instead of failing with EINTR while
    // the clean-up runs.
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
  registry().installed = true;
}

}  // namespace rux::interrupt
