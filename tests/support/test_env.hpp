#pragma once
// Helpers every test uses: temporary folders, a hermetic HOME, captured log
// records, and running outside programs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/logging.hpp"

namespace rux::test {

/// A fresh folder under the system temporary folder, removed with its tree.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

/// Makes `dir` the process's working folder for its lifetime, then restores
/// the one before (even when `dir` was removed meanwhile).
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

/// Sets (or with nullopt unsets) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// A temporary HOME for one test: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME point
/// inside it, git reads no system config and its global config is a file in it,
/// and the os-release file and udev rules folder of the prerequisites are
/// "etc/os-release" and "etc/udev/rules.d" inside it (neither created).
class HermeticHome {
 public:
  HermeticHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return dir_.path() / rel; }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
};

/// Captures every log record written while it lives.
class LogCapture {
 public:
  /// `whole_run`: the route keeps the whole run, as a log file does
  /// (log::Route::whole_run).
  explicit LogCapture(bool whole_run = false);
  ~LogCapture();
  std::vector<CapturedRecord> records() const;
  std::vector<std::string> messages(std::optional<log::Level> level = std::nullopt) const;
  bool contains(std::string_view message, std::optional<log::Level> level = std::nullopt) const;

 private:
  class CaptureSink;
  std::shared_ptr<CaptureSink> sink_;
};

/// How many times its own bound a test waits for what a busy machine makes
/// slow (a window to show, a page to answer, a program to end): the factor
/// in RUX_TEST_PATIENCE, 1 when it is unset or not a number from 1 to 100.
/// The bounds themselves fit a busy two-core machine; the factor is for a
/// slower one. Only the bounds of waits for an event grow, never what a test
/// checks: a wait that is met ends at once.
double patience();
/// `bound` times patience().
std::chrono::milliseconds patient(std::chrono::milliseconds bound);

struct ProcessResult {
  int status = -1;  ///< exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// Runs argv (searched on PATH) with extra environment variables, in `cwd`
/// when given, feeding `input` on standard input; waits at most `timeout_s`
/// (times patience()), then kills it.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const std::optional<std::filesystem::path>& cwd = std::nullopt,
                          const std::string& input = {}, int timeout_s = 120);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);
/// write_file (folders created), then the mode 0o755: a script to run.
void write_executable(const std::filesystem::path& path, std::string_view content);

/// The user and group id tests take on to run as an unprivileged user.
inline constexpr unsigned kUnprivilegedId = 54321;

/// Runs `body` as an unprivileged user, so that file permissions apply to it
/// as they do to a user. Run as root: `owned` and its whole tree are handed
/// to user and group kUnprivilegedId, and `body` runs in a child process
/// that first takes on that user (no supplementary groups). Otherwise it
/// runs here, as it is. Returns what `body` returned; a child that cannot
/// drop its rights, throws, crashes or outlives `timeout_s` gives a text that
/// says so. `body` must start no threads.
std::string run_unprivileged(const std::filesystem::path& owned, const std::function<std::string()>& body,
                             int timeout_s = 30);

/// The id of a process that has ended and been waited for (a run that is
/// gone, as the leftovers of a killed run name it).
int ended_process_id();

/// The what() of the rux::Error that `f` throws, or "<no error>".
std::string error_of(const std::function<void()>& f);

}  // namespace rux::test
