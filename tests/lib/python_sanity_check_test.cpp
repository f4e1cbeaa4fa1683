/*
 * Checks the Python interpreter probe against small shell scripts posing as interpreters, the real
 * /usr/bin/python3 and local servers. Most tests write a script into a temporary folder, pass its
 * path to python_sanity_check and read the returned results by position: version, pip, venv,
 * stdlib, ctypes, then ssl when the network check is on. The server address and TMPDIR are
 * process-wide, so scoped objects set them and must be alive before the probe is called. The last
 * two tests start no interpreter and only map results to message keys.
 */
#include "lib/environment/python_sanity_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/network/endpoints.hpp"
#include "lib/base/messages.hpp"
#include "support/maker_world.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Writes an executable script that answers --version with version_line and exits 0 silently for
// any other arguments, so the checks after the version pass. version_line is pasted in as shell
// code, not as text, which lets a case choose its quoting or redirect to stderr.
std::string stand_in(const test::TempDir& dir, const std::string& name, const std::string& version_line) {
  fs::path path = dir / name;
  test::write_executable(path, "#!/bin/sh\nif [ \"$1\" = --version ]; then " + version_line + "; exit 0; fi\nexit 0\n");
  return path.string();
}

/// Points the maker's download server somewhere for the life of the object.
struct ServerAt {
  // Initialised before the constructor body runs, so it holds the endpoints from before the
  // change; the destructor puts exactly these back.
  Endpoints saved = endpoints();
  explicit ServerAt(const std::string& url) {
    // Starting from a copy keeps the other endpoints as they were; only the download server
    // differs.
    Endpoints e = saved;
    e.download_server_url = url;
    set_endpoints_for_testing(e);
  }
  ~ServerAt() { set_endpoints_for_testing(saved); }
};

/// The system's python3, except that creating an environment and finding
/// the pip to put into one (checked with the real interpreter elsewhere)
/// succeed at once.
struct QuickPython {
  // Must stay declared before path, whose initialiser uses it. The folder also has to outlive each
  // run of the script.
  test::TempDir dir;
  std::string path = (dir / "python3").string();
  QuickPython() {
    // Only "-m venv" and "-m ensurepip" are cut short. Everything else, including the version
    // query and the network request, is handed to the real interpreter by exec, so its output and
    // exit status come through unchanged.
    test::write_executable(path,
                           "#!/bin/sh\n[ \"$1\" = -m ] && { [ \"$2\" = venv ] || [ \"$2\" = ensurepip ]; } && exit 0\n"
                           "exec /usr/bin/python3 \"$@\"\n");
  }
};

// Reduces results to their check kinds, in order, so one comparison covers both which checks ran
// and their sequence.
std::vector<SanityCheck> kinds(const std::vector<SanityCheckResult>& results) {
  std::vector<SanityCheck> out;
  for (const auto& r : results) out.push_back(r.check);
  return out;
}

TEST(PythonSanityCheck, TheVersionStepDecidesWhetherAnythingElseRuns) {
  test::TempDir dir;
  struct Case {
    std::string version_line;
    bool passes;
    std::string message;
  };
  // The range is half-open: 3.10.0 passes and 3.15.0 does not. 3.13.0rc1 has no hyphen before its
  // suffix and fails to parse, while 3.12.1-beta.2 parses but is still refused, although its
  // numbers lie between the bounds. A version printed on stderr leaves the parsed text empty,
  // hence the message that ends after the colon.
  const std::vector<Case> cases = {
      {"echo 'Python 3.9.18'", false, "Python 3.9.18 is not supported (required: >=3.10.0, <3.15.0)"},
      {"echo 'Python 3.10.0'", true, "Python 3.10.0"},
      {"echo 'Python 3.14.2'", true, "Python 3.14.2"},
      {"echo 'Python 3.15.0'", false, "Python 3.15.0 is not supported (required: >=3.10.0, <3.15.0)"},
      {"echo 'Python 3.13.0rc1'", false, "Failed to parse Python version: 3.13.0rc1"},
      {"echo 'Python 2.7.18' >&2", false, "Failed to parse Python version: "},
      {"echo '  Python 3.12.1-beta.2  '", false, "Python 3.12.1-beta.2 is not supported (required: >=3.10.0, <3.15.0)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Passing true as the second argument leaves out the network check, so a full run gives five
    // results instead of six.
    auto results = python_sanity_check(stand_in(dir, "py" + std::to_string(i), c.version_line), true);
    ASSERT_FALSE(results.empty()) << c.version_line;
    EXPECT_EQ(results[0].check, SanityCheck::version);
    EXPECT_EQ(results[0].passed, c.passes) << c.version_line;
    EXPECT_EQ(results[0].message, c.message) << c.version_line;
    // A failed version check is the only result returned; a passing one is followed by pip, venv,
    // stdlib and ctypes.
    EXPECT_EQ(results.size(), c.passes ? 5u : 1u) << c.version_line;
  }

  // An interpreter that cannot be started gives one failed result carrying the system's error
  // text, not an exception or an empty list.
  auto missing = python_sanity_check((dir / "no-such-python").string(), true);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_FALSE(missing[0].passed);
  EXPECT_EQ(missing[0].message, "No such file or directory (os error 2)");

  // When --version exits non-zero, the message is the script's stderr with the surrounding spaces
  // trimmed.
  test::write_executable(dir / "failing", "#!/bin/sh\necho '  broken interpreter ' >&2\nexit 3\n");
  auto failing = python_sanity_check((dir / "failing").string(), true);
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(failing[0].message, "broken interpreter");
}

TEST(PythonSanityCheck, TheSystemsInterpreterPassesEveryLocalCheck) {
  // A temporary folder of its own, so probes of other runs are not seen.
  test::TempDir tmp;
  test::ScopedEnv private_tmp("TMPDIR", tmp.path().string());
  auto results = python_sanity_check("/usr/bin/python3", true);
  EXPECT_EQ(kinds(results), (std::vector<SanityCheck>{SanityCheck::version, SanityCheck::pip, SanityCheck::venv,
                                                      SanityCheck::stdlib, SanityCheck::ctypes}));
  for (const auto& r : results) EXPECT_TRUE(r.passed) << display_key(r.check) << ": " << r.message;
  EXPECT_NE(results[1].message.find("pip "), std::string::npos);
  // The probe environment is removed again.
  ASSERT_EQ(fs::temp_directory_path(), tmp.path());
  // The assertion above makes this scan meaningful: if TMPDIR had not taken effect, the loop would
  // look in a folder the probe never used and find nothing.
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("rux-venv-check-")) << entry.path();
  }
}

TEST(PythonSanityCheck, TheVenvCheckFailsWhenAnEnvironmentCouldGetNoPip) {
  // Stand-ins for the system's python3 that lack one part of what an
  // environment with pip needs. The environment itself is made by the real
  // interpreter.
  struct Case {
    const char* name;
    const char* script;
    bool passes;
    const char* message;
  };
  test::TempDir dir;
  test::ScopedEnv private_tmp("TMPDIR", dir.path().string());
  // Each script falls through to exec unless its own test matches, so exactly one module seems to
  // be missing. The venv result must fail in both cases, with the stderr line as its message, even
  // when only ensurepip is lacking.
  for (const auto& c :
       {Case{"complete", "exec /usr/bin/python3 \"$@\"\n", true, ""},
        Case{"no-ensurepip",
             "[ \"$1\" = -m ] && [ \"$2\" = ensurepip ] && { echo \"No module named ensurepip\" >&2; exit 1; }\n"
             "exec /usr/bin/python3 \"$@\"\n",
             false, "No module named ensurepip"},
        Case{"no-venv",
             "[ \"$1\" = -m ] && [ \"$2\" = venv ] && { echo \"No module named venv\" >&2; exit 1; }\n"
             "exec /usr/bin/python3 \"$@\"\n",
             false, "No module named venv"}}) {
    fs::path interpreter = dir / c.name;
    test::write_executable(interpreter, std::string("#!/bin/sh\n") + c.script);
    auto results = python_sanity_check(interpreter.string(), true);
    // A failed venv check does not end the run as a failed version does: stdlib and ctypes are
    // still reported after it.
    ASSERT_EQ(kinds(results), (std::vector<SanityCheck>{SanityCheck::version, SanityCheck::pip, SanityCheck::venv,
                                                        SanityCheck::stdlib, SanityCheck::ctypes}))
        << c.name;
    EXPECT_EQ(results[2].passed, c.passes) << c.name << ": " << results[2].message;
    if (!c.passes) {
      EXPECT_EQ(results[2].message, c.message) << c.name;
    }
    // Checked for the failing cases too, since an environment may already have been created when
    // ensurepip fails.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("rux-venv-check-")) << entry.path();
    }
  }
}

TEST(PythonSanityCheck, TheChecksAfterTheVersionRunAtTheSameTime) {
  // The pip and ctypes runs of this interpreter each wait for the other to
  // have started (at most 20 s), so they pass only when both run at once.
  test::TempDir dir;
  test::ScopedEnv private_tmp("TMPDIR", dir.path().string());
  const fs::path marks = dir / "marks";
  fs::create_directories(marks);
  const fs::path interpreter = dir / "python3";
  // "$*" joins the arguments with spaces, so each pattern matches a whole command line. The pip
  // and ctypes runs each create their own mark and then poll for the other's, 400 times at 0.05 s,
  // which is 20 s. Run one after the other, the first would wait for a mark nobody has made yet,
  // and exit 1.
  test::write_executable(interpreter, "#!/bin/sh\nmarks='" + marks.string() + "'\n" + R"(case "$*" in
  --version) echo "Python 3.11.2"; exit 0 ;;
  "-m pip --version") me=pip; other=ctypes ;;
  "-c from ctypes import *") me=ctypes; other=pip ;;
  *) exit 0 ;;
esac
: > "$marks/$me"
i=0
while [ ! -e "$marks/$other" ]; do
  i=$((i + 1))
  if [ $i -gt 400 ]; then echo "$me ran alone" >&2; exit 1; fi
  sleep 0.05
done
echo "$me ran beside $other"
)");
  auto results = python_sanity_check(interpreter.string(), true);
  ASSERT_EQ(kinds(results), (std::vector<SanityCheck>{SanityCheck::version, SanityCheck::pip, SanityCheck::venv,
                                                      SanityCheck::stdlib, SanityCheck::ctypes}));
  for (const auto& r : results) EXPECT_TRUE(r.passed) << display_key(r.check) << ": " << r.message;
  // Results keep their fixed positions although the checks overlap in time, so index 1 is still
  // pip and index 4 ctypes.
  EXPECT_EQ(results[1].message, "pip ran beside ctypes");
  EXPECT_EQ(results[4].message, "ctypes ran beside pip");
}

TEST(PythonSanityCheck, NetworkCheckFetchesTheServersRootPage) {
  test::MakerWorld world;
  world.put_file("index.html", "maker download server");
  ServerAt server(world.base_url());
  QuickPython python;
  auto results = python_sanity_check(python.path, false);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[5].check, SanityCheck::ssl);
  EXPECT_TRUE(results[5].passed) << results[5].message;
  // rfind with position 0 is a prefix test, so the message may go on after the page content. The
  // b'...' form is how Python prints bytes.
  EXPECT_EQ(results[5].message.rfind("Request successful!\nResponse content: b'maker download server'", 0), 0u)
      << results[5].message;

  // The server answers, but not with 200.
  world.add_rule({{"path", "/"}, {"status", 500}});
  auto failed = python_sanity_check(python.path, false);
  ASSERT_EQ(failed.size(), 6u);
  EXPECT_FALSE(failed[5].passed);
  EXPECT_NE(failed[5].message.find("HTTP Error 500"), std::string::npos) << failed[5].message;
}

TEST(PythonSanityCheck, UnreachableAndSilentServersFailTheNetworkCheck) {
  QuickPython python;
  {
    // Nothing listens there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes the kernel pick a free one, which getsockname then reads back. Closing
    // the socket leaves that port without a listener, so connecting to it is refused at once.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    ServerAt server("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    auto results = python_sanity_check(python.path, false);
    ASSERT_EQ(results.size(), 6u);
    EXPECT_FALSE(results[5].passed);
    EXPECT_EQ(results[5].message, "Failed: cannot reach 127.0.0.1 (connection refused or DNS resolution failed)");
  }
  {
    // A listener whose queue is full: the connection neither opens nor fails.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    std::vector<int> fillers;
    // With a backlog of 0, a few pending connections are enough to fill the queue. The sockets are
    // non-blocking so that connect returns at once instead of hanging the test, and they stay open
    // until the check is over to keep the queue full.
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(fd);
    }
    ServerAt server("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    auto start = std::chrono::steady_clock::now();
    // The one-second limit reappears in the expected message. The 60 s bound above it is loose,
    // leaving room for the other checks on a slow machine.
    auto results = python_sanity_check(python.path, false, std::chrono::seconds(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // not held by the full queue
    ASSERT_EQ(results.size(), 6u);
    EXPECT_FALSE(results[5].passed);
    EXPECT_EQ(results[5].message, "Failed: connectivity check timed out after 1 seconds");
    for (int fd : fillers) ::close(fd);
    ::close(listener);
  }
}

TEST(SanityCheckKeys, AServerThatCannotBeReachedGetsNetworkAdviceNotTlsAdvice) {
  struct Case {
    SanityCheckResult result;
    std::string key;
  };
  // The key depends on the message as well as the check: for ssl, an unreachable server or a
  // timeout selects the unreachable hint, and other failures fall back to the hint for the
  // operating system.
  const std::vector<Case> cases = {
      {{SanityCheck::ssl, false, "Failed: cannot reach dl.example (connection refused or DNS resolution failed)"},
       "python.sanitycheck.hint.ssl.unreachable"},
      {{SanityCheck::ssl, false, "Failed: connectivity check timed out after 32 seconds"},
       "python.sanitycheck.hint.ssl.unreachable"},
      // The server answered, the interpreter's TLS did not work.
      {{SanityCheck::ssl, false, "ssl.SSLError: [SSL: CERTIFICATE_VERIFY_FAILED]"}, "python.sanitycheck.hint.ssl.linux"},
      {{SanityCheck::ssl, false, "No module named '_ssl'"}, "python.sanitycheck.hint.ssl.linux"},
      // Only the ssl check speaks of the server.
      {{SanityCheck::pip, false, "Failed: cannot reach dl.example"}, "python.sanitycheck.hint.pip"},
      {{SanityCheck::venv, false, "No module named venv"}, "python.sanitycheck.hint.venv.linux"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hint_key_for_result(c.result, "linux"), c.key) << c.result.message;
  }
  EXPECT_TRUE(messages::has_message("python.sanitycheck.hint.ssl.unreachable"));
  const std::string advice = messages::lookup_message("python.sanitycheck.hint.ssl.unreachable");
  // The advice has to mention a proxy and must not send the user after libssl, which would not
  // help when no connection was made.
  EXPECT_NE(advice.find("proxy"), std::string::npos) << advice;
  EXPECT_EQ(advice.find("libssl"), std::string::npos) << advice;
}

TEST(SanityCheckKeys, DisplayAndHintKeys) {
  EXPECT_EQ(display_key(SanityCheck::stdlib), "python.sanitycheck.check.stdlib");
  EXPECT_EQ(display_key(SanityCheck::app_alias), "python.sanitycheck.check.app_alias");
  EXPECT_EQ(hint_key_for_os(SanityCheck::venv, "linux"), "python.sanitycheck.hint.venv.linux");
  // An operating system without hints of its own gets the linux ones.
  EXPECT_EQ(hint_key_for_os(SanityCheck::venv, "freebsd"), "python.sanitycheck.hint.venv.linux");
  EXPECT_EQ(hint_key_for_os(SanityCheck::ssl, "windows"), "python.sanitycheck.hint.ssl.windows");
  EXPECT_EQ(hint_key_for_os(SanityCheck::ctypes, "macos"), "python.sanitycheck.hint.ctypes.macos");
  // The pip and version hints carry no system suffix, so their keys are the same everywhere.
  for (const char* os : {"linux", "windows", "macos"}) {
    EXPECT_EQ(hint_key_for_os(SanityCheck::pip, os), "python.sanitycheck.hint.pip");
    EXPECT_EQ(hint_key_for_os(SanityCheck::version, os), "python.sanitycheck.hint.version");
  }
  // Every key the front ends look up is in the catalogue.
  for (SanityCheck check : {SanityCheck::app_alias, SanityCheck::version, SanityCheck::pip, SanityCheck::venv,
                            SanityCheck::stdlib, SanityCheck::ctypes, SanityCheck::ssl}) {
    EXPECT_TRUE(messages::has_message(display_key(check))) << display_key(check);
    for (const char* os : {"linux", "windows", "macos"}) {
      EXPECT_TRUE(messages::has_message(hint_key_for_os(check, os))) << hint_key_for_os(check, os);
    }
  }
}

}  // namespace
}  // namespace rux
