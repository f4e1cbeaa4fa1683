// The fixture framework repository served over git smart HTTP, seen by the real
// git: shallow clones with nested submodules, protocol v2, fetching a commit by
// id, and the raw-file and download addresses of the same world.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/maker_world.hpp"
#include "support/test_env.hpp"

namespace rux::test {
namespace {

namespace fs = std::filesystem;

// The exit status goes back to the caller unchecked, since some tests expect git to be refused.
// Variables in `env` let a test switch on git's own tracing for a single run.
ProcessResult git(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  const std::optional<fs::path>& cwd = std::nullopt) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, env, cwd, {}, 120);
}

// Git ends its one-line answers with a newline, which must go before an answer can equal a bare
// commit id. Leading blanks stay, and a text of blanks alone ends up empty.
std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

ProcessResult curl(const std::vector<std::string>& args) {
  // `--noproxy *` keeps loopback requests away from any proxy the environment names.
  // `--show-error` brings back the error text that `--silent` would hide, so failed assertions
  // have something to print.
  std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  // CURL_HOME is the first place curl looks for a .curlrc, and a folder that does not exist holds
  // none.
  return run_process(argv, {{"CURL_HOME", "/nonexistent"}}, std::nullopt, {}, 60);
}

// Members are built in declaration order, so `home` is there before the world starts and outlives
// it. Expected ids come from the world's manifest under keys such as "v5.4", "master" or "mid".
// The lookups use `at`, so an unknown key throws and fails the test instead of yielding an empty
// id that might compare equal to empty output.
class GitWorld : public ::testing::Test {
 protected:
  HermeticHome home;
  MakerWorld world{{.framework = true}};
  const nlohmann::json& repo() const { return world.framework().at("repos").at("ombrix/vesk-tarvik"); }
  std::string commit(const std::string& key) const { return repo().at("commits").at(key).get<std::string>(); }
};

// The reference and the manifest key are separate because a branch can end at a tagged commit:
// "release/v5.4" is expected at the commit filed under "v5.4".
struct CloneCase {
  std::string reference;
  std::string commit_key;  // key of the expected commit in the manifest
  std::string minor;       // TARVIK_VERSION_MINOR at that commit
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CloneCase.
void PrintTo(const CloneCase& c, std::ostream* os) { *os << c.reference; }

// GitWorld derives from the plain Test class, so the parameter interface is mixed in here to give
// TEST_P its GetParam.
class ShallowClone : public GitWorld, public ::testing::WithParamInterface<CloneCase> {};

TEST_P(ShallowClone, ClonesWithNestedSubmodulesAtDepthOne) {
  const auto& c = GetParam();
  const fs::path dest = home / "clone";
  // `--branch` accepts tags as well as branches, and a tag leaves HEAD detached, hence the
  // silenced advice. `--depth` covers the outer repository, while `--shallow-submodules` asks for
  // depth one in the submodules too.
  auto clone = git({"-c", "advice.detachedHead=false", "clone", "--quiet", "--depth", "1", "--branch", c.reference,
                    "--recurse-submodules", "--shallow-submodules", world.repo_url(), dest.string()});
  ASSERT_EQ(clone.status, 0) << clone.err << world.server_log();

  EXPECT_EQ(trim(git({"-C", dest.string(), "rev-parse", "HEAD"}).out), commit(c.commit_key));
  EXPECT_EQ(trim(git({"-C", dest.string(), "rev-parse", "--is-shallow-repository"}).out), "true");
  // A count of one shows that no parent commit came along, which the shallow flag alone would not
  // prove.
  EXPECT_EQ(trim(git({"-C", dest.string(), "rev-list", "--count", "HEAD"}).out), "1");
  auto fsck = git({"-C", dest.string(), "fsck", "--full"});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;

  // Both submodules are checked out at their recorded commits.
  const std::string common_id = repo().at("gitlinks").at(c.commit_key).at("components/tarvik-common");
  // The nested id takes two steps. The outer gitlink gives the commit of tarvik-common, the loop
  // finds the manifest key holding that commit, and the gitlinks under the same key name the
  // commit of tarvik-deep.
  std::string deep_id;
  const auto& common = world.framework().at("repos").at("ombrix/tarvik-common");
  for (const auto& [key, id] : common.at("commits").items()) {
    if (id == common_id) deep_id = common.at("gitlinks").at(key).at("third_party/tarvik-deep");
  }
  // An empty id here means the recorded submodule commit matches none of the commits listed for
  // tarvik-common.
  ASSERT_FALSE(deep_id.empty());
  auto status = git({"-C", dest.string(), "submodule", "status", "--recursive"});
  ASSERT_EQ(status.status, 0) << status.err;
  std::istringstream lines(status.out);
  std::vector<std::string> got;
  // A status line starts with one state character, a 40-digit id and a space, 42 characters in
  // all. The state is a blank when the checked-out commit is the recorded one, "-" when the
  // submodule is not initialised and "+" when another commit is checked out, so comparing the
  // prefix checks state and id together.
  for (std::string line; std::getline(lines, line);) got.push_back(line.substr(0, 42));
  EXPECT_EQ(got, (std::vector<std::string>{" " + common_id + " ", " " + deep_id + " "})) << status.out;
  EXPECT_TRUE(fs::is_regular_file(dest / "components/tarvik-common/include/tarvik_common.h"));
  EXPECT_TRUE(fs::is_regular_file(dest / "components/tarvik-common/third_party/tarvik-deep/deep.c"));
  // A submodule keeps its own object store, which the fsck of the outer repository does not visit.
  auto sub_fsck = git({"-C", (dest / "components/tarvik-common/third_party/tarvik-deep").string(), "fsck"});
  EXPECT_EQ(sub_fsck.status, 0) << sub_fsck.err;

  // The framework files hold what the installer reads.
  EXPECT_NE(read_file(dest / "tools/cmake/version.cmake").find("set(TARVIK_VERSION_MINOR " + c.minor + ")"),
            std::string::npos);
  auto tools = nlohmann::json::parse(read_file(dest / "tools/tools.json"));
  EXPECT_EQ(tools.at("version"), 2);
  auto requirements = nlohmann::json::parse(read_file(dest / "tools/requirements.json"));
  // Requirement paths are relative to the root of the framework, so each must lead to a file
  // inside the clone.
  for (const auto& feature : requirements.at("features")) {
    EXPECT_TRUE(fs::is_regular_file(dest / feature.at("requirement_path").get<std::string>()));
  }
  // Git records whether a file is executable, so this shows the bit survived the transfer. The
  // mask drops the other permission bits, which depend on the umask.
  EXPECT_EQ(fs::status(dest / "tools/tarvik.py").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

INSTANTIATE_TEST_SUITE_P(References, ShallowClone,
                         ::testing::Values(CloneCase{"v5.4", "v5.4", "4"}, CloneCase{"v5.3", "v5.3", "3"},
                                           CloneCase{"release/v5.4", "v5.4", "4"},
                                           CloneCase{"master", "master", "5"}),
                         [](const auto& p) {
                           // Test names cannot hold dots or slashes, so "release/v5.4" becomes
                           // "release_v5_4". Two references that differ in punctuation alone would
                           // collide.
                           std::string name = p.param.reference;
                           for (auto& ch : name) {
                             // Without the cast, a negative char would be undefined behaviour in
                             // isalnum.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST_F(GitWorld, SpeaksProtocolV2AndAdvertisesTheReferences) {
  // The packet trace goes to standard error, where "git< version 2" is a line received from the
  // server. Standard output keeps the plain reference list.
  auto v2 = git({"-c", "protocol.version=2", "ls-remote", world.repo_url()}, {{"GIT_TRACE_PACKET", "1"}});
  ASSERT_EQ(v2.status, 0) << v2.err;
  EXPECT_NE(v2.err.find("git< version 2"), std::string::npos);
  // The list has HEAD first and then the references sorted by name. v5.4 is an annotated tag and
  // appears twice, once with the id of the tag object and once peeled, marked ^{}, with its
  // commit. v5.3 points straight at its commit and has one line.
  const std::string expected = commit("master") + "\tHEAD\n" + commit("master") + "\trefs/heads/master\n" +
                               commit("v5.4") + "\trefs/heads/release/v5.4\n" + commit("v5.3") +
                               "\trefs/tags/v5.3\n" + repo().at("tags").at("v5.4").at("object").get<std::string>() +
                               "\trefs/tags/v5.4\n" + commit("v5.4") + "\trefs/tags/v5.4^{}\n";
  EXPECT_EQ(v2.out, expected);
  auto sent = world.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().header("Git-Protocol"), "version=2");

  // With the header hidden from git the server speaks protocol v0.
  world.set_rules({{{"path_prefix", "/git/"}, {"git_v0_only", true}}});
  // Git still asks for version 2 here, so the missing version line shows the fallback, and the
  // reference list must come out the same.
  auto v0 = git({"-c", "protocol.version=2", "ls-remote", world.repo_url()}, {{"GIT_TRACE_PACKET", "1"}});
  ASSERT_EQ(v0.status, 0) << v0.err;
  EXPECT_EQ(v0.err.find("git< version 2"), std::string::npos);
  EXPECT_EQ(v0.out, expected);
}

TEST_F(GitWorld, FetchesAnUnadvertisedCommitByIdAtDepthOne) {
  // Each protocol gets a fresh repository, because a commit fetched in the first round would
  // already be present in the second.
  for (const std::string protocol : {"2", "0"}) {
    const fs::path repo_dir = home / ("fetch-v" + protocol);
    ASSERT_EQ(git({"init", "--quiet", repo_dir.string()}).status, 0);
    auto fetch = git({"-C", repo_dir.string(), "-c", "protocol.version=" + protocol, "fetch", "--quiet", "--depth",
                      "1", world.repo_url(), commit("mid")});
    ASSERT_EQ(fetch.status, 0) << "protocol " << protocol << ": " << fetch.err;
    EXPECT_EQ(trim(git({"-C", repo_dir.string(), "rev-parse", "FETCH_HEAD"}).out), commit("mid"));
    EXPECT_EQ(trim(git({"-C", repo_dir.string(), "cat-file", "-t", commit("mid")}).out), "commit");
    // For an object the repository lacks, cat-file prints its error to standard error and leaves
    // the output empty, so "commit" is not found.
    EXPECT_EQ(trim(git({"-C", repo_dir.string(), "cat-file", "-t", commit("v5.3")}).out).find("commit"),
              std::string::npos);  // history below it is not fetched
  }
  // An id the server does not have is refused.
  const fs::path other = home / "unknown";
  git({"init", "--quiet", other.string()});
  // The id has the full 40 digits, so git takes it for an object id and not for a branch name.
  auto missing = git({"-C", other.string(), "fetch", "--depth", "1", world.repo_url(),
                      "0123456789012345678901234567890123456789"});
  EXPECT_NE(missing.status, 0);
}

TEST_F(GitWorld, ServesTheMirrorAccountAndAddressesWithoutGitSuffix) {
  // All three forms must reach the same repository, so each is held to the same master commit.
  // Naming the reference cuts the listing to one line.
  for (const std::string& address : std::vector<std::string>{world.url("/vesk-mirror/vesk-tarvik.git"), world.url("/ombrix/vesk-tarvik"),
                                    world.url("/gitlab/ombrix/vesk-tarvik.git")}) {
    auto listed = git({"ls-remote", address, "refs/heads/master"});
    ASSERT_EQ(listed.status, 0) << address << ": " << listed.err;
    EXPECT_EQ(listed.out, commit("master") + "\trefs/heads/master\n") << address;
  }
  auto none = git({"ls-remote", world.url("/git/ombrix/nothing.git")});
  EXPECT_NE(none.status, 0);
}

TEST_F(GitWorld, AcceptsGzipEncodedRequestBodies) {
  // A protocol v2 ls-refs request, compressed as git compresses large bodies.
  auto pkt = [](const std::string& line) {
    // A packet line starts with its length as four hex digits, which count themselves.
    // "command=ls-refs\n" has 16 characters, so 20 is written as "0014". The fifth byte of the
    // buffer is for the terminating null.
    char head[5];
    std::snprintf(head, sizeof head, "%04zx", line.size() + 4);
    return std::string(head) + line;
  };
  // "0001" separates the command from its arguments and "0000" ends the request. Both are bare
  // markers without content, so they bypass `pkt`.
  const std::string request = pkt("command=ls-refs\n") + "0001" + pkt("ref-prefix refs/heads/\n") + "0000";
  write_file(home / "request", request);
  // gzip replaces the file with request.gz, the name posted below.
  ASSERT_EQ(run_process({"gzip", "-n", "-f", (home / "request").string()}).status, 0);
  // `--data-binary` sends the file byte for byte, where plain `--data` would strip line breaks and
  // damage the compressed stream.
  auto answer = curl({"--data-binary", "@" + (home / "request.gz").string(), "--header", "Content-Encoding: gzip",
                      "--header", "Git-Protocol: version=2", "--header",
                      "Content-Type: application/x-git-upload-pack-request",
                      world.url("/git/ombrix/vesk-tarvik.git/git-upload-pack")});
  ASSERT_EQ(answer.status, 0) << answer.err;
  // In the protocol itself a space separates id and reference, unlike the tab that ls-remote
  // prints.
  EXPECT_NE(answer.out.find(commit("master") + " refs/heads/master"), std::string::npos) << answer.out;
  EXPECT_NE(answer.out.find(commit("v5.4") + " refs/heads/release/v5.4"), std::string::npos);
}

struct RawCase {
  std::string path;
  std::string expected;  // a text the answer holds, or "404"
};
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.path; }

class RawFiles : public GitWorld, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawFiles, ServesRepositoryFilesAtAReference) {
  std::string path = GetParam().path;
  // The commit id comes from the manifest of a running world, which the parameter list cannot
  // reach, so the path carries a five-character placeholder until now.
  if (auto at = path.find("{mid}"); at != std::string::npos) path.replace(at, 5, commit("mid"));
  // Without `--fail`, curl exits with 0 on a 404 too. The code is written on a line of its own
  // after the body, and the last newline marks where it starts.
  auto got = curl({"--write-out", "\n%{http_code}", world.url(path)});
  ASSERT_EQ(got.status, 0) << got.err;
  auto code = got.out.substr(got.out.rfind('\n') + 1);
  if (GetParam().expected == "404") {
    EXPECT_EQ(code, "404") << path;
  } else {
    EXPECT_EQ(code, "200") << path;
    EXPECT_NE(got.out.find(GetParam().expected), std::string::npos) << path << ": " << got.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, RawFiles,
    ::testing::Values(RawCase{"/ombrix/vesk-tarvik/v5.4/tools/cmake/version.cmake", "TARVIK_VERSION_MINOR 4)"},
                      RawCase{"/ombrix/vesk-tarvik/raw/v5.3/tools/cmake/version.cmake", "TARVIK_VERSION_MINOR 3)"},
                      RawCase{"/ombrix/vesk-tarvik/-/raw/release/v5.4/tools/tools.json", "\"openocd-vesk32\""},
                      RawCase{"/vesk-mirror/vesk-tarvik/raw/master/tools/cmake/version.cmake",
                              "TARVIK_VERSION_MINOR 5)"},
                      RawCase{"/ombrix/vesk-tarvik/{mid}/tools/cmake/version.cmake", "TARVIK_VERSION_MINOR 3)"},
                      RawCase{"/ombrix/vesk-tarvik/master/tools/requirements.json", "\"requirement_path\""},
                      RawCase{"/ombrix/vesk-tarvik/v9.9/tools/tools.json", "404"},
                      RawCase{"/ombrix/vesk-tarvik/v5.4/tools/none.json", "404"},
                      RawCase{"/ombrix/vesk-tarvik/v5.4", "404"}),
    [](const auto& p) {
      // Names are positions counted from 0, so a case inserted in the middle renames those after
      // it.
      std::string name = std::to_string(p.index);
      for (auto& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(GitWorld, ToolArchivesMatchTheToolList) {
  // Every download of the tool list for this host, with the code host replaced
  // by the world (as a tools mirror does), is served with the listed digest and size.
  auto tools_json = curl({world.url("/ombrix/vesk-tarvik/v5.4/tools/tools.json")});
  auto tools = nlohmann::json::parse(tools_json.out);
  const std::string code_host = world.framework().at("code_host");
  int checked = 0;
  for (const auto& tool : tools.at("tools")) {
    for (const auto& version : tool.at("versions")) {
      for (const char* platform : {"linux-amd64", "any"}) {
        if (!version.contains(platform)) continue;
        const auto& download = version.at(platform);
        std::string url = download.at("url");
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The replacement below relies on it, as it overwrites that many characters
        // unseen.
        ASSERT_EQ(url.rfind(code_host, 0), 0u) << url;
        url.replace(0, code_host.size(), world.base_url());
        const fs::path file = home / "download";
        // `--fail` turns an HTTP error into a failed exit; otherwise the error page would be saved
        // and measured as if it were the archive.
        auto got = curl({"--fail", "--output", file.string(), url});
        ASSERT_EQ(got.status, 0) << url << ": " << got.err;
        EXPECT_EQ(fs::file_size(file), download.at("size").get<std::uintmax_t>()) << url;
        auto sum = run_process({"sha256sum", file.string()});
        EXPECT_EQ(sum.out.substr(0, 64), download.at("sha256").get<std::string>()) << url;
        ++checked;
      }
    }
  }
  // Guards against an empty pass: if the platform keys stopped matching, the loops would skip
  // everything and succeed.
  EXPECT_GE(checked, 5);
}

TEST_F(GitWorld, ServesTheReleasesListAndConstraints) {
  auto releases = curl({"--fail", world.url("/dl/vesk-tarvik/tarvik_versions.json")});
  ASSERT_EQ(releases.status, 0) << releases.err;
  auto doc = nlohmann::json::parse(releases.out);
  EXPECT_TRUE(doc.contains("VERSIONS") && doc.contains("TARVIK_TARGETS") && doc.contains("RELEASES"));
  // The position matters as well as the name: v5.4 has to be the third entry.
  EXPECT_EQ(doc.at("VERSIONS").at(2).at("name"), "v5.4");
  auto constraints = curl({"--fail", world.url("/dl/vesk-tarvik/vesktarvik.constraints.v5.4.txt")});
  ASSERT_EQ(constraints.status, 0);
  EXPECT_NE(constraints.out.find("tarvik-demo-base=="), std::string::npos);
}

}  // namespace
}  // namespace rux::test
