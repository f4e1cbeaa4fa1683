// The executor of the window's installations: what the programs run after an
// installation write reaches the log and the window, never the process's own
// standard output or error.

#include "gui/log_executor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/environment/post_install.hpp"
#include "support/recording_app.hpp"
#include "support/test_env.hpp"

namespace rux::gui {
namespace {

namespace fs = std::filesystem;

/// The process's standard output and error sent to files while it lives.
class Redirected {
 public:
  explicit Redirected(const fs::path& folder)
      : out_(folder / "stdout"), err_(folder / "stderr"), saved_out_(::dup(1)), saved_err_(::dup(2)) {
    std::fflush(nullptr);
    int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
  }
  ~Redirected() { restore(); }
  void restore() {
    if (saved_out_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  std::string out() const { return test::read_file(out_); }
  std::string err() const { return test::read_file(err_); }

 private:
  fs::path out_, err_;
  int saved_out_, saved_err_;
};

TEST(LogExecutor, ScriptOutputGoesToTheLogAndTheWindowNotToTheTerminal) {
  test::HermeticHome home;
  test::RecordingApp app;
  test::LogCapture logs;
  LogExecutor executor(app.handle());
  ExitStatus status;
  {
    Redirected terminal(home / ".");
    status = executor.run_script_from_string_streaming_with_dir(
        "echo activated; printf 'two\\r\\nthree\\n'; echo 'no such program' >&2; "
        "echo 'fetch https://user:secret@example.org/x' ; pwd; printf 'unfinished'; exit 3",
        home / ".");
    terminal.restore();
    EXPECT_EQ(terminal.out(), "");
    EXPECT_EQ(terminal.err(), "");
  }
  EXPECT_EQ(status.code, 3);
  const std::vector<std::string> lines = app.event_lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "L info activated");
  EXPECT_EQ(lines[1], "L info two");
  EXPECT_EQ(lines[2], "L info three");
  EXPECT_EQ(lines[3].find("secret"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].rfind("L info fetch https://", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "L info " + fs::canonical(home / ".").string());
  EXPECT_EQ(lines[5], "L info unfinished");
  EXPECT_EQ(lines[6], "L warning no such program");
  EXPECT_TRUE(logs.contains("activated", log::Level::Info));
  EXPECT_TRUE(logs.contains("no such program", log::Level::Warn));
}

TEST(LogExecutor, TheComponentSyncOfAnInstallationReportsThroughIt) {
  test::HermeticHome home;
  test::RecordingApp app;
  const fs::path scripts = home / "scripts";
  const fs::path tarvik = home / "v1/vesk-tarvik";
  fs::create_directories(scripts);
  fs::create_directories(tarvik);
  fs::create_directories(home / "v1/tools");
  {
    Redirected terminal(home / ".");
    // No component tool on PATH: the shell says so, and the window sees it.
    test::ScopedEnv path("PATH", "/usr/bin:/bin");
    single_version_post_install(scripts.string(), tarvik.string(), "v1", (home / "v1/tools").string(), {},
                                std::nullopt, std::nullopt, "", false, LogExecutor(app.handle()));
    terminal.restore();
    EXPECT_EQ(terminal.out(), "");
    EXPECT_EQ(terminal.err(), "");
  }
  bool told = false;
  for (const auto& line : app.event_lines()) told |= line.find("quillet: command not found") != std::string::npos;
  EXPECT_TRUE(told);
}

}  // namespace
}  // namespace rux::gui
