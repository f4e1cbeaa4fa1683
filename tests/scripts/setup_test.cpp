// scripts/setup against stand-ins for the package tools (a temporary PATH
// that holds no real apt-get): a second set-up that holds apt's locks is
// waited for, within a bound, and other failures end the set-up at once.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

/// The lines of a file, each without its line feed; none for a missing file.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  if (!fs::exists(file)) return out;
  std::string text = rux::test::read_file(file);
  // A final line feed adds no empty line: "a\nb\n" gives "a" and "b", because start then equals
  // the size.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed runs to the end of the text, and start then moves past it
    // and ends the loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& start) {
  std::size_t n = 0;
  // rfind from position 0 can match only at the start of the line; the comparison adds 1 or 0.
  for (const std::string& line : lines) n += line.rfind(start, 0) == 0;
  return n;
}

const char* const kListsLock =
    "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)\n"
    "E: Unable to lock directory /var/lib/apt/lists/";
const char* const kDpkgLock =
    "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)\n"
    "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?";

class SetupScript : public ::testing::Test {
 protected:
  // Must stay declared before bin and calls, whose initializers use it.
  rux::test::TempDir tmp;
  fs::path bin = tmp / "bin";
  fs::path calls = tmp / "calls";

  void SetUp() override {
    // The few real tools the script uses, and nothing else of the system.
    for (const char* tool : {"grep", "id", "mktemp", "tee", "rm", "dirname", "cat"}) {
      // Looked up through the test's own PATH, before run_setup narrows it to bin.
      rux::test::ProcessResult where = rux::test::run_process({"sh", "-c", std::string("command -v ") + tool});
      ASSERT_EQ(where.status, 0) << tool;
      fs::create_directories(bin);
      fs::create_symlink(where.out.substr(0, where.out.find('\n')), bin / tool);
    }
    // Every package is there but tmux.
    stand_in("dpkg-query",
             "for p; do :; done\n"
             "if [ \"$p\" = tmux ]; then printf 'deinstall ok config-files'; else printf 'install ok installed'; fi\n");
    // Only logs the request and returns at once, so long waits cost the test no time.
    stand_in("sleep", "echo \"sleep $*\" >> '" + calls.string() + "'\n");
    // Runs its arguments directly, so a command given to sudo is found in bin as well.
    stand_in("sudo", "exec \"$@\"\n");
    stand_in("node", "echo 20\n");
    stand_in("npm", "exit 0\n");
    stand_in("cmake", "exit 0\n");
  }

  void stand_in(const std::string& name, const std::string& body) {
    rux::test::write_executable(bin / name, "#!/bin/sh\n" + body);
  }

  /// apt-get: each command ("update", "install") fails with its text the
  /// given number of times (-1: always), then succeeds.
  void apt_get(int update_failures, const std::string& update_text, int install_failures,
               const std::string& install_text) {
    const std::string log = calls.string();
    // The texts go through files, so their quotes and line feeds need no shell quoting.
    rux::test::write_file(tmp / "update.text", update_text + "\n");
    rux::test::write_file(tmp / "install.text", install_text + "\n");
    // The loop over the arguments finds the command wherever it stands, as options come before it.
    // The script needs cat from bin for both the counter and the failure text.
    stand_in("apt-get", "echo \"apt-get $*\" >> '" + log +
                            "'\n"
                            "for a; do case $a in update|install) cmd=$a;; esac; done\n"
                            "if [ $cmd = update ]; then limit=" +
                            std::to_string(update_failures) + "; else limit=" + std::to_string(install_failures) +
                            "; fi\n"
                            "n=$(cat '" +
                            (tmp / "count.").string() +
                            "'$cmd 2>/dev/null || echo 0)\n"
                            "echo $((n + 1)) > '" +
                            (tmp / "count.").string() +
                            "'$cmd\n"
                            "if [ $limit -lt 0 ] || [ $n -lt $limit ]; then cat '" +
                            tmp.path().string() +
                            "'/$cmd.text >&2; exit 100; fi\n"
                            "echo \"$cmd done\"\n");
  }

  // The bound is passed in seconds as text; the default leaves ample room for the one or two waits
  // of the passing cases.
  rux::test::ProcessResult run_setup(const std::string& lock_wait_s = "900") {
    return rux::test::run_process({"/bin/bash", std::string(RUX_SOURCE_DIR) + "/scripts/setup", "--test"},
                                  {{"PATH", bin.string()}, {"RUX_SETUP_APT_LOCK_WAIT", lock_wait_s}}, tmp.path(), "",
                                  120);
  }
};

TEST_F(SetupScript, WaitsForAptsLocksWithinABoundAndStopsAtOtherFailures) {
  struct Case {
    std::string label;
    int update_failures;
    std::string update_text;
    int install_failures;
    std::string install_text;
    int status;
    std::size_t updates, installs, sleeps;
  };
  const std::string other = "E: Failed to fetch http://deb.example/dists/stable/InRelease  404  Not Found";
  // Every failure caused by a lock costs one sleep and one more try. Two failing updates therefore
  // give three updates, two sleeps and one install, while a failure without lock text ends with
  // status 100 after a single update and no install.
  const std::vector<Case> cases = {
      {"lists-lock-twice", 2, kListsLock, 0, "", 0, 3, 1, 2},
      {"dpkg-lock-once", 0, "", 1, kDpkgLock, 0, 1, 2, 1},
      {"another-failure", 1, other, 0, "", 100, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one folder. A count.update of 3 left from the first case would already
    // exceed the next limit, and the planned failure would not happen.
    fs::remove(calls);
    for (const char* cmd : {"update", "install"}) fs::remove(tmp / (std::string("count.") + cmd));
    apt_get(c.update_failures, c.update_text, c.install_failures, c.install_text);
    rux::test::ProcessResult r = run_setup();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::vector<std::string> log = lines_of(calls);
    // Each apt-get call has to begin with the lock timeout option, so these lines must add up to
    // all expected updates and installs.
    EXPECT_EQ(count_starting(log, "apt-get -o DPkg::Lock::Timeout="), c.updates + c.installs)
        << ::testing::PrintToString(log);
    EXPECT_EQ(count_starting(log, "sleep "), c.sleeps) << ::testing::PrintToString(log);
    std::size_t updates = 0, installs = 0;
    for (const std::string& line : log) {
      updates += line.find(" update -q") != std::string::npos;
      installs += line.find(" install -y -q --no-install-recommends tmux") != std::string::npos;
    }
    EXPECT_EQ(updates, c.updates);
    EXPECT_EQ(installs, c.installs);
    if (c.status == 0) {
      // Both passing cases meet a lock once or more, so the waiting message is expected along with
      // the output of the final install.
      EXPECT_NE(r.out.find("install done"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("waiting for it"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(other), std::string::npos) << r.err;
    }
  }
}

TEST_F(SetupScript, GivesUpOnALockThatStaysHeld) {
  // A limit of -1 makes every update fail, so only the bound can end the run.
  apt_get(-1, kListsLock, 0, "");
  rux::test::ProcessResult r = run_setup("15");
  EXPECT_EQ(r.status, 100);
  EXPECT_NE(r.err.find("apt's lock is still held after 15 s; giving up"), std::string::npos) << r.err;
  const std::vector<std::string> log = lines_of(calls);
  const std::size_t tries = count_starting(log, "apt-get ");
  // Sleeps lie between tries and none follows the last one. With a bound of 15 the tries come
  // after 0, 5 and 10 seconds of requested sleep: three tries, two sleeps.
  EXPECT_EQ(tries, count_starting(log, "sleep 5") + 1);
  EXPECT_EQ(tries, 3u);  // one every 5 s
  for (const std::string& line : log) {
    if (line.rfind("apt-get ", 0) == 0) {
      EXPECT_NE(line.find(" update -q"), std::string::npos) << "no install after it: " << line;
    }
  }
}

}  // namespace
