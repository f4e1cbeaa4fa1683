#include "gui/utils/paths.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using rux::gui::utils::is_path_empty_or_nonexistent;
using rux::test::LogCapture;
using rux::test::TempDir;
using rux::test::write_file;

TEST(IsPathEmptyOrNonexistent, Table) {
  TempDir dir;
  fs::create_directories(dir / "taken/v5.1");
  fs::create_directories(dir / "others/v4.4");
  fs::create_directories(dir / "full/anything");
  write_file(dir / "file", "x");
  write_file(dir / "file_named/v5.0", "x");
  fs::create_directory_symlink(dir / "others", dir / "link_to_dir");
  fs::create_symlink(dir / "file", dir / "link_to_file");
  const std::vector<std::string> versions = {"v5.1", "v5.0"};
  struct Case {
    std::string path;
    std::vector<std::string> versions;
    bool answer;
  };
  const Case cases[] = {
      {(dir / "missing").string(), versions, true},
      {(dir / "missing/deeper").string(), versions, true},
      {(dir / "file").string(), versions, false},
      {(dir / "file").string(), {}, false},
      {(dir / "full").string(), {}, true},  // whatever it holds
      {(dir / "taken").string(), versions, false},
      {(dir / "others").string(), versions, true},
      {(dir / "file_named").string(), versions, false},  // a file of the name counts too
      {(dir / "link_to_dir").string(), versions, true},
      {(dir / "link_to_file").string(), versions, false},
      {(dir / "file/below").string(), versions, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_path_empty_or_nonexistent(c.path, c.versions), c.answer) << c.path;
}

TEST(IsPathEmptyOrNonexistent, RecordsWhatItChecks) {
  TempDir dir;
  LogCapture log;
  is_path_empty_or_nonexistent(dir.path().string(), {"v5.1", "v\"5"});
  EXPECT_TRUE(log.contains("Checking if path is empty or non-existent: " + dir.path().string() +
                               " with versions: [\"v5.1\", \"v\\\"5\"]",
                           rux::log::Level::Info));
}

TEST(IsPathEmptyOrNonexistent, RelativePathsAreTakenFromTheWorkingFolder) {
  TempDir dir;
  fs::create_directories(dir / "base/v5.1");
  rux::test::ScopedCwd in(dir.path());
  EXPECT_FALSE(is_path_empty_or_nonexistent("base", {"v5.1"}));
  EXPECT_TRUE(is_path_empty_or_nonexistent("base", {"v5.0"}));
  EXPECT_TRUE(is_path_empty_or_nonexistent("~", {}));  // no tilde expansion: no such folder here
}

TEST(IsPathEmptyOrNonexistent, AFolderThatCannotBeListedIsRefusedWithARecord) {
  TempDir dir;
  fs::create_directories(dir / "full");
  // With every descriptor in use the folder cannot be opened for listing,
  // also for root. Done in a child process, which reports by its status.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LogCapture log;
    // One record and one error text before the descriptors run out: the
    // sanitizer build checks each dynamic type once, with descriptors of its own.
    rux::log::info("test", "warming up {}", rux::os_error_text(std::error_code(EMFILE, std::system_category())));
    rlimit limit{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    while (::dup(0) >= 0) {
    }
    bool answer = is_path_empty_or_nonexistent((dir / "full").string(), {"v5.1"});
    auto errors = log.messages(rux::log::Level::Error);
    bool as_expected = !answer && errors.size() == 1 &&
                       errors[0] == "Failed to read directory " + (dir / "full").string() +
                                        ": Too many open files (os error 24)";
    if (!as_expected) {
      std::string seen = std::string(answer ? "true" : "false") + ": " + (errors.empty() ? "no error record" : errors[0]);
      (void)!::write(2, seen.data(), seen.size());
    }
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
