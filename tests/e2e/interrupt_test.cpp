// Installations of the real rux binary that end part way: stopped by
// SIGINT or SIGTERM (status 130 / 143, nothing unfinished left behind) or
// killed outright (SIGKILL, which no program can clean up after), then run
// again. The loopback world holds its answer in the middle of a pack or a
// tool archive until it is released, which these tests never do while the run
// lives, so that the signal provably finds the run there.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fs/tree.hpp"
#include "lib/system/system_dependencies.hpp"
#include "support/download_folder_cases.hpp"
#include "support/folder_witness.hpp"
#include "support/killed_clone.hpp"
#include "support/maker_world.hpp"
#include "support/offline_archive.hpp"
#include "support/rux_home.hpp"
#include "support/rux_made.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace rux::test {
namespace {

/// The outside services' addresses, every one at a closed loopback port:
/// an offline run that reaches for any of them fails.
constexpr const char* kEveryAddressClosed = R"({"code_host_url": "http://127.0.0.1:9", "raw_content_url": "http://127.0.0.1:9",
    "mirror_code_host": "127.0.0.1:9", "download_server_url": "http://127.0.0.1:9",
    "download_server_cn_url": "http://127.0.0.1:9", "pypi_url": "http://127.0.0.1:9/simple",
    "pypi_mirror_2_url": "http://127.0.0.1:9", "pypi_mirror_3_url": "http://127.0.0.1:9",
    "pypi_mirror_4_url": "http://127.0.0.1:9"})";

/// What a file of /proc holds; empty when it cannot be read, as when its
/// process ends meanwhile (the read fails with ESRCH).
std::string proc_text(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

/// Waits up to `seconds` (times the tests' patience) for `ready`, checking every 50 ms.
bool eventually(const std::function<bool()>& ready, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + test::patient(std::chrono::seconds(seconds));
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

/// The names in `folder` that contain `part` (none when the folder is missing).
std::vector<std::string> entries_with(const fs::path& folder, const std::string& part) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  return names;
}

/// Whether the process runs a program of one of the `names` and has not
/// ended (a zombie, ended and not yet reaped, has).
bool runs_as(pid_t pid, std::initializer_list<std::string_view> names) {
  const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");  // "pid (name) state ..."
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  bool named = false;
  for (std::string_view name : names) named = named || stat.find(fmt::format("({})", name)) != std::string::npos;
  char state = 0;
  std::istringstream(stat.substr(close + 1)) >> state;
  return named && state != 'Z';
}

/// Makes the package database stand-in of `home` stop on its first run, so
/// that a run of rux is held inside its prerequisites check for as long as
/// the test wants: it leaves its process id in a file, then becomes a sleep
/// of 10 minutes that only a signal ends. Later runs answer at once.
class StalledPackageQuery {
 public:
  explicit StalledPackageQuery(const RuxHome& home)
      : bin_(home.home() / "bin/dpkg-query"),
        real_(home.home() / "stand-ins/dpkg-query"),
        reached_(home.home() / "stand-ins/reached") {
    fs::create_directories(real_.parent_path());
    fs::rename(bin_, real_);
    const std::string reached = "'" + reached_.string() + "'";
    write_executable(bin_, "#!/bin/sh\nif [ ! -e " + reached + " ]; then\n  echo $$ > " + reached + ".part && mv " +
                               reached + ".part " + reached + "\n  exec sleep 600\nfi\nexec '" + real_.string() +
                               "' \"$@\"\n");
  }
  /// Ends a stand-in still waiting.
  ~StalledPackageQuery() {
    if (alive()) ::kill(pid(), SIGKILL);
  }
  StalledPackageQuery(const StalledPackageQuery&) = delete;
  StalledPackageQuery& operator=(const StalledPackageQuery&) = delete;

  /// Whether the stand-in has started to wait.
  bool reached() const { return fs::exists(reached_); }
  /// Whether the waiting stand-in still runs (a zombie, ended and not yet
  /// reaped, does not).
  bool alive() const { return reached() && runs_as(pid(), {"dpkg-query", "sleep"}); }

 private:
  pid_t pid() const { return static_cast<pid_t>(std::stol(read_file(reached_))); }
  fs::path bin_, real_, reached_;
};

/// The environment of a run of rux in `home`: this process's, with the
/// home's variables over it, as "NAME=value" entries.
std::vector<std::string> environment_of(const RuxHome& home) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (auto eq = entry.find('='); eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : home.env()) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  return env_text;
}

/// The texts as the null-terminated array exec takes (pointing into them).
std::vector<char*> exec_array(std::vector<std::string>& texts) {
  std::vector<char*> array;
  for (auto& text : texts) array.push_back(text.data());
  array.push_back(nullptr);
  return array;
}

/// The rux binary running in the background in a session of its own (no
/// controlling terminal), its output going to files.
class Running {
 public:
  Running(const RuxHome& home, const std::vector<std::string>& args, const fs::path& cwd) {
    out_ = home.home() / ("out-" + std::to_string(++count_));
    err_ = out_.string() + ".err";
    std::vector<std::string> env_text = environment_of(home);
    std::vector<char*> envp = exec_array(env_text);
    std::vector<std::string> argv_text{RUX_BINARY_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv = exec_array(argv_text);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
  }
  ~Running() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  pid_t pid() const { return pid_; }
  /// Whether the process still runs (it has not been waited for).
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  /// Sends the signal to the process alone (its children go on).
  void signal(int sig) const { ::kill(pid_, sig); }
  /// The exit status (128 + signal when a signal ended it), or -1 after
  /// `seconds`, when the whole session is killed.
  int wait(int seconds) {
    eventually([&] { return !running(); }, seconds);
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = -1;
    }
    return *status_;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.use_package_manager_stand_in(debian_prerequisites(home_));
    home_.set_env("GIT_CONFIG_NOSYSTEM", "1");
    home_.set_env("GIT_CONFIG_GLOBAL", (home_.home() / ".gitconfig").string());
    home_.set_env("PIP_CONFIG_FILE", "/dev/null");
    home_.set_env("PIP_DISABLE_PIP_VERSION_CHECK", "1");
    home_.set_env("no_proxy", "*");
    write_file(home_.home() / ".gitconfig", "");
    fs::create_directories(home_.home() / "etc/udev/rules.d");
    fs::create_directories(work_);
  }

  MakerWorld& world() {
    if (!world_) {
      world_.emplace(MakerWorld::Options{.framework = true, .python_index = true});
      world_->put_file("index.html", "<html>the maker's download server</html>\n");
      nlohmann::json endpoints{
          {"code_host_url", "https://github.com"},
          {"raw_content_url", world_->base_url()},
          {"mirror_code_host", "mirror-code-host.invalid"},
          {"download_server_url", world_->base_url()},
          {"download_server_cn_url", world_->base_url()},
          {"pypi_url", world_->url("/simple")},
          {"pypi_mirror_2_url", world_->url("/pypi/simple")},
          {"pypi_mirror_3_url", world_->url("/simple")},
          {"pypi_mirror_4_url", world_->url("/simple")},
      };
      home_.set_endpoints_json(endpoints.dump());
    }
    return *world_;
  }

  std::vector<std::string> install() {
    return {"--do-not-track",   "true",           "install",     "--tarvik-mirror", world().url("/git"), "--mirror",
            world().base_url(), "--tarvik-tools", "vesk-elf-gcc"};
  }

  /// Whether the world was asked for a submodule's pack.
  bool submodule_pack_asked() {
    for (const auto& r : world().requests()) {
      if (r.path.find("tarvik-common") != std::string::npos && r.path.find("git-upload-pack") != std::string::npos &&
          r.method == "POST") {
        return true;
      }
    }
    return false;
  }

  /// Whether pip has asked the loopback index for anything.
  bool pip_asked() {
    for (const auto& r : world().requests()) {
      if (r.path.starts_with("/pypi/") || r.path.starts_with("/simple/")) return true;
    }
    return false;
  }

  /// Every entry below HOME (links not followed), but rux's log, which
  /// every run writes, the key of its marks, made once for good, and the
  /// output files of `Running`. The first call runs `rux list`, so
  /// that what every command's start makes is there before.
  std::vector<std::string> home_listing() {
    if (!listed_) {
      auto listed = home_.run({"--do-not-track", "true", "list"}, work_);
      EXPECT_EQ(listed.status, 0) << listed.err;
      listed_ = true;
    }
    const fs::path logs = home_.log_path().parent_path();
    std::vector<std::string> listing = tree_snapshot_without(home_.home(), {logs, logs.parent_path() / "mark-key"});
    const std::string outputs = (home_.home() / "out-").string();
    std::erase_if(listing, [&](const std::string& entry) { return entry.starts_with(outputs); });
    return listing;
  }

  fs::path version_folder() const { return home_.home() / ".ombrix/v5.4"; }
  fs::path framework() const { return version_folder() / "vesk-tarvik"; }
  fs::path downloads() const { return home_.home() / ".ombrix/dist"; }
  std::vector<std::string> clone_folders() const { return entries_with(version_folder(), ".rux-clone-"); }
  std::vector<std::string> part_files() const { return entries_with(downloads(), ".rux-download-"); }

  void expect_complete_installation(const ProcessResult& r) {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(framework() / "components/tarvik-common/third_party/tarvik-deep/deep.c")) << r.out;
    auto status = run_process({"git", "-C", framework().string(), "status", "--porcelain"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "");
    auto submodules = run_process({"git", "-C", framework().string(), "submodule", "status", "--recursive"});
    EXPECT_EQ(submodules.status, 0) << submodules.err;
    // " <id> <path>" for a submodule at its recorded commit; "-" not checked out, "+" elsewhere.
    std::istringstream lines(submodules.out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) EXPECT_EQ(line.substr(0, 1), " ") << line;
    EXPECT_EQ(count, 2) << submodules.out;
    auto fsck = run_process({"git", "-C", framework().string(), "fsck"});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    EXPECT_THAT(clone_folders(), IsEmpty());
    EXPECT_THAT(part_files(), IsEmpty());
    ASSERT_EQ(home_.registry().tarvik_installed.size(), 1u);
    EXPECT_EQ(home_.registry().tarvik_installed[0].path, framework().string());
  }

  std::optional<MakerWorld> world_;
  RuxHome home_;
  fs::path work_ = home_.home() / "work";
  bool listed_ = false;
};

TEST_F(Interrupted, ACheckoutLeftIncompleteByAnEarlierRunIsNeverRecorded) {
  // What an interrupted clone of an earlier release left in the framework's
  // place: the framework checked out, a submodule with an unborn HEAD.
  auto clone = run_process({"git", "-c", "advice.detachedHead=false", "clone", "--quiet", "--branch", "v5.4",
                            "--recurse-submodules", world().repo_url(), framework().string()},
                           {{"GIT_CONFIG_NOSYSTEM", "1"}});
  ASSERT_EQ(clone.status, 0) << clone.err;
  const fs::path sub_git = framework() / ".git/modules/components/tarvik-common";
  write_file(sub_git / "HEAD", "ref: refs/heads/unborn\n");
  home_.write_two_installations();  // a registry without the broken folder
  const std::string registry = read_file(home_.registry_path());

  auto again = home_.run(install(), work_, 280);
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_THAT(again.err, HasSubstr("The folder " + framework().string() +
                                   " holds an incomplete VESK-TARVIK checkout (the submodule "
                                   "components/tarvik-common has no commit checked out)"));
  EXPECT_THAT(again.err, HasSubstr("Remove the folder"));
  EXPECT_EQ(read_file(home_.registry_path()), registry) << "nothing recorded";
  EXPECT_THAT(again.out, Not(HasSubstr("successfully installed")));
}

struct Stop {
  int signal;
  std::string name;
};

class InterruptedBySignal : public Interrupted, public ::testing::WithParamInterface<Stop> {};

TEST_P(InterruptedBySignal, WhileThePythonCheckStillRunsBesideTheCloneLeavesNothingBehind) {
  // The check waits for the download server's root page while the clone
  // waits in the middle of the submodule's pack.
  const fs::path temporary = home_.home() / "tmp";
  fs::create_directories(temporary);
  home_.set_env("TMPDIR", temporary.string());
  world().set_rules(nlohmann::json::array({{{"path", "/"}, {"delay", 110}, {"until_released", true}},
                                           {{"path_regex", "tarvik-common(\\.git)?/git-upload-pack"},
                                            {"method", "POST"},
                                            {"stall_mid_body", 110},
                                            {"until_released", true}}}));
  Running run(home_, install(), work_);
  ASSERT_TRUE(eventually([&] { return submodule_pack_asked() || !run.running(); }, 200)) << run.out();
  ASSERT_TRUE(run.running()) << run.out() << run.err();
  ASSERT_FALSE(world().requests_to("/").empty()) << "the check is still waiting";
  EXPECT_THAT(run.out(), Not(HasSubstr("[PASS]")));
  run.signal(GetParam().signal);
  EXPECT_EQ(run.wait(60), 128 + GetParam().signal) << run.out() << run.err();
  // The check and the clone end because the run was stopped, not because
  // they failed: no failure of theirs is reported.
  EXPECT_THAT(run.err(), Not(HasSubstr("Error executing CLI"))) << run.err();
  EXPECT_THAT(clone_folders(), IsEmpty()) << "the unfinished clone is removed";
  EXPECT_TRUE(!fs::exists(framework()) || fs::is_empty(framework()));
  EXPECT_THAT(entries_with(temporary, "rux-venv-check-"), IsEmpty());
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
  // What was held back for the check's lines is written out before the end.
  const std::string log = read_file(home_.log_path());
  EXPECT_THAT(log, HasSubstr("Running python sanity check"));
  EXPECT_THAT(log, HasSubstr("Cloning VESK-TARVIK"));
  EXPECT_THAT(log, HasSubstr("Interrupted by " + GetParam().name));
  EXPECT_LT(log.find("Cloning VESK-TARVIK"), log.find("Interrupted by " + GetParam().name));
}

TEST_P(InterruptedBySignal, WhileThePythonCheckRunsAProgramReportsNoFailureOfTheCheck) {
  // The interpreter's HTTPS probe is still running when the signal comes;
  // the signal ends it with the run.
  const fs::path bin = home_.home() / "python-bin";
  const fs::path probing = home_.home() / "probing";
  write_executable(bin / "python3", "#!/bin/sh\ncase \"$*\" in *urllib.request*) : > '" + probing.string() +
                                        "'; sleep 100; exit 1;; esac\nexec /usr/bin/python3 \"$@\"\n");
  home_.prepend_path(bin);
  Running run(home_, install(), work_);
  ASSERT_TRUE(eventually([&] { return fs::exists(probing) || !run.running(); }, 200)) << run.out();
  ASSERT_TRUE(run.running()) << run.out() << run.err();
  run.signal(GetParam().signal);
  EXPECT_EQ(run.wait(60), 128 + GetParam().signal) << run.out() << run.err();
  EXPECT_THAT(run.out(), Not(HasSubstr("[FAIL]"))) << run.out();
  EXPECT_THAT(run.err(), Not(HasSubstr("Error executing CLI"))) << run.err();
  EXPECT_THAT(read_file(home_.log_path()), HasSubstr("Interrupted by " + GetParam().name));
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
}

TEST_P(InterruptedBySignal, DuringAToolDownloadLeavesNoPartFile) {
  world().set_rules(nlohmann::json::array({{{"path_prefix", "/ombrix/tarvik-tools/releases/download/"},
                                            {"stall_mid_body", 110},
                                            {"until_released", true}}}));
  Running run(home_, install(), work_);
  ASSERT_TRUE(eventually([&] { return !part_files().empty() || !run.running(); }, 250)) << run.out();
  ASSERT_TRUE(run.running()) << run.out() << run.err();
  run.signal(GetParam().signal);
  EXPECT_EQ(run.wait(60), 128 + GetParam().signal) << run.out() << run.err();
  EXPECT_THAT(part_files(), IsEmpty());
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
}

TEST_P(InterruptedBySignal, DuringAnOfflineInstallationRemovesTheUnpackedArchive) {
  const fs::path archive = make_offline_archive(work_, home_.home() / ".gitconfig");
  home_.set_endpoints_json(kEveryAddressClosed);
  const fs::path temporary = home_.home() / "tmp";
  fs::create_directories(temporary);
  home_.set_env("TMPDIR", temporary.string());
  // The archive is unpacked before the prerequisites check, which waits in
  // the package database until the signal has come.
  StalledPackageQuery query(home_);
  Running run(home_, {"--do-not-track", "true", "install", "--use-local-archive", archive.string()}, work_);
  ASSERT_TRUE(eventually([&] { return query.reached() || !run.running(); }, 120)) << run.out() << run.err();
  ASSERT_TRUE(run.running()) << run.out() << run.err();
  const std::vector<std::string> unpacked = entries_with(temporary, "rux-offline-");
  ASSERT_EQ(unpacked.size(), 1u) << ::testing::PrintToString(unpacked);
  ASSERT_FALSE(fs::is_empty(temporary / unpacked[0])) << "the archive is unpacked";
  run.signal(GetParam().signal);
  EXPECT_EQ(run.wait(60), 128 + GetParam().signal) << run.out() << run.err();
  EXPECT_FALSE(query.alive()) << "the program rux was waiting for is ended before rux ends";
  EXPECT_THAT(entries_with(temporary, "rux-offline-"), IsEmpty()) << "the unpacked archive is gone";
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
}

// A first installation stopped while pip waits for the index takes away
// what it made (its checkout, tools, downloads and environment), as its
// failure would: HOME is as it was, and nothing is recorded. In a layout
// whose folders were not there (the command's start makes only the
// registry's, in `~/.ombrix/tools`) the folders the run made above its
// version folder and its tools folder go too.
TEST_P(InterruptedBySignal, AFirstInstallationStoppedWhilePipRunsLeavesHomeAsItWas) {
  const fs::path elsewhere = home_.home() / "elsewhere";
  struct Layout {
    std::string name;
    std::vector<std::string> options;
    fs::path framework;
  };
  for (const Layout& layout : {Layout{"the default layout", {}, framework()},
                               Layout{"folders that were not there",
                                      {"--path", (elsewhere / "a/inst").string(), "--tool-install-folder-name",
                                       (elsewhere / "b/tools").string()},
                                      elsewhere / "a/inst/v5.4/vesk-tarvik"}}) {
    SCOPED_TRACE(layout.name);
    world().set_rules(nlohmann::json::array(
        {{{"path_regex", "^/(pypi|simple|packages)/"}, {"stall_mid_body", 110}, {"until_released", true}}}));
    world().clear_requests();
    const std::vector<std::string> before = home_listing();
    const std::size_t logged = fs::exists(home_.log_path()) ? read_file(home_.log_path()).size() : 0;
    {
      std::vector<std::string> args = install();
      args.insert(args.end(), layout.options.begin(), layout.options.end());
      Running run(home_, args, work_);
      ASSERT_TRUE(eventually([&] { return pip_asked() || !run.running(); }, 250)) << run.out();
      ASSERT_TRUE(run.running()) << run.out() << run.err();
      ASSERT_TRUE(fs::exists(layout.framework)) << "the clone is in place";
      run.signal(GetParam().signal);
      EXPECT_EQ(run.wait(60), 128 + GetParam().signal) << run.out() << run.err();
    }
    world().release_held();
    world().clear_rules();
    EXPECT_EQ(home_listing(), before);
    EXPECT_TRUE(home_.registry().tarvik_installed.empty());
    EXPECT_THAT(read_file(home_.log_path()).substr(logged),
                HasSubstr("The installation was interrupted: what it made for"));
  }
}

// A first installation in the default layout, where the download folder
// and the tool's folders are not there yet, fails at pip after the user
// saved a file into the download folder the run made (as a browser saving
// into a new folder would) and one into the tool's version folder the run
// unpacked: the take-away removes only what the run put into them, keeps
// each folder with the user's file, and its lines name what stays.
TEST_F(Interrupted, AFailedFirstInstallationKeepsWhatTheUserSavedIntoTheFoldersItMade) {
  // pip's first question waits until the user's files are saved, then finds nothing.
  const nlohmann::json pip = {{"path_regex", "^/(pypi|simple|packages)/"}, {"status", 404}};
  nlohmann::json held = pip;
  held.update({{"delay", 110}, {"until_released", true}, {"times", 1}});
  world().set_rules(nlohmann::json::array({held, pip}));
  const std::vector<std::string> before = home_listing();
  ASSERT_FALSE(fs::exists(downloads())) << "the run makes the download folder";
  const fs::path tool = home_.home() / ".ombrix/tools/vesk-elf-gcc";
  ASSERT_FALSE(fs::exists(tool)) << "the run makes the tool's folders";
  Running run(home_, install(), work_);
  ASSERT_TRUE(eventually([&] { return pip_asked() || !run.running(); }, 250)) << run.out();
  ASSERT_TRUE(run.running()) << run.out() << run.err();
  std::vector<fs::path> versions;
  for (const auto& entry : fs::directory_iterator(tool)) versions.push_back(entry.path());
  ASSERT_EQ(versions.size(), 1u) << "the tool is unpacked";
  const fs::path version = versions[0];
  ASSERT_TRUE(fs::exists(version / ".rux-made"));
  write_file(downloads() / "statement.pdf", "the user's statement\n");
  write_file(version / "notes.txt", "the user's notes\n");
  world().release_held();
  EXPECT_EQ(run.wait(120), 1) << run.out() << run.err();
  world().clear_rules();
  EXPECT_EQ(read_file(downloads() / "statement.pdf"), "the user's statement\n");
  EXPECT_EQ(read_file(version / "notes.txt"), "the user's notes\n");
  // Of what the run made only those two folders stay, holding the user's
  // files: the download folder by the clean-up's rule (it keeps its mark),
  // the tool's version folder without its mark, so no later run takes it for rux's.
  EXPECT_THAT(entries_with(downloads(), ""), ::testing::UnorderedElementsAre("statement.pdf", ".rux-made"));
  EXPECT_THAT(entries_with(version, ""), ::testing::ElementsAre("notes.txt"));
  std::vector<std::string> after = home_listing();
  const std::vector<fs::path> kept{downloads(), tool};
  std::erase_if(after, [&](const std::string& entry) {
    return std::any_of(kept.begin(), kept.end(), [&](const fs::path& folder) {
      return entry.starts_with(folder.string() + ":") || entry.starts_with(folder.string() + "/");
    });
  });
  EXPECT_EQ(after, before) << "nothing else of the run stays";
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
  const std::string log = read_file(home_.log_path());
  EXPECT_THAT(log, HasSubstr("Keeping the tool download folder " + downloads().string() +
                             ": it holds more than this run's downloads"));
  EXPECT_THAT(log, HasSubstr("Kept \"" + version.string() +
                             "\", which this installation made: it holds what the installation did not put there "
                             "(\"notes.txt\"), which stays with it"));
  EXPECT_THAT(log, HasSubstr("The installation failed: what it made for \"" + version_folder().string() +
                             "\" was taken away again, but for what the lines above name"));
}

// A first installation from the offline archive stopped in its last step
// (the components' sync waits) takes away what its copies wrote: the
// archive's components in the tools folder (and the tools folder with them
// when the run made it) and the tool archives copied into a download folder
// of the user's, whose own file stays: HOME is as it was.
TEST_F(Interrupted, AnOfflineFirstInstallationStoppedInItsLastStepTakesAwayWhatItsCopiesWrote) {
  const fs::path archive = make_offline_archive(work_, home_.home() / ".gitconfig");
  home_.set_endpoints_json(kEveryAddressClosed);
  const fs::path bin = home_.home() / "stand-ins/sync-bin";
  const fs::path reached = home_.home() / "stand-ins/sync-reached";
  write_executable(bin / "quillet", "#!/bin/sh\n: > '" + reached.string() + "'\nexec sleep 100\n");
  home_.prepend_path(bin);
  const fs::path users_downloads = home_.home() / "Downloads";
  write_file(users_downloads / "paper.pdf", "%PDF the user's paper\n");
  const fs::path elsewhere = home_.home() / "elsewhere";
  struct Layout {
    std::string name;
    std::vector<std::string> options;
    fs::path tools;
  };
  for (const Layout& layout :
       {Layout{"the default layout", {}, home_.home() / ".ombrix/tools"},
        Layout{"the user's download folder, a tools folder that was not there",
               {"--tool-download-folder-name", users_downloads.string(), "--tool-install-folder-name",
                (elsewhere / "b/tools").string()},
               elsewhere / "b/tools"}}) {
    SCOPED_TRACE(layout.name);
    fs::remove(reached);
    // What the post-install steps before the sync wrote outside the
    // installation (the udev rules in the system's folder) is no part of
    // it, nor is the stand-in's own mark.
    auto of_the_run = [&](std::vector<std::string> listing) {
      const std::vector<std::string> outside{(home_.home() / "etc/udev/rules.d/").string(), reached.string() + ":"};
      std::erase_if(listing, [&](const std::string& entry) {
        return std::any_of(outside.begin(), outside.end(),
                           [&](const std::string& prefix) { return entry.starts_with(prefix); });
      });
      return listing;
    };
    const std::vector<std::string> before = of_the_run(home_listing());
    {
      std::vector<std::string> args{"--do-not-track", "true", "install", "--use-local-archive", archive.string()};
      args.insert(args.end(), layout.options.begin(), layout.options.end());
      Running run(home_, args, work_);
      ASSERT_TRUE(eventually([&] { return fs::exists(reached) || !run.running(); }, 280)) << run.out() << run.err();
      ASSERT_TRUE(run.running()) << run.out() << run.err();
      ASSERT_TRUE(fs::exists(layout.tools / "registry/component.yml"))
          << "the archive's components are in the tools folder";
      run.signal(SIGINT);
      EXPECT_EQ(run.wait(90), 128 + SIGINT) << run.out() << run.err();
    }
    const std::vector<std::string> listing = of_the_run(home_listing());
    EXPECT_EQ(listing, before);
    EXPECT_TRUE(home_.registry().tarvik_installed.empty());
    const std::string log = read_file(home_.log_path());
    EXPECT_THAT(log.substr(log.rfind("Interrupted by SIGINT")),
                HasSubstr("The installation was interrupted: what it made for"));
    EXPECT_THAT(log.substr(log.rfind("Interrupted by SIGINT")), Not(HasSubstr("but for what")));
  }
}

// Ctrl-C while the installing thread is held just before it makes the
// folder its clone goes into (a slow mkdir): what the thread makes once it
// wakes is either never made or taken away with the rest; nothing of the
// run stays, and the closing line says all was taken away.
TEST_F(Interrupted, ASignalWhileTheCloneFolderIsBeingMadeLeavesNothingOfIt) {
  const fs::path reached = home_.home() / "stand-ins/mkdir-reached";
  const fs::path release = home_.home() / "stand-ins/mkdir-release";
  fs::create_directories(reached.parent_path());
  const std::vector<std::string> before = home_listing();
  home_.set_env("LD_PRELOAD", RUX_SLOW_MKDIR_LIBRARY);
  home_.set_env("RUX_SLOW_MKDIR_MATCH", "/.vesk-tarvik.rux-clone-");
  home_.set_env("RUX_SLOW_MKDIR_REACHED", reached.string());
  home_.set_env("RUX_SLOW_MKDIR_RELEASE", release.string());
  {
    Running run(home_, install(), work_);
    ASSERT_TRUE(eventually([&] { return fs::exists(reached) || !run.running(); }, 200)) << run.out() << run.err();
    ASSERT_TRUE(run.running()) << run.out() << run.err();
    run.signal(SIGINT);
    // The mkdir goes on once the interruption has begun (its line is
    // logged), or, when the interruption waits for the registration the
    // mkdir is part of, after a while.
    eventually([&] { return read_file(home_.log_path()).find("Interrupted by SIGINT") != std::string::npos; }, 3);
    write_file(release, "");
    EXPECT_EQ(run.wait(90), 128 + SIGINT) << run.out() << run.err();
  }
  home_.set_env("LD_PRELOAD", "");
  EXPECT_THAT(clone_folders(), IsEmpty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(version_folder())));
  std::vector<std::string> listing = home_listing();
  std::erase_if(listing, [&](const std::string& entry) { return entry.starts_with(reached.parent_path().string() + "/"); });
  EXPECT_EQ(listing, before);
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
  const std::string log = read_file(home_.log_path());
  const auto interrupted = log.rfind("Interrupted by SIGINT");
  ASSERT_NE(interrupted, std::string::npos) << log;
  EXPECT_THAT(log.substr(interrupted), HasSubstr("The installation was interrupted: what it made for"));
  EXPECT_THAT(log.substr(interrupted), Not(HasSubstr("but for what")));
}

// Two installations at once in one HOME (two terminals): a second
// `rux install` of another version, started while the first is in pip, is
// refused before it writes anything, with a text naming the first's
// process; the first goes on, and stopped then takes away only what it
// made. Once it has ended the second installs whole.
TEST_F(Interrupted, ASecondInstallationWhileTheFirstRunsIsRefusedAndNeitherTakesTheOthersWork) {
  world().set_rules(nlohmann::json::array(
      {{{"path_regex", "^/(pypi|simple|packages)/"}, {"stall_mid_body", 110}, {"until_released", true}}}));
  const std::vector<std::string> before = home_listing();
  std::vector<std::string> other = install();
  other.insert(other.end(), {"--tarvik-versions", "v5.3"});
  {
    Running first(home_, install(), work_);
    ASSERT_TRUE(eventually([&] { return pip_asked() || !first.running(); }, 250)) << first.out();
    ASSERT_TRUE(first.running()) << first.out() << first.err();
    Running second(home_, other, work_);
    EXPECT_EQ(second.wait(60), 1) << second.out() << second.err();
    EXPECT_THAT(second.out() + second.err(),
                HasSubstr("Another installation of rux is running for this user (process " +
                          std::to_string(first.pid()) + ": rux --do-not-track true install "))
        << "the text names the run that holds it";
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_.home() / ".ombrix/v5.3"))) << "nothing of the second is written";
    EXPECT_TRUE(first.running()) << "the refusal leaves the first run alone";
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(60), 128 + SIGINT) << first.out() << first.err();
  }
  world().release_held();
  world().clear_rules();
  EXPECT_EQ(home_listing(), before) << "the first took away what it made, and its lock";
  auto again = home_.run(other, work_, 280);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const auto records = home_.registry().tarvik_installed;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "v5.3");
  EXPECT_EQ(run_process({records[0].python, "-c", "import tarvik_demo_tool"}).status, 0);
}

// Beside an installation (a first one of v5.4, in pip; its command line
// holds a password in an address), every other run that writes into or
// removes installations is refused before its first question, check or
// change, with the text that names the installing process, its password
// redacted as in the lock file: a removal or purge (which would leave the
// version recorded at a folder that is gone once the installation
// records it), a repair, a second installation and the wizard. The
// recorded installations stay as they were, and are removed once the
// installation has ended.
TEST_F(Interrupted, BesideAnInstallationEveryOtherRunIsRefusedBeforeItAsksChecksOrChanges) {
  world().set_rules(nlohmann::json::array(
      {{{"path_regex", "^/(pypi|simple|packages)/"}, {"stall_mid_body", 110}, {"until_released", true}}}));
  const auto records = home_.write_two_installations();
  const std::string registry = read_file(home_.registry_path());
  std::string mirror = world().url("/simple");
  ASSERT_EQ(mirror.rfind("http://", 0), 0u);
  const std::string redacted = "http://user:***@" + mirror.substr(7);
  mirror.insert(7, "user:secret@");
  std::vector<std::string> first_args = install();
  first_args.insert(first_args.end(), {"--pypi-mirror", mirror});
  std::vector<std::string> second_install = install();
  second_install.insert(second_install.end(), {"--tarvik-versions", "v5.3"});
  const std::vector<std::vector<std::string>> others{
      {"--do-not-track", "true", "remove", "v5.1"},
      {"--do-not-track", "true", "remove"},
      {"--do-not-track", "true", "purge"},
      {"--do-not-track", "true", "fix"},
      second_install,
      {"--do-not-track", "true", "wizard", "-n", "false"},
  };
  {
    Running first(home_, first_args, work_);
    ASSERT_TRUE(eventually([&] { return pip_asked() || !first.running(); }, 250)) << first.out();
    ASSERT_TRUE(first.running()) << first.out() << first.err();
    const std::string lock = read_file(home_.home() / ".local/share/rux/installation.lock");
    EXPECT_THAT(lock, HasSubstr("--pypi-mirror " + redacted)) << lock;
    EXPECT_THAT(lock, Not(HasSubstr("secret")));
    const std::string refused = "Another installation of rux is running for this user (process " +
                                std::to_string(first.pid()) + ": rux --do-not-track true install ";
    for (const auto& args : others) {
      SCOPED_TRACE(::testing::PrintToString(args));
      const std::size_t checks = world().requests_to("/").size();
      auto other = home_.run(args, work_, 120);
      EXPECT_EQ(other.status, 1) << other.out << other.err;
      EXPECT_THAT(other.out + other.err, HasSubstr(refused)) << "the text names the run that holds it";
      EXPECT_THAT(other.out + other.err, HasSubstr("--pypi-mirror " + redacted));
      EXPECT_THAT(other.out + other.err, Not(HasSubstr("secret")));
      EXPECT_EQ(world().requests_to("/").size(), checks) << "no Python check ran";
      EXPECT_EQ(read_file(home_.registry_path()), registry);
      for (const auto& record : records) {
        EXPECT_TRUE(fs::exists(record.path)) << record.path;
        EXPECT_TRUE(fs::exists(record.activation_script)) << record.activation_script;
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(home_.home() / ".ombrix/v5.3")));
      EXPECT_TRUE(first.running()) << "the refusal leaves the installation alone";
    }
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(60), 128 + SIGINT) << first.out() << first.err();
  }
  world().release_held();
  world().clear_rules();
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_.home() / ".local/share/rux/installation.lock")))
      << "the installation let go of its lock";
  EXPECT_EQ(read_file(home_.registry_path()), registry);
  auto removed = home_.run({"--do-not-track", "true", "remove", "v5.1"}, work_, 120);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  auto purged = home_.run({"--do-not-track", "true", "purge"}, work_, 120);
  EXPECT_EQ(purged.status, 0) << purged.out << purged.err;
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
  for (const auto& record : records) EXPECT_FALSE(fs::exists(record.path)) << record.path;
}

/// Each path's entry as lstat tells it, links not followed: its inode and
/// the times of its last change and of its content's ("{path} {inode}
/// {ctime} {mtime}", or "{path} missing"), so that an entry moved away and
/// back, rewritten or renamed over reads differently.
std::vector<std::string> entry_stamps(const std::vector<fs::path>& paths) {
  std::vector<std::string> stamps;
  for (const auto& path : paths) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      stamps.push_back(path.string() + " missing");
      continue;
    }
    stamps.push_back(fmt::format("{} {} {}.{:09} {}.{:09}", path.string(), info.st_ino, info.st_ctim.tv_sec,
                                 info.st_ctim.tv_nsec, info.st_mtim.tv_sec, info.st_mtim.tv_nsec));
  }
  return stamps;
}

// A repair (`rux fix`) of an installed version, started while an
// installation of another version runs (in pip), is refused before it
// writes anything, with the text that names the installation's process:
// the installed version's checkout, environment, scripts and record are
// as they were, not one of them moved away and back. Once the installation
// has ended the repair works.
TEST_F(Interrupted, ARepairWhileAnInstallationRunsIsRefusedBeforeItWrites) {
  auto installed = home_.run(install(), work_, 280);
  expect_complete_installation(installed);
  const TarvikInstallation record = home_.registry().tarvik_installed.at(0);
  const fs::path venv = fs::path(record.python).parent_path().parent_path();
  const fs::path sh(record.activation_script);
  const std::vector<fs::path> watched = {
      version_folder(),     framework(), venv.parent_path(), venv, sh, fs::path(sh).replace_extension(".fish"),
      home_.registry_path()};
  const std::vector<fs::path> contents = {version_folder(), venv.parent_path(), sh,
                                          fs::path(sh).replace_extension(".fish"), home_.registry_path()};
  const std::vector<std::string> stamps = entry_stamps(watched);
  const std::vector<std::string> listing = tree_snapshot(contents);
  const std::vector<std::string> fix{"--do-not-track", "true", "fix", record.path};
  world().set_rules(nlohmann::json::array(
      {{{"path_regex", "^/(pypi|simple|packages)/"}, {"stall_mid_body", 110}, {"until_released", true}}}));
  world().clear_requests();
  std::vector<std::string> other = install();
  other.insert(other.end(), {"--tarvik-versions", "v5.3"});
  {
    Running first(home_, other, work_);
    ASSERT_TRUE(eventually([&] { return pip_asked() || !first.running(); }, 250)) << first.out();
    ASSERT_TRUE(first.running()) << first.out() << first.err();
    Running repair(home_, fix, work_);
    EXPECT_EQ(repair.wait(60), 1) << repair.out() << repair.err();
    EXPECT_THAT(repair.out() + repair.err(),
                HasSubstr("Another installation of rux is running for this user (process " +
                          std::to_string(first.pid()) + ": rux --do-not-track true install "))
        << "the text names the run that holds it";
    EXPECT_EQ(entry_stamps(watched), stamps) << "nothing of the installed version was touched";
    EXPECT_EQ(tree_snapshot(contents), listing);
    EXPECT_TRUE(first.running()) << "the refusal leaves the installation alone";
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(60), 128 + SIGINT) << first.out() << first.err();
  }
  world().release_held();
  world().clear_rules();
  EXPECT_EQ(entry_stamps(watched), stamps) << "the installation stopped took away only what it made";
  auto fixed = home_.run(fix, work_, 280);
  ASSERT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_EQ(run_process({record.python, "-c", "import tarvik_demo_tool"}).status, 0);
}

/// Whether the process waits for a flock of the file (a blocked request
/// in /proc/locks: "N: -> FLOCK ADVISORY WRITE {pid} {major}:{minor}:{inode} ...").
bool waits_for_flock(pid_t pid, const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  std::istringstream locks(proc_text("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, mode, holder, place;
    fields >> number >> arrow >> kind >> advisory >> mode >> holder >> place;
    if (arrow == "->" && kind == "FLOCK" && holder == std::to_string(pid) &&
        place.ends_with(":" + std::to_string(info.st_ino)))
      return true;
  }
  return false;
}

// The installing thread of the command line is the interruption's work:
// nothing is taken away behind it while it has not stopped. Held where it
// cannot stop (after its clone, waiting for the registry's lock, which
// another program holds), the run is interrupted: rux waits for the thread,
// then ends saying that what it made is left as it is, since the thread
// may still write there, and it is: the checkout is whole, nothing is
// recorded.
TEST_F(Interrupted, NothingIsTakenAwayBehindAnInstallationThatHasNotStopped) {
  // The registry and its lock file, as a run of rux leaves them.
  ASSERT_EQ(home_.run({"--do-not-track", "true", "list"}, work_).status, 0);
  const fs::path lock_file = home_.registry_path().string() + ".lock";
  ASSERT_TRUE(fs::exists(lock_file));
  {
    Running run(home_, install(), work_);
    ASSERT_TRUE(eventually([&] { return fs::exists(framework() / "tools/tools.json") || !run.running(); }, 250))
        << run.out() << run.err();
    // Another program holds the registry's lock from the clone on.
    const int held = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ASSERT_TRUE(eventually([&] { return waits_for_flock(run.pid(), lock_file) || !run.running(); }, 250))
        << run.out() << run.err();
    ASSERT_TRUE(run.running()) << run.out() << run.err();
    const std::vector<std::string> made = tree_snapshot({version_folder()});
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(120), 128 + SIGINT) << run.out() << run.err();
    EXPECT_THAT(run.out() + run.err(),
                HasSubstr("The installation did not stop within 30 s of the interruption: what it made or moved aside "
                          "is left as it is, since it may still be writing there"));
    EXPECT_EQ(tree_snapshot({version_folder()}), made) << "nothing of the checkout was taken away";
    ::close(held);
  }
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
}

// A run of two versions stopped after the first was installed, in the
// second's first installation (its constraints file on the way, after its
// clone and tools): the first stays installed and recorded, nothing of the
// second stays.
TEST_F(Interrupted, AFirstInstallationStoppedAfterAnotherVersionCompletedKeepsThatOneRecorded) {
  const std::string constraints = "/dl/vesk-tarvik/vesktarvik.constraints.v5.3.txt";
  world().set_rules(
      nlohmann::json::array({{{"path_prefix", constraints}, {"stall_mid_body", 110}, {"until_released", true}}}));
  auto asked = [&] {
    for (const auto& r : world().requests()) {
      if (r.path.starts_with(constraints)) return true;
    }
    return false;
  };
  std::vector<std::string> args = install();
  args.insert(args.end(), {"--tarvik-versions", "v5.4,v5.3"});
  {
    Running run(home_, args, work_);
    ASSERT_TRUE(eventually([&] { return asked() || !run.running(); }, 280)) << run.out();
    ASSERT_TRUE(run.running()) << run.out() << run.err();
    ASSERT_TRUE(fs::exists(home_.home() / ".ombrix/v5.3/vesk-tarvik")) << "the clone is in place";
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(60), 128 + SIGINT) << run.out() << run.err();
  }
  world().release_held();
  world().clear_rules();
  const auto records = home_.registry().tarvik_installed;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "v5.4");
  EXPECT_TRUE(fs::exists(records[0].activation_script));
  EXPECT_EQ(run_process({records[0].python, "-c", "import tarvik_demo_tool"}).status, 0);
  EXPECT_TRUE(fs::exists(framework() / "components/tarvik-common/third_party/tarvik-deep/deep.c"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_.home() / ".ombrix/v5.3")));
  EXPECT_THAT(entries_with(home_.home() / ".ombrix/tools/python", "v5.3"), IsEmpty());
}

/// Where a first installation is when the signal comes.
enum class Moment { ToolDownloads, ToolUnpacks, LastToolUnpacks, ConstraintsFileDownloads, ComponentsSync };

struct StopMoment {
  std::string label;
  Moment moment;
};

class StoppedWhileWriting : public Interrupted, public ::testing::WithParamInterface<StopMoment> {
 protected:
  /// A zip the world serves as the tool's archive: the program `name`
  /// printing `version`, and, when `big`, thousands of files beside it, so
  /// that its unpacking lasts long enough for a signal to find it there.
  nlohmann::json tool_archive(const std::string& name, const std::string& version, bool big) {
    const std::string rel = "ombrix/tarvik-tools/releases/download/" + name + "-" + version + "/" + name + "-linux.zip";
    const fs::path file = world().root() / rel;
    fs::create_directories(file.parent_path());
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    info = zipfile.ZipInfo(sys.argv[2])\n"
        "    info.external_attr = 0o755 << 16\n"
        "    z.writestr(info, '#!/bin/sh\\necho ' + sys.argv[3] + '\\n')\n"
        "    for i in range(int(sys.argv[4])):\n"
        "        z.writestr('%s-data/%03d/f%05d' % (sys.argv[2], i // 500, i), 'x' * 4096)\n";
    auto made = run_process({"/usr/bin/python3", "-c", script, file.string(), name, version, big ? "40000" : "0"});
    EXPECT_EQ(made.status, 0) << made.err;
    auto digest = run_process({"sha256sum", file.string()});
    EXPECT_EQ(digest.status, 0) << digest.err;
    return {{"sha256", digest.out.substr(0, 64)}, {"size", fs::file_size(file)}, {"url", "https://github.com/" + rel}};
  }

  /// A tools list of two tools, ninja-vesk and zstd-vesk (installed in that
  /// order; named so that no program of the machine is taken for them), the
  /// one named `big` with the archive whose unpacking lasts.
  fs::path tools_list(const std::string& big) {
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& [name, version] :
         {std::pair<std::string, std::string>{"ninja-vesk", "1.11.1"}, {"zstd-vesk", "1.5.4"}}) {
      tools.push_back(
          {{"description", name},
           {"export_paths", nlohmann::json::array({nlohmann::json::array({""})})},
           {"export_vars", nlohmann::json::object()},
           {"info_url", "https://github.com/ombrix/" + name},
           {"install", "always"},
           {"license", "MIT"},
           {"name", name},
           {"version_cmd", nlohmann::json::array({name, "--version"})},
           {"version_regex", "([0-9.]+)"},
           {"versions", nlohmann::json::array({{{"name", version},
                                                {"status", "recommended"},
                                                {"linux-amd64", tool_archive(name, version, name == big)}}})}});
    }
    const fs::path file = home_.home() / "stand-ins/tools.json";
    fs::create_directories(file.parent_path());
    write_file(file, nlohmann::json{{"version", 2}, {"tools", tools}}.dump(2));
    return file;
  }

  /// The unpacking folder of the tool's version, once it holds some of the archive.
  bool unpacking(const std::string& tool, const std::string& version) {
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(home_.home() / ".ombrix", fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      if (path.parent_path().filename() != tool || path.filename().string().find("." + version + ".unpacking-") != 0)
        continue;
      const fs::path data = path / version / (tool + "-data");
      std::error_code inner;
      return fs::is_directory(data, inner) && !fs::is_empty(data, inner);
    }
    return false;
  }

  bool asked(const std::string& prefix) {
    for (const auto& r : world().requests()) {
      if (r.path.starts_with(prefix)) return true;
    }
    return false;
  }
};

// Once the signal has come the installation writes nothing more: the step
// under way stops at its next point (a transfer, an unpacking, the program
// it waits for), no later step begins, no retry is made, and only then is
// what the run made taken away: HOME is as it was, nothing is recorded and
// the closing line says so.
TEST_P(StoppedWhileWriting, TakesAwayWhatItMadeOnlyOnceItHasStopped) {
  std::vector<std::string> args = install();
  std::function<bool()> there;
  const fs::path reached = home_.home() / "stand-ins/sync-reached";
  switch (GetParam().moment) {
    case Moment::ToolDownloads:
      world().set_rules(nlohmann::json::array({{{"path_prefix", "/ombrix/tarvik-tools/releases/download/"},
                                                {"stall_mid_body", 110},
                                                {"until_released", true}}}));
      there = [&] { return !part_files().empty(); };
      break;
    case Moment::ToolUnpacks:
    case Moment::LastToolUnpacks: {
      const std::string big = GetParam().moment == Moment::ToolUnpacks ? "ninja-vesk" : "zstd-vesk";
      const std::string version = big == "ninja-vesk" ? "1.11.1" : "1.5.4";
      args.insert(args.end(), {"--tools-json-file", tools_list(big).string()});
      there = [this, big, version] { return unpacking(big, version); };
      break;
    }
    case Moment::ConstraintsFileDownloads: {
      const std::string constraints = "/dl/vesk-tarvik/vesktarvik.constraints.v5.4.txt";
      world().set_rules(
          nlohmann::json::array({{{"path_prefix", constraints}, {"stall_mid_body", 110}, {"until_released", true}}}));
      there = [this, constraints] { return asked(constraints); };
      break;
    }
    case Moment::ComponentsSync: {
      // The activation scripts are written; the components' sync, which
      // sources one, waits until the signal ends it.
      const fs::path bin = home_.home() / "stand-ins/sync-bin";
      write_executable(bin / "quillet", "#!/bin/sh\n: > '" + reached.string() + "'\nexec sleep 100\n");
      home_.prepend_path(bin);
      there = [reached] { return fs::exists(reached); };
      break;
    }
  }
  const std::vector<std::string> before = home_listing();
  {
    Running run(home_, args, work_);
    ASSERT_TRUE(eventually([&] { return there() || !run.running(); }, 280)) << run.out() << run.err();
    ASSERT_TRUE(run.running()) << run.out() << run.err();
    run.signal(SIGINT);
    // Once the interruption has begun (its line is on the screen), what the
    // world held back comes: a transfer that went on would finish.
    EXPECT_TRUE(eventually(
        [&] { return (run.out() + run.err()).find("Interrupted by SIGINT") != std::string::npos || !run.running(); },
        60))
        << run.out() << run.err();
    world().release_held();
    EXPECT_EQ(run.wait(90), 128 + SIGINT) << run.out() << run.err();
  }
  world().clear_rules();
  std::vector<std::string> listing = home_listing();
  if (GetParam().moment == Moment::ComponentsSync) {
    // What the post-install steps before the sync wrote outside the
    // installation (the udev rules in the system's folder) is no part of
    // it, nor is the stand-in's own mark.
    const std::string udev = (home_.home() / "etc/udev/rules.d/").string();
    std::erase_if(listing, [&](const std::string& entry) {
      return entry.starts_with(udev) || entry.starts_with(reached.string() + ":");
    });
  }
  EXPECT_EQ(listing, before);
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
  const std::string log = read_file(home_.log_path());
  const auto interrupted = log.find("Interrupted by SIGINT");
  ASSERT_NE(interrupted, std::string::npos) << log;
  const std::string after = log.substr(interrupted);
  for (std::string_view written : {"Download attempt", "Retry ", "Successfully extracted",
                                   "Downloaded constraints file", "activation script created", "Components registry",
                                   "synchronize components", "successfully installed", "Failed"})
    EXPECT_THAT(after, Not(HasSubstr(std::string(written)))) << after;
  EXPECT_THAT(after, HasSubstr("The installation was interrupted: what it made for"));
  EXPECT_THAT(after, Not(HasSubstr("but for what")));
}

INSTANTIATE_TEST_SUITE_P(Moments, StoppedWhileWriting,
                         ::testing::Values(StopMoment{"WhileAToolArchiveDownloads", Moment::ToolDownloads},
                                           StopMoment{"WhileAToolUnpacks", Moment::ToolUnpacks},
                                           StopMoment{"WhileTheLastToolUnpacks", Moment::LastToolUnpacks},
                                           StopMoment{"WhileTheConstraintsFileDownloads",
                                                      Moment::ConstraintsFileDownloads},
                                           StopMoment{"WhileTheComponentsSyncAfterTheScripts", Moment::ComponentsSync}),
                         [](const auto& test_info) { return test_info.param.label; });

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedBySignal,
                         ::testing::Values(Stop{SIGINT, "SIGINT"}, Stop{SIGTERM, "SIGTERM"}),
                         [](const auto& test_info) { return test_info.param.name; });

/// How the framework's folder is there before the run.
enum class FrameworkFolder { Missing, ThereAndEmpty };
/// How the run's clone ends, in the middle of the submodule's pack.
enum class CloneEnd { Sigint, Sigterm, ServerError, Killed };

struct CloneEnding {
  std::string label;
  FrameworkFolder folder;
  CloneEnd end;
};

class CloneEnds : public Interrupted, public ::testing::WithParamInterface<CloneEnding> {};

// A run whose clone is interrupted (SIGINT, SIGTERM), fails (the server
// answers the submodule's pack with an error) or is killed outright
// (SIGKILL, no clean-up) in the middle of the submodule's pack, for a
// framework folder that is missing (the clone made beside it and put in
// whole) and for one that is there and empty (filled in place, so the
// folder stays itself: its inode, an extended attribute and a program
// working in it stay with it). Nothing unfinished is left where a run takes
// it for the framework, nothing is recorded, and the next run installs
// whole.
TEST_P(CloneEnds, LeaveNothingUnfinishedAndTheNextRunInstallsWhole) {
  const CloneEnding& c = GetParam();
  const bool there = c.folder == FrameworkFolder::ThereAndEmpty;
  std::optional<FolderWitness> witness;
  if (there) {
    fs::create_directories(framework());
    witness.emplace(framework());
  }
  nlohmann::json submodule_pack = {{"path_regex", "tarvik-common(\\.git)?/git-upload-pack"}, {"method", "POST"}};
  if (c.end == CloneEnd::ServerError) {
    submodule_pack["status"] = 500;
    world().set_rules(nlohmann::json::array({submodule_pack}));
    auto failed = home_.run(install(), work_, 280);
    EXPECT_NE(failed.status, 0) << failed.out << failed.err;
    EXPECT_THAT(failed.err, HasSubstr("Submodule update failed")) << failed.out;
  } else {
    submodule_pack["stall_mid_body"] = 110;
    submodule_pack["until_released"] = true;
    world().set_rules(nlohmann::json::array({submodule_pack}));
    Running run(home_, install(), work_);
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(eventually([&] { return submodule_pack_asked() || !run.running(); }, 200)) << run.out();
    ASSERT_TRUE(run.running()) << run.out() << run.err();
    if (there) {
      EXPECT_THAT(clone_folders(), IsEmpty()) << "the clone fills the folder in place";
      EXPECT_THAT(entries_with(framework() / ".git", "rux-clone-"), Not(IsEmpty())) << "marked as the run's";
    } else {
      EXPECT_THAT(clone_folders(), Not(IsEmpty())) << "the clone runs beside its place";
    }
    const int sig = c.end == CloneEnd::Sigint ? SIGINT : c.end == CloneEnd::Sigterm ? SIGTERM : SIGKILL;
    run.signal(sig);
    EXPECT_EQ(run.wait(60), 128 + sig) << run.out() << run.err();
    if (sig != SIGKILL) {
      EXPECT_THAT(read_file(home_.log_path()),
                  HasSubstr(sig == SIGINT ? "Interrupted by SIGINT" : "Interrupted by SIGTERM"));
      // The stopped clone reports the stop, not a failure.
      EXPECT_THAT(log_messages(run.out() + run.err(), "ERROR"), IsEmpty()) << run.out() << run.err();
      EXPECT_THAT(run.out() + run.err(), Not(HasSubstr("failed"))) << run.out() << run.err();
    }
  }
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
  if (there) {
    EXPECT_TRUE(witness->same_folder());
    if (witness->keeps_attributes()) {
      EXPECT_TRUE(witness->attribute_kept());
    }
  }
  if (c.end == CloneEnd::Killed) {
    // What no program can clean up after: the next run tells it apart.
    if (there) {
      EXPECT_TRUE(fs::exists(framework() / ".git/index")) << "the framework is checked out, its submodule is not";
      EXPECT_THAT(entries_with(framework() / ".git", "rux-clone-"), Not(IsEmpty()));
    } else {
      EXPECT_THAT(clone_folders(), Not(IsEmpty()));
      EXPECT_TRUE(!fs::exists(framework()) || fs::is_empty(framework()))
          << "nothing half-cloned in the framework's place";
    }
  } else {
    EXPECT_THAT(clone_folders(), IsEmpty()) << "the unfinished clone is removed";
    if (there) {
      EXPECT_TRUE(fs::is_directory(framework()) && fs::is_empty(framework())) << "emptied, and kept";
    } else {
      EXPECT_FALSE(fs::exists(version_folder())) << "nothing the run made for the clone stays";
    }
  }

  world().clear_rules();
  auto again = home_.run(install(), work_, 280);
  expect_complete_installation(again);
  EXPECT_THAT(again.out, Not(HasSubstr("without downloading it again")));
  if (c.end == CloneEnd::Killed) {
    EXPECT_THAT(log_messages(again.out, "INFO"), Contains(HasSubstr("Removed the unfinished clone ")));
  }
  if (there) {
    EXPECT_TRUE(witness->same_folder());
    if (witness->keeps_attributes()) {
      EXPECT_TRUE(witness->attribute_kept());
    }
    EXPECT_EQ(witness->read_by_the_program_in_it("README.md"), read_file(framework() / "README.md"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CloneEnds,
    ::testing::Values(CloneEnding{"MissingSIGINT", FrameworkFolder::Missing, CloneEnd::Sigint},
                      CloneEnding{"MissingSIGTERM", FrameworkFolder::Missing, CloneEnd::Sigterm},
                      CloneEnding{"MissingServerError", FrameworkFolder::Missing, CloneEnd::ServerError},
                      CloneEnding{"MissingKilled", FrameworkFolder::Missing, CloneEnd::Killed},
                      CloneEnding{"ThereSIGINT", FrameworkFolder::ThereAndEmpty, CloneEnd::Sigint},
                      CloneEnding{"ThereSIGTERM", FrameworkFolder::ThereAndEmpty, CloneEnd::Sigterm},
                      CloneEnding{"ThereServerError", FrameworkFolder::ThereAndEmpty, CloneEnd::ServerError},
                      CloneEnding{"ThereKilled", FrameworkFolder::ThereAndEmpty, CloneEnd::Killed}),
    [](const auto& test_info) { return test_info.param.label; });

TEST_F(Interrupted, AnInterruptedRepairLeavesTheRegistryAndTheScriptsAsTheyWere) {
  const auto records = home_.write_two_installations();
  const fs::path scripts = home_.home() / ".ombrix/tools";
  write_file(scripts / "activate_tarvik_v5.2.fish", "set -gx RUX_TEST_MARK fish\n");
  ASSERT_EQ(home_.run({"--do-not-track", "true", "select", "v5.1"}).status, 0);  // the registry as rux writes it
  std::map<std::string, std::string> before;
  for (const auto& file :
       {home_.registry_path(), fs::path(records[1].activation_script), scripts / "activate_tarvik_v5.2.fish"}) {
    before[file.string()] = read_file(file);
  }
  // The repair waits on the network (its Python check) when the signal comes.
  world().set_rules(nlohmann::json::array({{{"path_prefix", "/"}, {"delay", 110}, {"until_released", true}}}));
  Running run(home_, {"--do-not-track", "true", "fix", records[1].path}, work_);
  ASSERT_TRUE(eventually([&] { return !world().requests().empty() || !run.running(); }, 120)) << run.out();
  ASSERT_TRUE(run.running()) << run.out() << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(60), 128 + SIGTERM) << run.out() << run.err();
  for (const auto& [file, bytes] : before) {
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(read_file(file), bytes) << file;
  }
}

TEST_F(Interrupted, ARepairThatFailsIsStoppedOrKilledNeverLosesTheInstallation) {
  auto installed = home_.run(install(), work_, 280);
  expect_complete_installation(installed);
  const TarvikInstallation record = home_.registry().tarvik_installed.at(0);
  const fs::path sh(record.activation_script);
  const fs::path fish = fs::path(record.activation_script).replace_extension(".fish");
  const fs::path venv = fs::path(record.python).parent_path().parent_path();
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& file : {home_.registry_path(), sh, fish}) files[file.string()] = read_file(file);
    return files;
  };
  const auto before = snapshot();
  auto environment_works = [&] { return run_process({record.python, "-c", "import tarvik_demo_tool"}).status == 0; };
  ASSERT_TRUE(environment_works());
  auto beside_environment = [&] { return entries_with(venv.parent_path(), ".rux-"); };
  const std::vector<std::string> fix{"--do-not-track", "true", "fix", record.path};
  const nlohmann::json index_paths = "^/(pypi|simple|packages)/";

  // The package index is gone: the repair fails once its environment is made again.
  world().set_rules(nlohmann::json::array({{{"path_regex", index_paths}, {"status", 500}}}));
  auto failed = home_.run(fix, work_, 280);
  EXPECT_NE(failed.status, 0) << failed.out << failed.err;
  EXPECT_THAT(read_file(home_.log_path()), HasSubstr("Creating Python virtual environment"));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(environment_works()) << "the environment is the one from before the repair";
  EXPECT_THAT(beside_environment(), IsEmpty());

  // Stopped (SIGTERM) while pip waits for the index: the same.
  world().set_rules(
      nlohmann::json::array({{{"path_regex", index_paths}, {"stall_mid_body", 110}, {"until_released", true}}}));
  world().clear_requests();
  {
    Running run(home_, fix, work_);
    ASSERT_TRUE(eventually([&] { return pip_asked() || !run.running(); }, 250)) << run.out();
    ASSERT_TRUE(run.running()) << run.out() << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(60), 128 + SIGTERM) << run.out() << run.err();
    // Stopped, not failed: no failure of pip, the environment or the repair follows.
    for (const auto& output : {run.out() + run.err(), read_file(home_.log_path())}) {
      const auto at = output.rfind("Interrupted by SIGTERM");
      ASSERT_NE(at, std::string::npos) << output;
      const std::string after = output.substr(at);
      EXPECT_THAT(after, Not(HasSubstr("failed to install requirements")));
      EXPECT_THAT(after, Not(HasSubstr("Failed to install Python environment")));
      EXPECT_THAT(after, Not(HasSubstr("Failed to fix TARVIK installation")));
    }
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(environment_works());
  // The process ends only once the failed repair is put back whole: what it
  // built is gone too.
  EXPECT_THAT(beside_environment(), IsEmpty());

  // Killed outright at several moments: the record, the selection and both
  // scripts are there whenever the kill comes.
  struct Moment {
    std::string name;
    nlohmann::json rules;
    std::function<bool()> reached;
  };
  const std::vector<Moment> moments = {
      {"the Python check", nlohmann::json::array({{{"path", "/"}, {"delay", 110}, {"until_released", true}}}),
       [&] { return !world().requests_to("/").empty(); }},
      {"pip", nlohmann::json::array({{{"path_regex", index_paths}, {"stall_mid_body", 110}, {"until_released", true}}}),
       [&] { return pip_asked(); }},
  };
  for (const auto& moment : moments) {
    world().set_rules(moment.rules);
    world().clear_requests();
    Running run(home_, fix, work_);
    ASSERT_TRUE(eventually([&] { return moment.reached() || !run.running(); }, 250)) << moment.name << run.out();
    ASSERT_TRUE(run.running()) << moment.name << run.out() << run.err();
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait(60), 128 + SIGKILL) << moment.name;
    const TarvikConfig registry = home_.registry();
    ASSERT_EQ(registry.tarvik_installed.size(), 1u) << moment.name;
    EXPECT_EQ(registry.tarvik_installed[0].id, record.id) << moment.name;
    EXPECT_EQ(registry.tarvik_selected_id, record.id) << moment.name;
    EXPECT_TRUE(fs::is_regular_file(sh)) << moment.name;
    EXPECT_TRUE(fs::is_regular_file(fish)) << moment.name;
    auto listed = home_.run({"--do-not-track", "true", "list"}, work_);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_THAT(listed.out + listed.err, HasSubstr(record.path)) << moment.name;
  }

  // The last one was killed while pip ran: a repair that fails then still
  // leaves the environment that worked before.
  world().set_rules(nlohmann::json::array({{{"path_regex", index_paths}, {"status", 500}}}));
  failed = home_.run(fix, work_, 280);
  EXPECT_NE(failed.status, 0) << failed.out << failed.err;
  EXPECT_TRUE(environment_works());

  // A repair that works afterwards leaves nothing of the killed ones behind.
  world().clear_rules();
  auto repaired = home_.run(fix, work_, 280);
  EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  EXPECT_TRUE(environment_works());
  EXPECT_THAT(beside_environment(), IsEmpty());
  EXPECT_EQ(home_.registry().tarvik_installed.at(0).id, record.id);
}

// Ctrl-C typed on the terminal while pip runs: the terminal echoes "^C"
// after the last line, the run's interruption lines start on a line of their
// own, and no failure of pip or of the environment is reported.
TEST_F(Interrupted, CtrlCWhilePipRunsReportsNoFailureAndStartsItsLineOnALineOfItsOwn) {
  const nlohmann::json index_paths = "^/(pypi|simple|packages)/";
  world().set_rules(
      nlohmann::json::array({{{"path_regex", index_paths}, {"stall_mid_body", 110}, {"until_released", true}}}));
  // rux runs on a terminal of its own, in its foreground, as from a shell.
  OnTerminal run(home_, install(), work_);
  const bool typed = run.read_until([&] { return pip_asked(); }, 280) && run.type("\x03");
  const int status = run.wait(280);
  const std::string& shown = run.shown();
  ASSERT_TRUE(typed) << "pip never asked the index: " << shown;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << shown;
  EXPECT_THAT(shown, HasSubstr("^C\r\n")) << "the terminal's echo ends its line";
  EXPECT_THAT(log_messages(shown, "WARN"), Contains("Interrupted by SIGINT; removing what was not finished"))
      << "the line starts with its time: " << shown;
  const std::string log = read_file(home_.log_path());
  for (const auto& output : {shown, log}) {
    EXPECT_THAT(output, Not(HasSubstr("failed to install requirements")));
    EXPECT_THAT(output, Not(HasSubstr("Failed to install Python environment")));
    EXPECT_THAT(output, Not(HasSubstr("Error executing CLI")));
  }
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
}

/// A stand-in python3 for the interpreter's Python check that holds in the
/// call whose arguments match the shell pattern `held`: it leaves its
/// process id in a file, then becomes a sleep of 10 minutes that only a
/// signal ends. Every other call is the real interpreter's.
class HeldPython {
 public:
  HeldPython(RuxHome& home, const std::string& held)
      : bin_(home.home() / "python-bin"), reached_(home.home() / "python-held") {
    const std::string reached = "'" + reached_.string() + "'";
    write_executable(bin_ / "python3", "#!/bin/sh\ncase \"$*\" in " + held + ")\n  echo $$ > " + reached +
                                           ".part && mv " + reached + ".part " + reached +
                                           "\n  exec sleep 600;;\nesac\nexec /usr/bin/python3 \"$@\"\n");
    home.prepend_path(bin_);
  }
  /// Ends a stand-in still holding.
  ~HeldPython() {
    if (holding()) ::kill(pid(), SIGKILL);
  }
  HeldPython(const HeldPython&) = delete;
  HeldPython& operator=(const HeldPython&) = delete;

  /// Whether the held call has begun.
  bool reached() const { return fs::exists(reached_); }
  /// Whether the held call still runs (a zombie, ended and not yet reaped, does not).
  bool holding() const { return reached() && runs_as(pid(), {"sleep"}); }

 private:
  pid_t pid() const { return static_cast<pid_t>(std::stol(read_file(reached_))); }
  fs::path bin_, reached_;
};

/// What an interruption writes when the run's work did not stop in time and
/// it left everything as it was (with the path it names, for each path).
constexpr std::string_view kWorkNotStopped = "The installation did not stop within";
constexpr std::string_view kPathLeft = "the installation that writes there did not stop";

// Ctrl-C typed while the interactive installer checks Python (its spinner
// on the screen, before the first question), held in the making of the
// check's throw-away environment: the check's programs end, that
// environment's folder goes, and rux ends by the signal at once, without
// the text of an installation that did not stop, which the interruption
// writes only once its 30 s wait for the run's work has run out.
TEST_F(Interrupted, CtrlCWhileTheInteractiveInstallerChecksPythonEndsAtOnceAndLeavesNothing) {
  const fs::path temporary = home_.home() / "tmp";
  fs::create_directories(temporary);
  home_.set_env("TMPDIR", temporary.string());
  HeldPython python(home_, "*'-m venv'*");
  std::vector<std::string> args = install();
  args.insert(args.end(), {"--non-interactive", "false"});
  OnTerminal run(home_, args, work_);
  // What the terminal showed last (the spinner redraws its line every 50 ms).
  const auto last_shown = [&] {
    return run.shown().substr(run.shown().size() - std::min<std::size_t>(run.shown().size(), 3000));
  };
  ASSERT_TRUE(run.read_until([&] { return python.reached(); }, 200)) << last_shown();
  const auto check_spinner = [&] {
    const auto check = run.shown().find("Running python sanity check");
    return check != std::string::npos && run.shown().find("Doing something...", check) != std::string::npos;
  };
  ASSERT_TRUE(run.read_until(check_spinner, 60)) << "the check's spinner is on the screen: " << last_shown();
  ASSERT_THAT(entries_with(temporary, "rux-venv-check-"), Not(IsEmpty())) << "the check's folder is there";
  const auto typed = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.type("\x03"));
  const int status = run.wait(120);
  const auto took = std::chrono::steady_clock::now() - typed;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << last_shown();
  EXPECT_LT(took, std::chrono::seconds(30)) << "the interruption did not wait for the check";
  const std::string log = read_file(home_.log_path());
  EXPECT_THAT(log, HasSubstr("Interrupted by SIGINT"));
  for (const std::string_view unwanted :
       {kWorkNotStopped, kPathLeft, std::string_view("[FAIL]"), std::string_view("Error executing CLI")}) {
    EXPECT_EQ(run.shown().find(unwanted), std::string::npos) << unwanted << " on the terminal: " << last_shown();
    EXPECT_THAT(log, Not(HasSubstr(unwanted)));
  }
  EXPECT_FALSE(python.holding()) << "the check's program is ended";
  EXPECT_THAT(entries_with(temporary, "rux-venv-check-"), IsEmpty());
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
}

// SIGINT after the clone of a run without questions, while the Python check
// beside it still runs (held in its HTTPS probe): the run's thread waits for
// the check, which the interruption does not wait for, so the run ends at
// once and takes its checkout away, without the text of an installation
// that did not stop.
TEST_F(Interrupted, AfterTheCloneWhileThePythonCheckStillRunsEndsAtOnceAndTakesTheCheckoutAway) {
  const fs::path temporary = home_.home() / "tmp";
  fs::create_directories(temporary);
  home_.set_env("TMPDIR", temporary.string());
  HeldPython python(home_, "*urllib.request*");
  Running run(home_, install(), work_);
  // The clone is renamed into place once it is whole; the run's thread
  // then waits for the check (what the clone shows waits for the check's lines).
  const auto cloned = [&] { return fs::exists(framework() / ".git") && clone_folders().empty(); };
  ASSERT_TRUE(eventually([&] { return (cloned() && python.reached()) || !run.running(); }, 250))
      << run.out() << run.err();
  ASSERT_TRUE(run.running()) << run.out() << run.err();
  ASSERT_TRUE(python.holding()) << "the check still runs";
  const auto signalled = std::chrono::steady_clock::now();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(120), 128 + SIGINT) << run.out() << run.err();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, std::chrono::seconds(30)) << "the interruption did not wait for the check";
  const std::string log = read_file(home_.log_path());
  for (const auto& output : {run.out() + run.err(), log}) {
    EXPECT_THAT(output, Not(HasSubstr(kWorkNotStopped)));
    EXPECT_THAT(output, Not(HasSubstr(kPathLeft)));
  }
  EXPECT_FALSE(python.holding()) << "the check's program is ended";
  EXPECT_FALSE(fs::exists(fs::symlink_status(version_folder()))) << "the checkout is taken away, with its folder";
  EXPECT_THAT(entries_with(temporary, "rux-venv-check-"), IsEmpty());
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
}

/// "{pid} {start time}" of every process below `pid` (its children, theirs,
/// ...), as /proc lists them now.
std::vector<std::string> descendants_of(pid_t pid) {
  std::vector<std::string> found;
  std::vector<std::string> pending{std::to_string(pid)};
  while (!pending.empty() && found.size() < 1000) {
    const std::string parent = pending.back();
    pending.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + parent + "/task", ec), end; !ec && it != end; it.increment(ec)) {
      std::istringstream children(proc_text(it->path() / "children"));
      for (std::string child; children >> child;) {
        pending.push_back(child);
        const std::string stat = proc_text("/proc/" + child + "/stat");
        if (stat.rfind(')') == std::string::npos) continue;  // it ended meanwhile
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field, start;
        for (int i = 3; i <= 22 && fields >> field; ++i) start = field;  // field 22: the start time
        found.push_back(child + " " + start);
      }
    }
  }
  return found;
}

/// Whether the process `entry` ("{pid} {start time}") of descendants_of still
/// runs: the same start time, and not a zombie.
bool still_runs(const std::string& entry) {
  const std::string pid = entry.substr(0, entry.find(' '));
  const std::string stat = proc_text("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::string state, field, start;
  fields >> state;
  for (int i = 4; i <= 22 && fields >> field; ++i) start = field;
  return state != "Z" && pid + " " + start == entry;
}

// kill -9 of an installation while pip runs: pip and everything else the run
// started end with it, and the next run installs whole.
TEST_F(Interrupted, AnInstallationKilledWhilePipRunsLeavesNothingRunningAndTheNextRunInstallsWhole) {
  const nlohmann::json index_paths = "^/(pypi|simple|packages)/";
  world().set_rules(
      nlohmann::json::array({{{"path_regex", index_paths}, {"stall_mid_body", 110}, {"until_released", true}}}));
  std::vector<std::string> started;
  {
    Running run(home_, install(), work_);
    ASSERT_TRUE(eventually([&] { return pip_asked() || !run.running(); }, 250)) << run.out();
    ASSERT_TRUE(run.running()) << run.out() << run.err();
    started = descendants_of(run.pid());
    ASSERT_THAT(started, Not(IsEmpty())) << "pip runs below rux";
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait(60), 128 + SIGKILL);
    // Only rux was killed: what it started must end by itself.
    for (const auto& entry : started) {
      EXPECT_TRUE(eventually([&] { return !still_runs(entry); }, 30)) << entry << " still runs after rux was killed";
    }
  }
  world().clear_rules();
  auto again = home_.run(install(), work_, 280);
  expect_complete_installation(again);
}

// An installation of the installed version stopped (SIGTERM) while pip waits
// for the index puts the environment that was there back.
TEST_F(Interrupted, AnInstallationOfAnInstalledVersionStoppedWhilePipRunsPutsTheEnvironmentBack) {
  auto installed = home_.run(install(), work_, 280);
  expect_complete_installation(installed);
  const TarvikInstallation record = home_.registry().tarvik_installed.at(0);
  const fs::path venv = fs::path(record.python).parent_path().parent_path();
  auto environment_works = [&] { return run_process({record.python, "-c", "import tarvik_demo_tool"}).status == 0; };
  ASSERT_TRUE(environment_works());
  world().set_rules(nlohmann::json::array(
      {{{"path_regex", "^/(pypi|simple|packages)/"}, {"stall_mid_body", 110}, {"until_released", true}}}));
  world().clear_requests();
  {
    Running run(home_, install(), work_);
    ASSERT_TRUE(eventually([&] { return pip_asked() || !run.running(); }, 250)) << run.out();
    ASSERT_TRUE(run.running()) << run.out() << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(60), 128 + SIGTERM) << run.out() << run.err();
  }
  world().release_held();
  world().clear_rules();
  EXPECT_TRUE(environment_works()) << "the environment is the one from before the installation";
  EXPECT_THAT(entries_with(venv.parent_path(), ".rux-"), IsEmpty());
  EXPECT_EQ(home_.registry().tarvik_installed, std::vector<TarvikInstallation>{record});
}

// An installation of the installed version killed outright (kill -9) while
// pip runs leaves the environment that worked aside and its own unfinished
// one in place: `run` and `list` say so, naming the installation and what to
// run, and the next installation puts it back first, saying whose it was.
TEST_F(Interrupted, AnInstallationOfAnInstalledVersionKilledWhilePipRunsIsToldUntilTheNextRunPutsItBack) {
  auto installed = home_.run(install(), work_, 280);
  expect_complete_installation(installed);
  const TarvikInstallation record = home_.registry().tarvik_installed.at(0);
  const fs::path venv = fs::path(record.python).parent_path().parent_path();
  world().set_rules(nlohmann::json::array(
      {{{"path_regex", "^/(pypi|simple|packages)/"}, {"stall_mid_body", 110}, {"until_released", true}}}));
  world().clear_requests();
  {
    Running run(home_, install(), work_);
    ASSERT_TRUE(eventually([&] { return pip_asked() || !run.running(); }, 250)) << run.out();
    ASSERT_TRUE(run.running()) << run.out() << run.err();
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait(60), 128 + SIGKILL);
  }
  world().release_held();
  world().clear_rules();
  const std::vector<std::string> kept = entries_with(venv.parent_path(), ".rux-kept-");
  ASSERT_EQ(kept.size(), 1u) << "the environment that worked waits aside";
  const fs::path aside = venv.parent_path() / kept.front();
  const std::string notice =
      "The Python environment " + venv.string() + " of " + record.name +
      " may be unfinished: an earlier installation, which did not end, kept the environment "
      "that was there aside as " +
      aside.string() + ". Run that installation again, or repair the installation with: rux fix '" + record.path + "'";
  auto ran = home_.run({"--do-not-track", "true", "run", "true", record.name}, work_);
  EXPECT_THAT(log_messages(ran.out + ran.err, "WARN"), Contains(notice)) << ran.out << ran.err;
  auto listed = home_.run({"--do-not-track", "true", "list"}, work_);
  EXPECT_THAT(log_messages(listed.out + listed.err, "WARN"), Contains(notice)) << listed.out << listed.err;

  auto again = home_.run(install(), work_, 280);
  expect_complete_installation(again);
  EXPECT_THAT(log_messages(again.out, "INFO"), Contains("Put back the Python environment " + venv.string() +
                                                        " that an earlier installation, which did not end, kept aside"))
      << again.out;
  EXPECT_THAT(entries_with(venv.parent_path(), ".rux-"), IsEmpty());
  auto after = home_.run({"--do-not-track", "true", "run", "true", record.name}, work_);
  EXPECT_THAT(after.out + after.err, Not(HasSubstr("may be unfinished")));
}

TEST_F(Interrupted, APartFileOfAKilledDownloadIsRemovedByTheNextRun) {
  world().set_rules(nlohmann::json::array({{{"path_prefix", "/ombrix/tarvik-tools/releases/download/"},
                                            {"stall_mid_body", 110},
                                            {"until_released", true}}}));
  {
    Running run(home_, install(), work_);
    ASSERT_TRUE(eventually([&] { return !part_files().empty() || !run.running(); }, 250)) << run.out();
    ASSERT_TRUE(run.running()) << run.out() << run.err();
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait(60), 128 + SIGKILL);
  }
  ASSERT_THAT(part_files(), Not(IsEmpty())) << "a killed run cannot clean up";
  world().clear_rules();
  auto again = home_.run(install(), work_, 280);
  expect_complete_installation(again);
}

TEST_F(Interrupted, TheUnpackedArchiveOfAKilledOfflineRunIsRemovedByTheNextOne) {
  const fs::path archive = make_offline_archive(work_, home_.home() / ".gitconfig");
  home_.set_endpoints_json(kEveryAddressClosed);
  const fs::path temporary = home_.home() / "tmp";
  fs::create_directories(temporary);
  home_.set_env("TMPDIR", temporary.string());
  const std::vector<std::string> offline{"--do-not-track", "true", "install", "--use-local-archive", archive.string()};
  std::vector<std::string> left;
  // The run is killed in its prerequisites check, after the archive was
  // unpacked; the package database stand-in it waits for ends with it, as
  // every program rux starts does.
  StalledPackageQuery query(home_);
  {
    Running run(home_, offline, work_);
    ASSERT_TRUE(eventually([&] { return query.reached() || !run.running(); }, 120)) << run.out() << run.err();
    ASSERT_TRUE(run.running()) << run.out() << run.err();
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait(60), 128 + SIGKILL);
    left = entries_with(temporary, "rux-offline-");
  }
  ASSERT_THAT(left, Not(IsEmpty())) << "a killed run cannot clean up";
  EXPECT_TRUE(eventually([&] { return !query.alive(); }, 60)) << "a program of the killed run still runs";
  auto again = home_.run(offline, work_, 280);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(entries_with(temporary, "rux-offline-"), IsEmpty()) << "neither the killed run's folder nor its own";
  EXPECT_THAT(read_file(home_.log_path()),
              HasSubstr("Removed the temporary folder " + (temporary / left[0]).string() + " of an earlier run"));
}

/// Whether the system call numbered `nr` removes or renames an entry of a
/// folder.
bool removes_or_renames(std::uint64_t nr) {
  for (const long call : {
#ifdef SYS_unlink
           static_cast<long>(SYS_unlink),
#endif
#ifdef SYS_rmdir
           static_cast<long>(SYS_rmdir),
#endif
#ifdef SYS_rename
           static_cast<long>(SYS_rename),
#endif
#ifdef SYS_renameat
           static_cast<long>(SYS_renameat),
#endif
           static_cast<long>(SYS_unlinkat), static_cast<long>(SYS_renameat2)}) {
    if (nr == static_cast<std::uint64_t>(call)) return true;
  }
  return false;
}

/// How a traced run ended.
struct TracedRun {
  int calls = 0;    ///< the calls that remove or rename an entry it entered
  int status = -1;  ///< its exit status, 128 + the signal that ended it
};

/// Runs rux in a session of its own, its output going to `output`, traced
/// from before its first instruction: its thread stops at each system call,
/// and on entering its `kill_at`-th call (from 0) that removes or renames an
/// entry it is killed outright (SIGKILL), before that call is carried out.
/// Without `kill_at` it runs to its end. The threads it starts are not
/// traced. Killed after 120 s (times the tests' patience) at most.
TracedRun run_killed_at_removal(const RuxHome& home, const std::vector<std::string>& args, const fs::path& cwd,
                                const fs::path& output, std::optional<int> kill_at) {
  std::vector<std::string> env_text = environment_of(home);
  std::vector<char*> envp = exec_array(env_text);
  std::vector<std::string> argv_text{RUX_BINARY_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = exec_array(argv_text);
  const std::string out = output.string();
  const std::string dir = cwd.string();
  TracedRun run;
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    // Only what is safe between fork and exec.
    ::setsid();
    const int in = ::open("/dev/null", O_RDONLY);
    const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || to < 0 || ::dup2(in, 0) < 0 || ::dup2(to, 1) < 0 || ::dup2(to, 2) < 0 || ::chdir(dir.c_str()) != 0)
      ::_exit(126);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::raise(SIGSTOP);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, test::patient(std::chrono::seconds(120)), [&] { return done; })) ::kill(pid, SIGKILL);
  });
  int status = 0;
  bool first = true;
  while (::waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    int pass = 0;  // the signal it stopped for, passed on
    if (first) {
      // Stopped before its exec: every system call stops it from now on.
      first = false;
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
    } else if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY &&
          removes_or_renames(info.entry.nr)) {
        if (kill_at && run.calls == *kill_at) ::kill(pid, SIGKILL);
        ++run.calls;
      }
    } else if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      pass = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, pass);
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
  watchdog.join();
  return run;
}

/// Marks the folder as rux marks what it made, at its final place, with the
/// rux binary's HOME (its marks are that user's).
void mark_as_rux_does(const RuxHome& home, const fs::path& folder, files::Made kind) {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : home.env()) {
    if (name == "HOME" || name.rfind("XDG_", 0) == 0) env.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  files::mark_made(folder.parent_path(), folder, kind);
}

/// HOME and XDG_* of the rux home: a child process given them seals its
/// marks with the key the rux binary uses.
std::map<std::string, std::string> key_env(const RuxHome& home) {
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : home.env()) {
    if (name == "HOME" || name.rfind("XDG_", 0) == 0) env[name] = value;
  }
  return env;
}

/// Whether the folder carries rux's mark as the rux binary sees it (its marks
/// are the rux home's user's).
bool is_made_as_rux_sees(const RuxHome& home, const fs::path& folder, files::Made kind) {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : key_env(home)) env.push_back(std::make_unique<ScopedEnv>(name, value));
  return files::is_made(folder.parent_path(), folder, kind);
}

/// The names in the framework's git folder that a clone's own mark has.
std::vector<std::string> clone_marks_in(const fs::path& framework) { return entries_with(framework / ".git", "rux-clone-"); }

// The user's own empty folder at the version's place (mode 2750, an
// extended attribute, a shell working in it), filled in place by a first
// installation killed with kill -9 once the checkout was marked, before the
// clone took its own mark away: the next install empties the folder and
// installs into it, the same folder with its mode and attribute.
TEST_F(Interrupted, TheUsersFolderAKilledRunFilledIsEmptiedAndFilledAgainNeverReplaced) {
  fs::create_directories(framework());
  ASSERT_EQ(::chmod(framework().c_str(), 02750), 0);
  FolderWitness witness(framework());
  if (!witness.keeps_attributes()) GTEST_SKIP() << "the test's file system keeps no user.* extended attributes";
  ASSERT_EQ(clone_killed_once_marked(framework(), world().url("/git"), key_env(home_)), "killed by signal 9");
  ASSERT_EQ(clone_marks_in(framework()).size(), 1u) << "both marks";
  ASSERT_TRUE(is_made_as_rux_sees(home_, framework(), files::Made::checkout));
  ASSERT_FALSE(fs::exists(home_.registry_path())) << "no record";

  auto again = home_.run(install(), work_, 280);
  expect_complete_installation(again);
  EXPECT_THAT(log_messages(again.out, "INFO"),
              Contains(HasSubstr("Emptied \"" + framework().string() +
                                 "\": an earlier installation of v5.4 that did not end left its checkout there")));
  EXPECT_TRUE(witness.same_folder()) << "a new folder took its place";
  EXPECT_TRUE(witness.attribute_kept());
  struct stat info {};
  ASSERT_EQ(::stat(framework().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 02750u);
  EXPECT_THAT(clone_marks_in(framework()), IsEmpty());
}

// The same leftover recorded by `rux fix {folder}`, which takes the clone's
// mark away, with a file the user then put into it: the next install keeps
// the folder whole, the user's file in it, and takes nothing for an
// earlier run's unfinished clone.
TEST_F(Interrupted, AKilledRunsCheckoutThatFixRecordedIsNeverTakenForAnUnfinishedClone) {
  // An installation elsewhere first: the repair finds every tool's archive
  // in the download folder.
  auto elsewhere = home_.run({"--do-not-track", "true", "install", "--tarvik-mirror", world().url("/git"), "--mirror",
                              world().base_url(), "--path", (home_.home() / "elsewhere").string()},
                             work_, 280);
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.out << elsewhere.err;
  fs::create_directories(framework());
  ASSERT_EQ(clone_killed_once_marked(framework(), world().url("/git"), key_env(home_)), "killed by signal 9");
  ASSERT_EQ(clone_marks_in(framework()).size(), 1u);
  auto fixed = home_.run({"--do-not-track", "true", "fix", framework().string()}, work_, 280);
  ASSERT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_THAT(clone_marks_in(framework()), IsEmpty()) << "fix took the clone's mark away";
  const auto records = home_.registry().tarvik_installed;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].path, framework().string());
  write_file(framework() / "notes.txt", "the user's notes\n");

  auto again = home_.run(install(), work_, 280);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out + read_file(home_.log_path()), Not(HasSubstr("Removed the unfinished clone")));
  EXPECT_EQ(read_file(framework() / "notes.txt"), "the user's notes\n");
  EXPECT_TRUE(is_made_as_rux_sees(home_, framework(), files::Made::checkout));
  EXPECT_TRUE(fs::exists(framework() / "components/tarvik-common/third_party/tarvik-deep/deep.c"));
}

// A failed first install's take-away killed between the checkout's mark
// and its emptied .git leaves an empty .git, the version folder's mark and
// an empty tools/python/v5.4: what the file layer's rule calls a removal's
// leftover. The next install takes it and installs the version whole.
TEST_F(Interrupted, WhatAKilledTakeAwayLeftOnceTheMarkWasGoneIsTakenByTheNextInstall) {
  fs::create_directories(framework() / ".git");
  mark_as_rux_does(home_, version_folder(), files::Made::folder);
  fs::create_directories(home_.home() / ".ombrix/tools/python/v5.4");
  ASSERT_TRUE(files::is_mark_leftover(version_folder(), framework(), files::Made::checkout));

  auto again = home_.run(install(), work_, 280);
  expect_complete_installation(again);
  EXPECT_THAT(log_messages(again.out, "INFO"),
              Contains(HasSubstr("Took away the empty .git folder in \"" + framework().string() + "\"")));
  const auto records = home_.registry().tarvik_installed;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(run_process({records[0].python, "-c", "import tarvik_demo_tool"}).status, 0);
}

// The command line's offline install after a run killed with kill -9 once
// its clone was marked, before anything was recorded: the leftover checkout
// is taken away and the archive's framework installed in its place.
TEST_F(Interrupted, AKilledRunsCheckoutIsTakenAwayByTheNextOfflineInstall) {
  const fs::path archive = make_offline_archive(work_, home_.home() / ".gitconfig");
  ASSERT_EQ(clone_killed_once_marked(framework(), world().url("/git"), key_env(home_)), "killed by signal 9");
  ASSERT_TRUE(is_made_as_rux_sees(home_, framework(), files::Made::checkout));
  home_.set_endpoints_json(kEveryAddressClosed);
  auto again =
      home_.run({"--do-not-track", "true", "install", "--use-local-archive", archive.string()}, work_, 280);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(log_messages(again.out, "INFO"),
              Contains(HasSubstr("Took away \"" + framework().string() + "\": an earlier installation of v5.4")));
  auto origin = run_process({"git", "-C", framework().string(), "config", "remote.origin.url"});
  EXPECT_THAT(origin.out, HasSubstr("file://")) << "the archive's framework, not the killed run's clone";
  ASSERT_EQ(home_.registry().tarvik_installed.size(), 1u);
  EXPECT_EQ(home_.registry().tarvik_installed[0].path, framework().string());
}

// A removal killed outright (kill -9) at any moment is finished by the next
// one: the mark is the last thing removed, and a marked folder is taken
// whatever is left of it (its tools/tools.json gone already). The checkout
// is a clone of the framework with a build folder and loose objects of its
// own. The kills are spread over the removal's own steps: each trial kills
// it as it is about to remove or rename its n-th entry, n spread over the
// entries a whole removal takes.
TEST_F(Interrupted, ARemovalKilledAtAnyMomentIsFinishedByTheNext) {
  const fs::path pristine = home_.home() / "pristine";
  auto clone =
      run_process({"git", "-c", "advice.detachedHead=false", "clone", "--quiet", "--branch", "v5.4",
                   (MakerWorld::framework_fixture() / "git/ombrix/vesk-tarvik.git").string(), pristine.string()},
                  {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}});
  ASSERT_EQ(clone.status, 0) << clone.err;
  for (int folder = 0; folder < 40; ++folder) {
    for (int file = 0; file < 60; ++file) {
      write_file(pristine / "build" / std::to_string(folder) / (std::to_string(file) + ".o"), "object");
      if (file < 30) write_file(pristine / ".git/objects" / fmt::format("f{:x}", folder) / std::to_string(file), "x");
    }
  }
  const fs::path version = home_.home() / ".ombrix/v5.4";
  const fs::path checkout = version / "vesk-tarvik";
  const fs::path scripts = home_.home() / ".ombrix/tools";
  auto lay_out = [&] {
    fs::remove_all(version);
    fs::create_directories(version);
    mark_as_rux_does(home_, version, files::Made::folder);
    auto copy = run_process({"cp", "-a", pristine.string(), checkout.string()});
    ASSERT_EQ(copy.status, 0) << copy.err;
    mark_as_rux_does(home_, checkout, files::Made::checkout);
    test::write_rux_script(scripts / "activate_tarvik_v5.4.sh", "export RUX_TEST_MARK=v5.4\n");
    test::write_rux_script(scripts / "activate_tarvik_v5.4.fish", "set -gx RUX_TEST_MARK v5.4\n", true);
    TarvikConfig config;
    config.tarvik_installed = {{(scripts / "activate_tarvik_v5.4.sh").string(), "id-v5.4", scripts.string(), "v5.4",
                                checkout.string(), (scripts / "python/v5.4/venv/bin/python").string()}};
    config.tarvik_selected_id = "id-v5.4";
    config.to_file(home_.registry_path(), true, false);
  };
  const std::vector<std::string> remove{"--do-not-track", "true", "remove", "v5.4"};
  const fs::path output = home_.home() / "out-traced";
  // How many entries a whole removal removes or renames.
  lay_out();
  const TracedRun whole = run_killed_at_removal(home_, remove, work_, output, std::nullopt);
  ASSERT_EQ(whole.status, 0) << read_file(output);
  ASSERT_FALSE(fs::exists(version));
  ASSERT_GT(whole.calls, 2400) << "the checkout's files are removed on the traced thread";

  constexpr int kTrials = 30;
  int stopped_inside = 0;  ///< trials whose kill left a checkout with its framework files gone
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    lay_out();
    const TracedRun killed = run_killed_at_removal(home_, remove, work_, output, whole.calls * trial / kTrials);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << read_file(output);
    if (fs::exists(checkout) && !fs::exists(checkout / "tools/tools.json")) ++stopped_inside;
    const bool recorded = !home_.registry().tarvik_installed.empty();
    auto again = home_.run(remove, work_);
    if (recorded) {
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_THAT(again.out, HasSubstr("Removed version: v5.4\n"));
      EXPECT_THAT(again.out, Not(HasSubstr("kept its folder")));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(checkout))) << again.out;
    // The version folder goes too, unless the kill fell between its mark and
    // itself: it is then empty, and an empty folder rux cannot tell from one
    // of the user's stays.
    EXPECT_TRUE(!fs::exists(fs::symlink_status(version)) || fs::is_empty(version)) << again.out;
    EXPECT_FALSE(fs::exists(scripts / "activate_tarvik_v5.4.sh"));
    EXPECT_FALSE(fs::exists(scripts / "activate_tarvik_v5.4.fish"));
    EXPECT_TRUE(home_.registry().tarvik_installed.empty());
  }
  RecordProperty("stopped_inside", stopped_inside);
  EXPECT_GT(stopped_inside, 0) << "no kill landed inside the removal of the checkout";
}

}  // namespace
}  // namespace rux::test
