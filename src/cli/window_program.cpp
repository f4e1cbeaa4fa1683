#include "cli/window_program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"

namespace rux::cli {

namespace fs = std::filesystem;

fs::path window_program_path() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return {};
  return self.parent_path() / kWindowProgramName;
}

void exec_window_program(const fs::path& path, char** argv) {
  if (path.empty()) {
    throw Error("Cannot open the window: the folder of this program cannot be found (/proc/self/exe)");
  }
  std::fflush(nullptr);
  log::flush();
  ::execv(path.c_str(), argv);
  const int cause = errno;
  // A folder or a file that is no program gets a reason of its own: execv's
  // "Permission denied" or "Exec format error" would not say what is wrong.
  struct stat info {};
  std::string reason;
  if (cause == ENOENT) {
    reason = "it is missing (it belongs beside rux; reinstall rux with its window)";
  } else if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    reason = "it is not a file";
  } else if (cause == EACCES) {
    reason = "it is not executable";
  } else if (cause == ENOEXEC) {
    reason = "it is not a program for this machine";
  } else {
    reason = os_error_text(std::error_code(cause, std::system_category()));
  }
  throw Error(fmt::format("Cannot open the window: {} cannot be started: {}", debug_quote(path.string()), reason));
}

}  // namespace rux::cli
