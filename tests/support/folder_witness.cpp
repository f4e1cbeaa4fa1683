#include "support/folder_witness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string_view>

#include "support/test_env.hpp"

extern char** environ;

namespace rux::test {

namespace {

constexpr const char* kWitnessAttribute = "user.rux-test";
constexpr std::string_view kWitnessValue = "set before";

}  // namespace

FolderWitness::FolderWitness(const std::filesystem::path& folder) : folder_(folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("no folder: " + folder.string());
  device_ = st.st_dev;
  inode_ = st.st_ino;
  attributes_ = ::setxattr(folder.c_str(), kWitnessAttribute, kWitnessValue.data(), kWitnessValue.size(), 0) == 0;

  int ask[2];
  int answer[2];
  if (::pipe2(ask, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  if (::pipe2(answer, O_CLOEXEC) != 0) {
    ::close(ask[0]);
    ::close(ask[1]);
    throw std::runtime_error("cannot make a pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ask[0], 0);
  posix_spawn_file_actions_adddup2(&actions, answer[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  const char* argv[] = {"/bin/sh", "-c", "read -r name && cat -- \"$name\"", nullptr};
  const int rc = ::posix_spawn(&shell_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ask[0]);
  ::close(answer[1]);
  if (rc != 0) {
    ::close(ask[1]);
    ::close(answer[0]);
    shell_ = -1;
    throw std::runtime_error("cannot start a shell");
  }
  ask_ = ask[1];
  answer_fd_ = answer[0];
}

FolderWitness::~FolderWitness() {
  if (ask_ >= 0) ::close(ask_);
  if (answer_fd_ >= 0) ::close(answer_fd_);
  if (shell_ > 0) {
    ::kill(shell_, SIGKILL);
    int status = 0;
    ::waitpid(shell_, &status, 0);
  }
}

bool FolderWitness::same_folder() const {
  struct stat st {};
  return ::stat(folder_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

bool FolderWitness::attribute_kept() const {
  char value[64];
  const ssize_t n = ::getxattr(folder_.c_str(), kWitnessAttribute, value, sizeof value);
  return n >= 0 && std::string_view(value, static_cast<std::size_t>(n)) == kWitnessValue;
}

std::string FolderWitness::read_by_the_program_in_it(const std::string& file) {
  if (ask_ < 0 || shell_ <= 0) return "";
  const std::string line = file + "\n";
  [[maybe_unused]] const ssize_t written = ::write(ask_, line.data(), line.size());
  ::close(ask_);
  ask_ = -1;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + patient(std::chrono::seconds(30));
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{answer_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(answer_fd_, buffer, sizeof buffer);
    if (n <= 0) break;  // the shell ended
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(answer_fd_);
  answer_fd_ = -1;
  ::kill(shell_, SIGKILL);  // ended already, unless the time ran out
  int status = 0;
  ::waitpid(shell_, &status, 0);
  shell_ = -1;
  return out;
}

}  // namespace rux::test
