#include "lib/system/command_executor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/base/error.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/interrupt.hpp"

extern char** environ;

namespace rux {
namespace {

std::shared_mutex& environment_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

[[noreturn]] void throw_errno(int error) { throw IoError::from_code(std::error_code(error, std::system_category())); }

struct Pipe {
  Pipe(int read_end, int write_end) : read(read_end), write(write_end) {}
  UniqueFd read;
  UniqueFd write;
};

std::unique_ptr<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno);
  return std::make_unique<Pipe>(fds[0], fds[1]);
}

/// The caller's environment with the pairs laid over it, as "NAME=value" texts.
std::vector<std::string> child_environment(const EnvPairs* pairs) {
  std::vector<std::string> env;
  {
    std::shared_lock lock(environment_mutex());
    for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  }
  if (pairs) {
    for (const auto& [name, value] : *pairs) {
      std::string prefix = name + "=";
      bool replaced = false;
      for (auto& entry : env) {
        if (entry.compare(0, prefix.size(), prefix) == 0) {
          entry = prefix + value;
          replaced = true;
          break;
        }
      }
      if (!replaced) env.push_back(prefix + value);
    }
  }
  return env;
}

/// The program to start: a text with a "/" as it is, a bare name searched in
/// the PATH the child will have.
std::string resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) throw_errno(ENOENT);
  std::string search = "/bin:/usr/bin";
  for (const auto& entry : env) {
    if (entry.compare(0, 5, "PATH=") == 0) {
      search = entry.substr(5);
      break;
    }
  }
  int failure = ENOENT;
  size_t start = 0;
  while (true) {
    size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      failure = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw_errno(failure);
}

struct Capture {
  UniqueFd* out_write = nullptr;
  UniqueFd* err_write = nullptr;
};

/// Whether a captured child leads a process group of its own, so that an
/// interruption ends it with everything it started: only once the
/// interruption handlers are there to hand it the signal (a terminal's Ctrl-C
/// reaches only the terminal's process group), and never for sudo, which
/// may ask for a password on the terminal (a process group in the background
/// cannot read it).
bool own_group_for(const std::string& program) {
  return std::filesystem::path(program).filename() != "sudo" && interrupt::handlers_installed();
}

/// What a child is started with, every text and array made before the fork:
/// between the fork and the exec the child only calls what is safe there.
struct Launch {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  ///< the working folder, or none
  int out_fd = -1;            ///< with a capture: its standard output and error
  int err_fd = -1;
  bool capture = false;
  bool own_group = false;
  bool tied = true;  ///< it ends when this process ends (SIGKILL)
};

/// `from` at descriptor `to`, open across the exec.
bool put_at(int from, int to) {
  if (from != to) return ::dup2(from, to) == to;
  const int flags = ::fcntl(to, F_GETFD);
  return flags >= 0 && ::fcntl(to, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

/// Between a fork and the exec only calls that are safe there are made:
/// nothing allocates, locks or logs.

/// Writes `error` into `report` (closed by the exec) and ends the process.
[[noreturn]] void fail_start(int report, int error) {
  ssize_t written = ::write(report, &error, sizeof error);
  (void)written;
  ::_exit(127);
}

/// Every handled signal (and SIGPIPE, even when this process ignores it) at
/// its default action, the working folder and the streams as the launch
/// says. Signals stay blocked, so none of this process's handlers runs here.
void prepare_child(const Launch& launch, int report) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &current) != 0) continue;
    const bool plain = !(current.sa_flags & SA_SIGINFO);
    if (plain && (current.sa_handler == SIG_DFL || (current.sa_handler == SIG_IGN && sig != SIGPIPE))) continue;
    struct sigaction initial {};
    initial.sa_handler = SIG_DFL;
    sigemptyset(&initial.sa_mask);
    ::sigaction(sig, &initial, nullptr);
  }
  if (launch.dir && ::chdir(launch.dir) != 0) fail_start(report, errno);
  if (launch.capture) {
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) fail_start(report, errno);
    if (!put_at(null_fd, 0) || !put_at(launch.out_fd, 1) || !put_at(launch.err_fd, 2)) fail_start(report, errno);
  }
}

/// The program in place of this process, no signal blocked.
[[noreturn]] void exec_program(const Launch& launch, int report) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(launch.path, launch.argv, launch.envp);
  fail_start(report, errno);
}

/// The signal a keeper gets when the process that started it ends.
constexpr int kStarterEnded = SIGUSR1;

/// Sends SIGKILL to every child of the keeper (the program, and what the
/// program started and left: the keeper is their subreaper), and reaps them,
/// until none is left.
[[noreturn]] void end_everything(bool own_group) {
  char path[64] = "/proc/self/task/";
  {
    char digits[16];
    int n = 0;
    for (unsigned long pid = static_cast<unsigned long>(::getpid()); pid > 0 && n < 16; pid /= 10) {
      digits[n++] = static_cast<char>('0' + pid % 10);
    }
    std::size_t at = std::strlen(path);
    while (n > 0) path[at++] = digits[--n];
    std::memcpy(path + at, "/children", sizeof "/children");
  }
  for (int round = 0; round < 100000; ++round) {
    const int list = ::open(path, O_RDONLY | O_CLOEXEC);
    if (list < 0) {
      // No list of children: the process group is all that can be reached.
      if (own_group) ::kill(0, SIGKILL);
    } else {
      char buffer[4096];
      long pid = 0;
      ssize_t n;
      while ((n = ::read(list, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (buffer[i] >= '0' && buffer[i] <= '9') {
            pid = pid * 10 + (buffer[i] - '0');
          } else {
            if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
            pid = 0;
          }
        }
      }
      if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
      ::close(list);
    }
    int raw = 0;
    if (::waitpid(-1, &raw, 0) < 0 && errno == ECHILD) break;
  }
  ::_exit(128 + SIGKILL);
}

/// Ends the keeper as the program ended: the same exit code, or the same
/// signal.
[[noreturn]] void end_as(int raw) {
  if (WIFEXITED(raw)) ::_exit(WEXITSTATUS(raw));
  const int sig = WTERMSIG(raw);
  ::prctl(PR_SET_DUMPABLE, 0);  // no core file of the keeper
  struct sigaction initial {};
  initial.sa_handler = SIG_DFL;
  sigemptyset(&initial.sa_mask);
  ::sigaction(sig, &initial, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::kill(::getpid(), sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);
}

/// The keeper of a tied program: the process this one forked stands between
/// it and the program. It ends when this process ends (a parent-death signal,
/// which comes when the forking thread ends: `Spawner`'s, which lives as long
/// as the process) and then ends the program and everything the program
/// started (it is their subreaper, so a grandchild whose parent ended is its
/// child), so nothing a killed run started goes on writing. Otherwise it
/// hands on the signals this process sends it (when the program shares its
/// process group; in a group of its own the signal reaches the program
/// itself), and ends as the program ends. It holds no descriptor of this
/// process, so no lock of this process's outlives it through the keeper.
[[noreturn]] void keeper_side(const Launch& launch, pid_t parent, int report) {
  // Signals stay blocked (the spawner's thread blocks them all): the keeper
  // takes those it waits for with sigwaitinfo.
  if (::prctl(PR_SET_PDEATHSIG, kStarterEnded) != 0) fail_start(report, errno);
  if (::getppid() != parent) ::_exit(127);  // it ended before the signal was asked for
  if (launch.own_group && ::setpgid(0, 0) != 0) fail_start(report, errno);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail_start(report, errno);
  prepare_child(launch, report);
  const pid_t keeper = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) fail_start(report, errno);
  if (program == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_start(report, errno);
    if (::getppid() != keeper) ::_exit(127);
    exec_program(launch, report);
  }
  if (::close_range(0, ~0U, 0) != 0) {
    for (int fd = 0; fd < 65536; ++fd) ::close(fd);
  }
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, kStarterEnded, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&waited, sig);
  while (true) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&waited, &info);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      int raw = 0;
      pid_t ended;
      while ((ended = ::waitpid(-1, &raw, WNOHANG)) > 0) {
        if (ended == program) end_as(raw);
      }
    } else if (sig == kStarterEnded) {
      if (::getppid() != parent) end_everything(launch.own_group);
    } else if (!launch.own_group && info.si_code == SI_USER && info.si_pid == parent) {
      ::kill(program, sig);
    }
  }
}

/// The child's side of a fork: the keeper of a tied program, or the program.
[[noreturn]] void child_side(const Launch& launch, pid_t parent, int report) {
  if (launch.tied) keeper_side(launch, parent, report);
  if (launch.own_group && ::setpgid(0, 0) != 0) fail_start(report, errno);
  prepare_child(launch, report);
  exec_program(launch, report);
}

/// Forks and execs on the calling thread; the child's pid once its exec
/// worked, else rux::IoError with the errno of the step that failed.
pid_t fork_exec(const Launch& launch) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw_errno(errno);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  // No handler of this process runs in the child before it has put them
  // back to their defaults.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) child_side(launch, parent, report_write.get());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw_errno(fork_error);
  report_write.reset();
  int error = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    throw_errno(error);
  }
  return pid;
}

/// The one thread that forks every tied child. A parent-death signal comes
/// when the forking *thread* ends, and callers run on threads that end while
/// their child goes on (the window's tasks, the wizard's side checks), so
/// tied children are forked here, on a thread that is never ended before
/// the process: they end when the process does, however it ends. Made on
/// first use (in each process: a forked copy has no spawner thread) and never
/// destroyed, so no exit meets it torn down.
class Spawner {
 public:
  static Spawner& instance() {
    // A process forked from this one without an exec has none of its
    // threads, the spawner's neither: it makes a spawner of its own.
    static std::mutex* const guard = new std::mutex();
    static Spawner* spawner = nullptr;
    static pid_t owner = 0;
    std::lock_guard lock(*guard);
    if (spawner == nullptr || owner != ::getpid()) {
      spawner = new Spawner();
      owner = ::getpid();
    }
    return *spawner;
  }

  pid_t start(const Launch& launch) {
    Request request;
    request.launch = &launch;
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_all();
    done_.wait(lock, [&] { return request.done; });
    if (request.error) std::rethrow_exception(request.error);
    return request.pid;
  }

 private:
  struct Request {
    const Launch* launch = nullptr;
    pid_t pid = -1;
    std::exception_ptr error;
    bool done = false;
  };

  Spawner() {
    std::thread([this] { run(); }).detach();
  }

  [[noreturn]] void run() {
    // Signals go to the other threads.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        request->pid = fork_exec(*request->launch);
      } catch (...) {
        request->error = std::current_exception();
      }
      lock.lock();
      request->done = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
};

/// Starts the child. With a capture, standard input is /dev/null and standard
/// output and error go to the capture's pipes; without one the child shares
/// the caller's streams. `own_group`: it leads a process group of its own.
/// `tied`: it ends (SIGKILL) when this process ends, however it ends;
/// otherwise it outlives this process (the programs the window starts for
/// the user).
pid_t start_child(const std::string& program, const std::vector<std::string>& args, const EnvPairs* pairs,
                  const std::filesystem::path* dir, const Capture* capture, bool own_group = false, bool tied = true) {
  std::vector<std::string> env = child_environment(pairs);
  std::string path = resolve_program(program, env);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  Launch launch;
  launch.path = path.c_str();
  launch.argv = argv.data();
  launch.envp = envp.data();
  launch.dir = dir ? dir->c_str() : nullptr;
  if (capture) {
    launch.capture = true;
    launch.out_fd = capture->out_write->get();
    launch.err_fd = capture->err_write->get();
  }
  launch.own_group = own_group;
  launch.tied = tied;
  return tied ? Spawner::instance().start(launch) : fork_exec(launch);
}

ExitStatus status_from_wait(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

ExitStatus wait_for(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) throw_errno(errno);
  }
  return status_from_wait(raw);
}

/// Waits for a registered child: its registration ends once it has ended
/// and before it is reaped, so an interruption never signals a process id
/// that another process may have by then. A program that ended once an
/// interruption had begun (it ended it) is reported to no caller: the
/// thread stops here (interrupt::hold_if_interrupted).
ExitStatus wait_registered(pid_t pid, std::optional<interrupt::RunningChild>& running) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  running.reset();
  const ExitStatus status = wait_for(pid);
  interrupt::hold_if_interrupted();
  return status;
}

/// Reads both pipes together until both reach their end.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 65536> buffer;
  int open_count = 2;
  while (open_count > 0) {
    int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

ProcessOutput run_captured(const std::string& program, const std::vector<std::string>& args, const EnvPairs* pairs,
                           const std::filesystem::path* dir) {
  auto out_pipe = make_pipe();
  auto err_pipe = make_pipe();
  Capture capture{&out_pipe->write, &err_pipe->write};
  const bool own_group = own_group_for(program);
  std::optional<interrupt::RunningChild> running(
      std::in_place, [&] { return start_child(program, args, pairs, dir, &capture, own_group); }, own_group);
  const pid_t pid = running->pid();
  out_pipe->write.reset();
  err_pipe->write.reset();
  ProcessOutput output;
  try {
    drain(out_pipe->read.get(), err_pipe->read.get(), output.out, output.err);
  } catch (...) {
    ::kill(pid, SIGKILL);
    wait_registered(pid, running);
    throw;
  }
  output.status = wait_registered(pid, running);
  return output;
}

ExitStatus run_inherited(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path* dir) {
  // It shares the terminal, so it stays in the caller's process group.
  std::optional<interrupt::RunningChild> running(
      std::in_place, [&] { return start_child(program, args, nullptr, dir, nullptr); }, false);
  const pid_t pid = running->pid();
  return wait_registered(pid, running);
}

const std::string kBash = "bash";

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* name = ::sigabbrev_np(*signal);
    if (name) return fmt::format("signal: {} (SIG{})", *signal, name);
    return fmt::format("signal: {}", *signal);
  }
  return "exit status: unknown";
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) {
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
}

ExitStatus Child::wait() {
  if (!status_) status_ = wait_for(pid_);
  return *status_;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  int raw = 0;
  pid_t rc;
  while ((rc = ::waitpid(pid_, &raw, WNOHANG)) < 0) {
    if (errno != EINTR) throw_errno(errno);
  }
  if (rc == 0) return std::nullopt;
  status_ = status_from_wait(raw);
  return status_;
}

void Child::kill() {
  if (status_) return;
  if (::kill(pid_, SIGKILL) != 0) throw_errno(errno);
}

ProcessOutput DefaultExecutor::execute(const std::string& program, const std::vector<std::string>& args) const {
  return run_captured(program, args, nullptr, nullptr);
}

ProcessOutput DefaultExecutor::execute_with_env(const std::string& program, const std::vector<std::string>& args,
                                                EnvPairs env) const {
  return run_captured(program, args, &env, nullptr);
}

ProcessOutput DefaultExecutor::execute_with_dir(const std::string& program, const std::vector<std::string>& args,
                                                const std::filesystem::path& dir) const {
  return run_captured(program, args, nullptr, &dir);
}

Child DefaultExecutor::spawn_with_dir(const std::string& program, const std::vector<std::string>& args,
                                      const std::filesystem::path& dir) const {
  return Child(start_child(program, args, nullptr, &dir, nullptr));
}

Child DefaultExecutor::spawn_detached_with_dir(const std::string& program, const std::vector<std::string>& args,
                                               const std::filesystem::path& dir) const {
  return Child(start_child(program, args, nullptr, &dir, nullptr, false, false));
}

ProcessOutput DefaultExecutor::run_script_from_string(const std::string& script) const {
  return run_captured(kBash, {"-c", script}, nullptr, nullptr);
}

ExitStatus DefaultExecutor::run_script_from_string_streaming(const std::string& script) const {
  return run_inherited(kBash, {"-c", script}, nullptr);
}

ProcessOutput DefaultExecutor::run_script_from_string_with_dir(const std::string& script,
                                                               const std::filesystem::path& dir) const {
  return run_captured(kBash, {"-c", script}, nullptr, &dir);
}

ExitStatus DefaultExecutor::run_script_from_string_streaming_with_dir(const std::string& script,
                                                                      const std::filesystem::path& dir) const {
  return run_inherited(kBash, {"-c", script}, &dir);
}

std::unique_ptr<CommandExecutor> host_executor() { return std::make_unique<DefaultExecutor>(); }

ProcessOutput execute_command(const std::string& program, const std::vector<std::string>& args) {
  auto executor = host_executor();
  return executor->execute(program, args);
}

ProcessOutput execute_command_direct_with_env(const std::string& program, const std::vector<std::string>& args,
                                              EnvPairs env) {
  auto executor = host_executor();
  std::vector<std::string> copy = args;
  return executor->execute_with_env(program, copy, std::move(env));
}

void set_process_env(const std::string& name, const std::string& value) {
  std::unique_lock lock(environment_mutex());
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_process_env(const std::string& name) {
  std::unique_lock lock(environment_mutex());
  ::unsetenv(name.c_str());
}

std::optional<std::string> get_process_env(const std::string& name) {
  std::shared_lock lock(environment_mutex());
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace rux
