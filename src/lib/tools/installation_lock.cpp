#include "lib/tools/installation_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "lib/base/display_text.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/base/unique_fd.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/fs/made_by_run.hpp"
#include "lib/fs/user_dirs.hpp"

namespace rux::installation_lock {
namespace fs = std::filesystem;
using messages::lookup_message;

namespace {

/// The mode of the lock file rux makes.
constexpr mode_t kLockMode = 0600;
/// The most of the holder's text that is read.
constexpr std::uint64_t kMaxHolderText = 65536;

/// This process's hold: the descriptor while any Hold lives.
struct Held {
  std::mutex mutex;
  unsigned count = 0;
  UniqueFd fd;
  fs::path path;
  std::vector<fs::path> made;  ///< the folders above the lock file it made, outermost first
  std::unique_ptr<interrupt::OnInterrupt> on_interrupt;
};

Held& held() {
  static Held* h = new Held;  // never destroyed: an interruption may come while the process ends
  return *h;
}

/// A text of a command line as it may be shown or stored: the passwords of
/// its addresses redacted, control characters escaped.
std::string shown_command(std::string_view text) { return shown_text(log::redact_url_passwords(text)); }

/// This process's command line, its program named by its file name, each
/// argument as shown_command has it.
std::string own_command() {
  std::string raw;
  try {
    raw = read_file("/proc/self/cmdline");
  } catch (const Error&) {
    return {};
  }
  std::string line;
  bool first = true;
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string arg = raw.substr(start, end - start);
    if (first) arg = fs::path(arg).filename().string();
    if (!line.empty()) line += ' ';
    line += shown_command(arg);
    first = false;
    start = end + 1;
  }
  return line;
}

[[noreturn]] void refuse_as_running(const std::string& pid, const std::string& command) {
  throw Error(lookup_message("install.another_running", {{"pid", pid}, {"command", command}}));
}

/// Refuses for the holder of the opened lock file: its text "{pid}\n{command}\n".
[[noreturn]] void refuse(int fd) {
  std::string text;
  try {
    text = read_to_end(fd, kMaxHolderText).value_or(std::string());
  } catch (const Error&) {
    text.clear();
  }
  const std::size_t line = text.find('\n');
  const std::string pid = line == std::string::npos ? std::string() : text.substr(0, line);
  const bool number = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
  if (!number) throw Error(lookup_message("install.another_running_unknown"));
  std::string command = text.substr(line + 1);
  while (!command.empty() && command.back() == '\n') command.pop_back();
  // A lock file of an earlier release holds the command line as it was.
  refuse_as_running(pid, shown_command(command));
}

[[noreturn]] void failed(const fs::path& path, int error) {
  throw Error(lookup_message(
      "install.lock_failed",
      {{"path", shown_text(path.string())}, {"error", os_error_text(std::error_code(error, std::system_category()))}}));
}

/// Why the entry of this status is not a lock file rux made (a regular file
/// of its user, of the mode rux gives it and of no other name), as
/// "install.lock_why.*" says it; none when it is one.
std::optional<std::string> not_a_lock(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return lookup_message("install.lock_why.link");
  if (S_ISDIR(info.st_mode)) return lookup_message("install.lock_why.folder");
  if (S_ISFIFO(info.st_mode)) return lookup_message("install.lock_why.pipe");
  if (!S_ISREG(info.st_mode)) return lookup_message("install.lock_why.other_kind");
  if (info.st_uid != ::geteuid()) {
    return lookup_message("install.lock_why.not_yours",
                          {{"uid", std::to_string(info.st_uid)}, {"euid", std::to_string(::geteuid())}});
  }
  if ((info.st_mode & 07777) != kLockMode)
    return lookup_message("install.lock_why.mode", {{"mode", fmt::format("{:04o}", info.st_mode & 07777)}});
  if (info.st_nlink != 1) return lookup_message("install.lock_why.names", {{"count", std::to_string(info.st_nlink)}});
  return std::nullopt;
}

[[noreturn]] void refuse_entry(const fs::path& path, const std::string& why) {
  throw Error(lookup_message("install.lock_not_rux", {{"path", shown_text(path.string())}, {"why", why}}));
}

bool same_file(int fd, const fs::path& path) {
  struct stat open_info {
  }, path_info{};
  if (::fstat(fd, &open_info) != 0 || ::lstat(path.c_str(), &path_info) != 0) return false;
  return open_info.st_dev == path_info.st_dev && open_info.st_ino == path_info.st_ino;
}

void remove_made(std::vector<fs::path>& made) noexcept {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) break;
  }
  made.clear();
}

/// Removes the lock file while this process still holds it and it is still
/// the file it locked (the next holder makes a new one).
/// The folders it made go again once empty (what else arrived keeps them).
void let_go(Held& h) noexcept {
  if (!h.fd.valid()) return;
  if (same_file(h.fd.get(), h.path)) ::unlink(h.path.c_str());
  h.fd.reset();
  remove_made(h.made);
}

/// The lock file at `path` opened for writing: the one there when it is a
/// lock rux made (not_a_lock), else a new one of kLockMode; never through
/// a link and never waiting for a pipe's writer. Invalid when the entry at
/// the path changed meanwhile (to be tried again). Throws the refusal of
/// an entry that is not a lock rux made, or "install.lock_failed".
UniqueFd open_lock_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) failed(path, errno);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kLockMode));
    if (!fd.valid()) {
      if (errno == EEXIST) return fd;
      failed(path, errno);
    }
    // The umask may have taken some of the mode away.
    if (::fchmod(fd.get(), kLockMode) != 0) {
      const int error = errno;
      ::unlink(path.c_str());
      failed(path, error);
    }
    return fd;
  }
  if (auto why = not_a_lock(info)) refuse_entry(path, *why);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return fd;
    if (errno == ELOOP) refuse_entry(path, lookup_message("install.lock_why.link"));
    failed(path, errno);
  }
  // What was opened is what was looked at, or it is looked at again.
  if (::fstat(fd.get(), &info) != 0) failed(path, errno);
  if (auto why = not_a_lock(info)) refuse_entry(path, *why);
  return fd;
}

}  // namespace

fs::path lock_file() {
  const auto data = user_dirs::local_data();
  if (!data) return {};
  return *data / "rux" / "installation.lock";
}

Hold::Hold(For what) {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  if (h.count > 0) {
    // A removal runs alone, also in the process that installs (the window).
    if (what == For::removal) refuse_as_running(std::to_string(::getpid()), own_command());
    ++h.count;
    return;
  }
  const fs::path path = lock_file();
  if (path.empty()) return;
  std::vector<fs::path> made;
  try {
    made = made_by_run::make_folders_untold(path.parent_path());
  } catch (const IoError& e) {
    failed(path, e.code().value() != 0 ? e.code().value() : EIO);
  }
  try {
    // A file removed by the holder that let go between our open and our
    // lock is no longer the lock: open the one at the path again.
    for (int attempt = 0;; ++attempt) {
      UniqueFd fd = open_lock_file(path);
      if (fd.valid()) {
        int result = 0;
        do {
          result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
          if (errno == EWOULDBLOCK) refuse(fd.get());
          failed(path, errno);
        }
        if (same_file(fd.get(), path)) {
          const std::string text = std::to_string(::getpid()) + "\n" + own_command() + "\n";
          if (::ftruncate(fd.get(), 0) == 0) {
            (void)!::pwrite(fd.get(), text.data(), text.size(), 0);
          }
          h.fd = std::move(fd);
          break;
        }
      }
      if (attempt >= 100) failed(path, EAGAIN);
    }
  } catch (...) {
    remove_made(made);
    throw;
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
