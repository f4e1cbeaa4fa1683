#pragma once
// Recording stand-ins for outside programs: a folder that is the whole PATH
// while the object lives, holding scripts that write the exact argument
// vector of every run (one file per run, arguments NUL-separated, so blanks,
// quotes and line breaks survive) before doing what the test asks of them.
// Real programs the code under test needs are linked in by name.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace rux::test {

class FakePrograms {
 public:
  FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  const std::filesystem::path& bin() const { return bin_; }
  /// The folder the runs are recorded in (also $FAKE_RECORDS in the scripts).
  const std::filesystem::path& records() const { return records_; }

  /// Links the real program (found in /usr/bin or /bin) into the folder.
  void link(const std::string& name);
  /// A stand-in that records its run, then runs `body` (sh, with "$@" intact).
  void add(const std::string& name, const std::string& body = "exit 0");
  void remove(const std::string& name);

  /// The arguments (without the program name) of each finished run of the
  /// program, in the order the runs started.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  /// Waits until `count` runs of the program are recorded; false on time-out
  /// (`timeout` times patience()).
  bool wait_for_calls(const std::string& name, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  TempDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path records_;
  std::unique_ptr<ScopedEnv> path_;
  std::unique_ptr<ScopedEnv> records_env_;
};

/// Waits until the file exists; false on time-out (`timeout` times patience()).
bool wait_for_file(const std::filesystem::path& file, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace rux::test
