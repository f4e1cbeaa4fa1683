#include "lib/tools/installation_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "lib/base/display_text.hpp"
#include "lib/base/error.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/fs/user_dirs.hpp"

namespace rux::installation_lock {
namespace fs = std::filesystem;
using messages::lookup_message;

namespace {

/// This process's hold: the descriptor while any Hold lives.
struct Held {
  std::mutex mutex;
  unsigned count = 0;
  int fd = -1;
  fs::path path;
  std::vector<fs::path> made;  ///< the folders above the lock file it made, outermost first
  std::unique_ptr<interrupt::OnInterrupt> on_interrupt;
};

Held& held() {
  static Held* h = new Held;  // never destroyed: an interruption may come while the process ends
  return *h;
}

/// This process's command line, its program named by its file name, with
/// control characters escaped.
std::string own_command() {
  std::string line;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return line;
  std::string raw;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && raw.size() < 65536)
    raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  bool first = true;
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string arg = raw.substr(start, end - start);
    if (first) arg = fs::path(arg).filename().string();
    if (!line.empty()) line += ' ';
    line += arg;
    first = false;
    start = end + 1;
  }
  return shown_text(line);
}

/// The holder's text in the lock file: "{pid}\n{command}\n".
std::string holder_text(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

[[noreturn]] void refuse(const fs::path& path) {
  const std::string text = holder_text(path);
  const std::size_t line = text.find('\n');
  const std::string pid = line == std::string::npos ? std::string() : text.substr(0, line);
  const bool number = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
  if (!number) throw Error(lookup_message("install.another_running_unknown"));
  std::string command = text.substr(line + 1);
  while (!command.empty() && command.back() == '\n') command.pop_back();
  throw Error(lookup_message("install.another_running", {{"pid", pid}, {"command", shown_text(command)}}));
}

[[noreturn]] void failed(const fs::path& path, int error) {
  throw Error(lookup_message(
      "install.lock_failed",
      {{"path", shown_text(path.string())}, {"error", os_error_text(std::error_code(error, std::system_category()))}}));
}

bool same_file(int fd, const fs::path& path) {
  struct stat open_info {
  }, path_info{};
  if (::fstat(fd, &open_info) != 0 || ::lstat(path.c_str(), &path_info) != 0) return false;
  return open_info.st_dev == path_info.st_dev && open_info.st_ino == path_info.st_ino;
}

/// Removes the lock file while this process still holds it (the next
/// holder makes a new one).
/// The folders it made go again once empty (what else arrived keeps them).
void let_go(Held& h) noexcept {
  if (h.fd < 0) return;
  if (same_file(h.fd, h.path)) ::unlink(h.path.c_str());
  ::close(h.fd);
  h.fd = -1;
  for (auto it = h.made.rbegin(); it != h.made.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) break;
  }
  h.made.clear();
}

/// Makes the folders missing above the lock file, outermost first; those it made.
std::vector<fs::path> make_folders_above(const fs::path& file) {
  std::vector<fs::path> missing;
  for (fs::path folder = file.parent_path(); !folder.empty() && folder != folder.root_path();
       folder = folder.parent_path()) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 || errno != ENOENT) break;
    missing.push_back(folder);
  }
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) break;
    made.push_back(*it);
  }
  return made;
}

}  // namespace

fs::path lock_file() {
  const auto data = user_dirs::local_data();
  if (!data) return {};
  return *data / "rux" / "installation.lock";
}

Hold::Hold() {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  if (h.count > 0) {
    ++h.count;
    return;
  }
  const fs::path path = lock_file();
  if (path.empty()) return;
  std::vector<fs::path> made = make_folders_above(path);
  auto undo = [&made] {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      if (::rmdir(it->c_str()) != 0) break;
    }
  };
  // A file removed by the holder that let go between our open and our lock
  // is no longer the lock: open the one at the path again.
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      const int error = errno;
      undo();
      failed(path, error);
    }
    int result = 0;
    do {
      result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      const int error = errno;
      ::close(fd);
      undo();
      if (error == EWOULDBLOCK) refuse(path);
      failed(path, error);
    }
    if (!same_file(fd, path)) {
      ::close(fd);
      if (attempt < 100) continue;
      undo();
      failed(path, EAGAIN);
    }
    const std::string text = std::to_string(::getpid()) + "\n" + own_command() + "\n";
    if (::ftruncate(fd, 0) == 0) {
      (void)!::pwrite(fd, text.data(), text.size(), 0);
    }
    h.fd = fd;
    break;
  }
  h.path = path;
  h.made = std::move(made);
  h.count = 1;
  // Registered before any take-away of the run, so run after them all.
  h.on_interrupt = std::make_unique<interrupt::OnInterrupt>([] {
    Held& held_now = held();
    std::lock_guard guard(held_now.mutex);
    let_go(held_now);
  });
}

Hold::~Hold() {
  Held& h = held();
  std::unique_ptr<interrupt::OnInterrupt> action;
  {
    std::lock_guard lock(h.mutex);
    if (h.count == 0 || --h.count > 0) return;
    action = std::move(h.on_interrupt);
  }
  action.reset();  // outside the lock: an interruption running now may hold it
  std::lock_guard lock(h.mutex);
  if (h.count == 0) let_go(h);
}

}  // namespace rux::installation_lock
