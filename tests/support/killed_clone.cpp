/*
 * Forks a child that makes the checkout folder and clones into it, while the parent polls for the
 * child's end and turns that into a text. The child's own report travels over a pipe, which the
 * parent reads only after it has reaped the child, so the report has to fit in the pipe's buffer.
 */
#include "support/killed_clone.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "lib/base/channel.hpp"
#include "lib/framework/tarvik_clone.hpp"
#include "lib/git/clone.hpp"
#include "support/test_env.hpp"

namespace rux::test {

namespace fs = std::filesystem;

namespace {

/// Writes the text to the descriptor whole (a child's report).
void put(int fd, const std::string& text) {
  std::string_view rest = text;
  // One write may take only part of the text, so the loop goes on with the remainder; an error
  // other than an interruption drops the rest.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string clone_killed_once_marked(const fs::path& folder, const std::string& git_mirror,
                                     const std::map<std::string, std::string>& env) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "cannot make a pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "cannot fork";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string outcome = "returned";
    try {
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      // Set after the fork, the hook exists only in the child's memory, and clones made by the
      // test process itself are unaffected.
      rux::testing::set_clone_moment_hook([](rux::testing::CloneMoment moment, const fs::path&) {
        if (moment == rux::testing::CloneMoment::marked) ::kill(::getpid(), SIGKILL);
      });
      CheckoutFolder made = make_checkout_folder(folder);
      auto [tx, rx] = make_channel<git::ProgressMessage>();
      get_vesk_tarvik(folder.string(), std::nullopt, "v5.4", git_mirror, true, std::move(tx));
    } catch (const std::exception& e) {
      outcome = std::string("failed: ") + e.what();
    }
    put(pipe_fds[1], outcome);
    ::_exit(1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + patient(std::chrono::seconds(120));
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(pipe_fds[0]);
    return "did not end in time";
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  // The signal is looked at first because a child killed in the hook never reaches `put` and
  // leaves the pipe empty.
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return text.empty() ? "exited with " + std::to_string(WEXITSTATUS(status)) : text;
}

}  // namespace rux::test
