#include "lib/system/command_executor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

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

/// Starts the child. With a capture, standard input is /dev/null and standard
/// output and error go to the capture's pipes; without one the child shares
/// the caller's streams. `own_group`: it leads a process group of its own.
pid_t start_child(const std::string& program, const std::vector<std::string>& args, const EnvPairs* pairs,
                  const std::filesystem::path* dir, const Capture* capture, bool own_group = false) {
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

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) throw_errno(rc);
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw_errno(rc);
  }
  struct Cleanup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(actions);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&actions, &attr};

  // The child starts with no blocked signals and SIGPIPE at its default, even
  // when this process ignores it.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  if (dir) {
    rc = posix_spawn_file_actions_addchdir_np(&actions, dir->c_str());
    if (rc != 0) throw_errno(rc);
  }
  if (capture) {
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, capture->out_write->get(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, capture->err_write->get(), 2);
    if (rc != 0) throw_errno(rc);
  }

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) throw_errno(rc);
  return pid;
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
/// that another process may have by then.
ExitStatus wait_registered(pid_t pid, std::optional<interrupt::RunningChild>& running) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  running.reset();
  return wait_for(pid);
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
