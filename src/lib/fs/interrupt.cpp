#include "lib/fs/interrupt.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/tree.hpp"

namespace rux::interrupt {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kInterruptLog = "rux::interrupt";
// SIGHUP (the terminal closed) and SIGQUIT end a run as SIGTERM does.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// How long a child has to end after it was handed the signal, and after SIGKILL.
constexpr auto kChildGrace = std::chrono::seconds(10);
constexpr auto kChildKilled = std::chrono::seconds(5);
// How long work that writes into a registered path, and the run's `Work`,
// have to stop and let go of it.
constexpr auto kWriterGrace = std::chrono::seconds(30);

struct Child {
  pid_t pid;
  bool own_group;
};

struct Registered {
  fs::path path;
  Removal removal;
  std::optional<std::stop_source> writer;  ///< the work still writing into the path
};

/// A thread doing the run's work (`Work`).
struct Worker {
  std::thread::id thread;
  int waiting = 0;       ///< `Waiting` values alive on the thread
  bool stopped = false;  ///< it reached a stop point after the interruption began
};

struct Registry {
  std::mutex mutex;
  std::map<unsigned long, Registered> paths;
  std::map<unsigned long, Worker> works;
  std::chrono::milliseconds writer_grace = kWriterGrace;
  std::map<unsigned long, std::shared_ptr<const std::function<void()>>> actions;
  std::map<unsigned long, Child> children;
  unsigned long next = 1;
  bool installed = false;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: the watcher may outlive static destruction
  return *instance;
}

// Written once before the handlers are installed, read by the handlers.
int g_wake_fd = -1;
// Set once the handlers are installed (read without the registry's lock,
// which a program's start holds).
std::atomic<bool> g_installed{false};
// Set once an interruption has begun its clean-up.
std::atomic<bool> g_interrupting{false};

// What an interruption by a key of the terminal runs first (set_terminal_key_handler).
std::function<void()>& terminal_key_handler() {
  static auto* handler = new std::function<void()>();  // never destroyed, as the registry
  return *handler;
}

// The byte the handler writes: the signal's number, with this bit when the
// terminal's driver sent it (a key typed there).
constexpr unsigned char kFromTerminal = 0x80;

void on_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const bool from_terminal = info != nullptr && info->si_code == SI_KERNEL;
  const unsigned char byte = static_cast<unsigned char>(sig) | (from_terminal ? kFromTerminal : 0);
  [[maybe_unused]] ssize_t ignored = ::write(g_wake_fd, &byte, 1);
  errno = saved_errno;
}

/// Removes a path; a folder that something still writes into may need a
/// second pass.
void remove_path(const fs::path& path) {
  std::string failure;
  for (int pass = 0; pass < 5; ++pass) {
    try {
      files::remove_directory_all(files::split(path).base, files::split(path).name);
      return;
    } catch (const IoError& e) {
      failure = e.what();
    }
  }
  log::warn(kInterruptLog, "Could not remove {}: {}", path.string(), failure);
}

/// Removes what a real folder holds and keeps the folder (never through a
/// link put in its place); something still writing into it may need a
/// second pass.
void empty_folder(const fs::path& folder) {
  std::string failure = "something is still written into it";
  for (int pass = 0; pass < 5; ++pass) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    try {
      files::remove_contents(files::split(folder).base, files::split(folder).name, ".git");
      if (fs::is_empty(folder, ec) && !ec) return;
    } catch (const IoError& e) {
      failure = e.code() ? e.code().message() : e.what();
    }
  }
  log::warn(kInterruptLog, "Could not empty {}: {}", folder.string(), failure);
}

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
  }
  return "a signal";
}

/// Whether the child has ended (it may wait to be reaped by its starter:
/// it is not reaped here).
bool child_ended(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return true;  // ECHILD: reaped already
  }
}

bool children_ended(const std::vector<Child>& children, std::chrono::steady_clock::duration within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    bool all = true;
    for (const Child& child : children) all = all && child_ended(child.pid);
    if (all) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void signal_children(const std::vector<Child>& children, int sig) {
  for (const Child& child : children) ::kill(child.own_group ? -child.pid : child.pid, sig);
}

/// Ends the programs the run started, with what they started in their
/// group, before anything they may still write into is removed.
void end_children(const std::vector<Child>& children, int sig) {
  if (children.empty()) return;
  log::debug(kInterruptLog, "Ending {} running program(s)", children.size());
  signal_children(children, sig);
  if (!children_ended(children, kChildGrace)) {
    log::warn(kInterruptLog, "A program did not end after {}; killing it", signal_name(sig));
    signal_children(children, SIGKILL);
    children_ended(children, kChildKilled);
  }
  // What the programs started and left running in their groups goes too.
  for (const Child& child : children)
    if (child.own_group) ::kill(-child.pid, SIGKILL);
}

/// Ends the process by the signal itself, so that the shell that started it
/// sees it killed by the signal (a script stops there too).
[[noreturn]] void end_by(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached: the default action of each of these signals ends the process
}

/// What still writes once the wait for it ended.
struct StillWriting {
  std::vector<unsigned long> writers;   ///< registered paths not let go of
  bool work = false;                    ///< a `Work` that has not stopped
  std::chrono::milliseconds waited{0};  ///< how long it was waited for, at most
};

/// Waits until the work writing into registered paths (asked to stop) has
/// let go of them and every thread of the run's `Work` has stopped
/// (bounded); what still writes then.
StillWriting wait_for_writers(const std::vector<unsigned long>& writers) {
  std::chrono::milliseconds grace;
  {
    std::lock_guard lock(registry().mutex);
    grace = registry().writer_grace;
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    StillWriting still;
    still.waited = grace;
    {
      std::lock_guard lock(registry().mutex);
      for (unsigned long id : writers)
        if (registry().paths.count(id) != 0) still.writers.push_back(id);
      for (const auto& [id, work] : registry().works)
        if (!work.stopped && work.waiting == 0) still.work = true;
    }
    if ((still.writers.empty() && !still.work) || std::chrono::steady_clock::now() >= deadline) return still;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

/// The calling thread has reached a stop point after the interruption began:
/// it writes nothing more and waits for the interruption to end the process.
[[noreturn]] void stop_here() {
  {
    std::lock_guard lock(registry().mutex);
    for (auto& [id, work] : registry().works)
      if (work.thread == std::this_thread::get_id()) work.stopped = true;
  }
  for (;;) ::pause();
}

[[noreturn]] void end_interrupted(int sig, bool from_terminal) {
  std::vector<std::shared_ptr<const std::function<void()>>> actions;
  std::vector<Child> children;
  std::vector<unsigned long> writers;
  std::vector<std::stop_source> stops;
  std::function<void()> key_handler;
  {
    // Begun as the registrations are taken: what registers later waits.
    std::lock_guard lock(registry().mutex);
    g_interrupting.store(true);
    for (auto it = registry().actions.rbegin(); it != registry().actions.rend(); ++it) actions.push_back(it->second);
    for (const auto& [id, child] : registry().children) children.push_back(child);
    for (const auto& [id, registered] : registry().paths) {
      if (!registered.writer) continue;
      writers.push_back(id);
      stops.push_back(*registered.writer);
    }
    if (from_terminal && (sig == SIGINT || sig == SIGQUIT)) key_handler = terminal_key_handler();
  }
  // The work writing into a path stops at its next step while the rest goes on.
  for (std::stop_source& stop : stops) stop.request_stop();
  // The terminal echoed the key where the next line starts.
  if (key_handler) key_handler();
  // Output held back for its turn is written now: the process ends here.
  log::release_held_output();
  log::warn(kInterruptLog, "Interrupted by {}; removing what was not finished", signal_name(sig));
  end_children(children, sig);
  // Nothing is removed or put back while something still writes.
  const StillWriting still = wait_for_writers(writers);
  if (still.work) {
    // The run's work did not stop: whatever is taken away or put back now
    // could be written again, or half, behind it. All stays as it is.
    std::vector<fs::path> left;
    {
      std::lock_guard lock(registry().mutex);
      for (auto it = registry().paths.rbegin(); it != registry().paths.rend(); ++it) left.push_back(it->second.path);
    }
    for (const fs::path& path : left)
      log::warn(kInterruptLog, "{}", messages::lookup_message("interrupt.path_left", {{"path", path.string()}}));
    log::warn(kInterruptLog, "{}",
              messages::lookup_message("interrupt.work_not_stopped",
                                       {{"seconds", std::to_string((still.waited.count() + 999) / 1000)}}));
    std::fflush(stdout);
    std::fflush(stderr);
    log::flush();
    end_by(sig);
  }
  // What is still registered now, latest first: what was finished or taken
  // away meanwhile is not touched again.
  std::vector<Registered> paths;
  {
    std::lock_guard lock(registry().mutex);
    for (auto it = registry().paths.rbegin(); it != registry().paths.rend(); ++it) {
      if (std::find(still.writers.begin(), still.writers.end(), it->first) != still.writers.end()) {
        log::warn(kInterruptLog, "{} is still being written into; it is left as it is", it->second.path.string());
        continue;
      }
      paths.push_back(it->second);
    }
  }
  for (const Registered& registered : paths) {
    if (registered.removal == Removal::Contents) {
      log::debug(kInterruptLog, "Emptying {}", registered.path.string());
      empty_folder(registered.path);
    } else {
      log::debug(kInterruptLog, "Removing {}", registered.path.string());
      remove_path(registered.path);
    }
  }
  // The actions find the folders the unfinished paths were in as the run's
  // own steps left them (a tool's folder without its unpacking folder).
  for (const auto& action : actions) {
    try {
      (*action)();
    } catch (const std::exception& e) {
      log::warn(kInterruptLog, "A clean-up step failed: {}", e.what());
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  log::flush();
  end_by(sig);
}

void watch(int fd) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) end_interrupted(byte & ~kFromTerminal, (byte & kFromTerminal) != 0);
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe cannot fail otherwise: its writing end is never closed
  }
}

}  // namespace

CleanupPath::CleanupPath(fs::path path, Removal removal) {
  std::lock_guard lock(registry().mutex);
  id_ = registry().next++;
  registry().paths.emplace(id_, Registered{std::move(path), removal, std::nullopt});
}

namespace {

/// Makes the path with `create` and registers it in one step, unless an
/// interruption has begun: then nothing is made (it may have taken its
/// paths and asked the writers it knows to stop already), and the calling
/// thread waits for it to end the process. The registration's id.
unsigned long register_made(const std::function<fs::path()>& create, Removal removal,
                            std::optional<std::stop_source> writer) {
  {
    std::lock_guard lock(registry().mutex);
    if (!g_interrupting.load()) {
      fs::path path = create();
      const unsigned long id = registry().next++;
      registry().paths.emplace(id, Registered{std::move(path), removal, std::move(writer)});
      return id;
    }
  }
  stop_here();
}

}  // namespace

CleanupPath::CleanupPath(const std::function<fs::path()>& create)
    : id_(register_made(create, Removal::Path, std::nullopt)) {}

CleanupPath::CleanupPath(fs::path path, Removal removal, std::stop_source writer)
    : id_(register_made([&] { return std::move(path); }, removal, std::move(writer))) {}

CleanupPath::CleanupPath(const std::function<fs::path()>& create, Removal removal, std::stop_source writer)
    : id_(register_made(create, removal, std::move(writer))) {}

CleanupPath::~CleanupPath() { release(); }

bool CleanupPath::finish() {
  std::lock_guard lock(registry().mutex);
  return !g_interrupting.load();
}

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

RunningChild::RunningChild(const std::function<pid_t()>& start, bool own_group) {
  {
    std::lock_guard lock(registry().mutex);
    if (!g_interrupting.load()) {
      pid_ = start();
      id_ = registry().next++;
      registry().children.emplace(id_, Child{pid_, own_group});
      return;
    }
  }
  // The interruption has taken the programs it ends: one started now would
  // outlive the process.
  stop_here();
}

RunningChild::~RunningChild() {
  std::lock_guard lock(registry().mutex);
  registry().children.erase(id_);
}

Work::Work() {
  {
    std::lock_guard lock(registry().mutex);
    if (!g_interrupting.load()) {
      id_ = registry().next++;
      registry().works.emplace(id_, Worker{std::this_thread::get_id()});
      return;
    }
  }
  stop_here();
}

Work::~Work() {
  std::lock_guard lock(registry().mutex);
  registry().works.erase(id_);
}

Waiting::Waiting() {
  std::lock_guard lock(registry().mutex);
  for (auto& [id, work] : registry().works)
    if (work.thread == std::this_thread::get_id()) ++work.waiting;
}

Waiting::~Waiting() {
  {
    std::lock_guard lock(registry().mutex);
    for (auto& [id, work] : registry().works)
      if (work.thread == std::this_thread::get_id() && work.waiting > 0) --work.waiting;
  }
  hold_if_interrupted();
}

bool handlers_installed() { return g_installed.load(); }

bool interrupted() { return g_interrupting.load(); }

void set_terminal_key_handler(std::function<void()> handler) {
  std::lock_guard lock(registry().mutex);
  terminal_key_handler() = std::move(handler);
}

void hold_if_interrupted() {
  if (!g_interrupting.load()) return;
  stop_here();  // the interruption's thread ends the process
}

void install_handlers() {
  std::lock_guard lock(registry().mutex);
  if (registry().installed) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw IoError::from_errno();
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
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    ::sigaction(sig, &action, nullptr);
  }
  registry().installed = true;
  g_installed.store(true);
}

#ifdef RUX_TESTING
namespace testing {
void set_writer_grace(std::chrono::milliseconds grace) {
  std::lock_guard lock(registry().mutex);
  registry().writer_grace = grace;
}
}  // namespace testing
#endif

}  // namespace rux::interrupt
