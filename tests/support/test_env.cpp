/*
 * Gives tests scope objects that change process-wide state in their constructor and put it back in
 * their destructor, along with functions that run child processes and collect their output through
 * pipes. HermeticHome combines the simpler scopes: one TempDir and a list of ScopedEnv that point
 * into it. run_process and run_unprivileged share one shape: a deadline stretched by patient(), a
 * poll loop, SIGKILL when time is up, then waitpid. The environment belongs to the whole process,
 * so scopes that set the same variable must end in the reverse order of their start.
 */
#include "support/test_env.hpp"

#include "lib/base/error.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace rux::test {
namespace fs = std::filesystem;

namespace {

/// A test program's own local data folder (rux keeps the key of its marks
/// there): a case that marks a folder without a HermeticHome never writes into
/// the real HOME. Named, not made: rux makes it on first use, and it goes when
/// the program ends.
struct ProgramDataHome {
  fs::path folder;
  ProgramDataHome() {
    // The error_code overloads matter here: an exception thrown during static initialisation would
    // end the program before any test ran.
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    folder = temp / ("rux-test-data-" + std::to_string(::getpid()));
    fs::remove_all(folder, ec);  // of a program long gone with the same number
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  ~ProgramDataHome() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};
// Built before main, so the variable is set by the time a test runs. Its destructor runs at normal
// exit only; children forked below leave through _exit and so do not delete the folder under their
// parent.
const ProgramDataHome g_program_data_home;

}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("rux-test-" + std::to_string(gen() % 1000000000000ULL));
    std::error_code ec;
    // create_directory returns false for a name already taken, so an existing folder is not
    // adopted; the loop draws another name, up to 100 times.
    if (fs::create_directory(candidate, ec)) {
      // Resolves links in the temporary folder's own path, so that path_ equals what a child
      // process reports as its working folder.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory and permissions both follow links, so without the link test a link to an
    // outside folder would get that folder's mode changed. The iterator descends only on the next
    // increment, so the rights added here already count when it enters the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer. old_ stays empty only when the
  // variable was unset, so an old value of "" comes back as "" and not as unset.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

HermeticHome::HermeticHome() {
  // ScopedEnv can be neither copied nor moved, hence the pointers. env_ is declared after dir_ and
  // so is destroyed first: the variables are restored before the folder they name is removed.
  auto set = [&](const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  };
  set("HOME", dir_.path().string());
  set("XDG_DATA_HOME", (dir_.path() / ".local/share").string());
  set("XDG_CONFIG_HOME", (dir_.path() / ".config").string());
  set("GIT_CONFIG_NOSYSTEM", "1");
  set("GIT_CONFIG_GLOBAL", (dir_.path() / ".gitconfig").string());
  set("GIT_AUTHOR_NAME", "Rux Test");
  set("GIT_AUTHOR_EMAIL", "test@example.invalid");
  set("GIT_COMMITTER_NAME", "Rux Test");
  set("GIT_COMMITTER_EMAIL", "test@example.invalid");
  // The system files the prerequisites read and write stay inside the HOME.
  set("RUX_TEST_OS_RELEASE", (dir_.path() / "etc/os-release").string());
  set("RUX_TEST_UDEV_RULES_DIR", (dir_.path() / "etc/udev/rules.d").string());
  // Fixes the branch name that git init gives, whatever default the installed git has.
  write_file(dir_.path() / ".gitconfig", "[init]\n\tdefaultBranch = master\n");
}

class LogCapture::CaptureSink final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    // Pairs with the lock in records(), so that threads may log while a test reads.
    std::lock_guard lock(mutex);
    records.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  mutable std::mutex mutex;
  std::vector<CapturedRecord> records;
};

LogCapture::LogCapture(bool whole_run) : sink_(std::make_shared<CaptureSink>()) {
  log::add_route({sink_, log::Level::Trace, {}, whole_run});
}

// The call names no route, so do not count on other routes outliving a capture.
LogCapture::~LogCapture() { log::clear_routes(); }

// Returns a copy made under the lock; messages() and contains() then loop over it without holding
// the lock.
std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->records;
}

std::vector<std::string> LogCapture::messages(std::optional<log::Level> level) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (!level || r.level == *level) out.push_back(r.message);
  }
  return out;
}

// Compares the whole message for equality; a part of a message does not match.
bool LogCapture::contains(std::string_view message, std::optional<log::Level> level) const {
  for (const auto& r : records()) {
    if (r.message == message && (!level || r.level == *level)) return true;
  }
  return false;
}

double patience() {
  // Read once, at the first call; later changes to the variable have no effect.
  static const double factor = [] {
    const char* text = std::getenv("RUX_TEST_PATIENCE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // The text must be used up and in range: "1.5" gives 1.5, while "2x", "0.5" and "nan" all give
    // 1.
    return *end == '\0' && value >= 1 && value <= 100 ? value : 1.0;
  }();
  return factor;
}

std::chrono::milliseconds patient(std::chrono::milliseconds bound) {
  // Rounds down to whole milliseconds: 15 ms at a factor of 1.5 is 22 ms.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(bound.count() * patience()));
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::optional<fs::path>& cwd, const std::string& input, int timeout_s) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // With O_CLOEXEC the program keeps only the copies made by dup2 on 0, 1 and 2. Otherwise it
  // would hold the write end of its own input and could not see it end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

  // A map keeps one entry per name, so values in env replace inherited ones. Splitting at the
  // first '=' keeps any later ones in the value.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // Filled only once env_strings is complete, since growing that vector could move the strings
  // these pointers refer to.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends, or reading the output would not reach its end after the
  // child has gone.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.status = 127;
    result.err = "spawn failed";
    return result;
  }
  // A program may exit without reading its input; the write then fails with EPIPE instead of
  // ending the test program. The setting stays for the rest of the process.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  if (input.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  } else {
    // A blocking write of a large input could hang while the program itself waits for its full
    // output pipe to be read.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + patient(std::chrono::seconds(timeout_s));
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Output read so far is kept, and the status becomes 128 + 9 = 137 if the kill is what ended
    // the program.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; out_idx = n++; }
    if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; err_idx = n++; }
    if (in_pipe[1] >= 0) { fds[n] = {in_pipe[1], POLLOUT, 0}; in_idx = n++; }
    // An interrupted poll goes round again, and the time left is worked out afresh.
    if (poll(fds, n, static_cast<int>(std::min<long>(left.count(), 1000))) < 0) continue;
    auto drain = [&](int idx, int fd, bool& open, std::string& into) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read; only a read that
      // yields nothing closes the stream.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) into.append(buf, static_cast<std::size_t>(got)); else open = false;
    };
    drain(out_idx, out_pipe[0], out_open, result.out);
    drain(err_idx, err_pipe[0], err_open, result.err);
    if (in_idx >= 0 && (fds[in_idx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in_pipe[1], input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // Closing after the last byte gives the program its end of input; one that reads to the end
      // would otherwise wait for the deadline.
      if (put < 0 || written == input.size()) { close(in_pipe[1]); in_pipe[1] = -1; }
    }
  }
  if (in_pipe[1] >= 0) close(in_pipe[1]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  return result;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, std::string_view content) {
  // A bare file name has an empty parent path, for which there is no folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void write_executable(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
  fs::permissions(path, static_cast<fs::perms>(0755));
}

namespace {

void hand_over(const fs::path& path, uid_t uid, gid_t gid) {
  // lchown changes a link itself, and symlink_status below keeps the walk from entering linked
  // folders, so nothing outside the tree changes owner.
  if (::lchown(path.c_str(), uid, gid) != 0) throw std::runtime_error("cannot hand over " + path.string());
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (const auto& entry : fs::directory_iterator(path)) hand_over(entry.path(), uid, gid);
}

/// In the child: drops to the unprivileged user, runs `body` and writes what
/// it returned to `out`. Never returns.
[[noreturn]] void run_child(int out, const std::function<std::string()>& body) {
  std::string text;
  // run_unprivileged does not look at this exit status; a failure reaches the test through the
  // text.
  int status = 0;
  const gid_t gid = kUnprivilegedId;
  // The order is fixed: once the user id is dropped, the process may no longer change its groups.
  // Setting the real, effective and saved ids together leaves no way back to root.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
    text = std::string("<could not become the unprivileged user: ") + std::strerror(errno) + ">";
    status = 1;
  } else {
    // An exception must not leave the child, or it would unwind into the copied test runner and
    // carry on there as a second one.
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("<exception: ") + e.what() + ">";
      status = 1;
    } catch (...) {
      text = "<exception>";
      status = 1;
    }
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t put = ::write(out, rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  ::_exit(status);
}

}  // namespace

int ended_process_id() {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) ::_exit(0);
  // Reaping matters: until it is waited for, an ended child still holds its id and looks present
  // to kill(pid, 0).
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

std::string run_unprivileged(const fs::path& owned, const std::function<std::string()>& body, int timeout_s) {
  // On this path exceptions from body reach the caller and timeout_s does not apply.
  if (::geteuid() != 0) return body();
  hand_over(owned, kUnprivilegedId, kUnprivilegedId);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  // The child works on a copy of memory, so whatever body changes in captured variables is lost;
  // only its returned text comes back.
  if (pid == 0) {
    ::close(pipe_fds[0]);
    run_child(pipe_fds[1], body);
  }
  ::close(pipe_fds[1]);
  std::string text;
  bool timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + patient(std::chrono::seconds(timeout_s));
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fd{pipe_fds[0], POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) continue;
    ssize_t got = ::read(pipe_fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Tested first, because the SIGKILL sent above would otherwise be reported as a crash by signal
  // 9.
  if (timed_out) return "<the unprivileged run took longer than " + std::to_string(timeout_s) + " s>";
  if (WIFSIGNALED(wstatus)) return text + "<ended by signal " + std::to_string(WTERMSIG(wstatus)) + ">";
  return text;
}

// Only rux::Error is turned into text; any other exception passes through to the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const rux::Error& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace rux::test
