// Parsers and writers of the git client that take outside input: pkt-line
// framing, tree/commit/tag objects, reference names, config files and
// repository addresses.

#include <gtest/gtest.h>

#include "lib/git/config.hpp"
#include "lib/git/error.hpp"
#include "lib/git/object.hpp"
#include "lib/git/pktline.hpp"
#include "lib/git/refs.hpp"
#include "lib/git/repository.hpp"
#include "lib/git/url.hpp"
#include "support/git_repo.hpp"

namespace fs = std::filesystem;
using namespace rux::git;
using rux::test::git_ok;

namespace {
std::vector<std::string> read_packets(const std::string& bytes, std::size_t chunk) {
  std::vector<std::string> out;
  PktReader reader([&](const Pkt& p) {
    switch (p.kind) {
      case PktKind::Data: out.push_back("D:" + std::string(p.data)); break;
      case PktKind::Flush: out.push_back("flush"); break;
      case PktKind::Delim: out.push_back("delim"); break;
      case PktKind::ResponseEnd: out.push_back("end"); break;
    }
  });
  for (std::size_t i = 0; i < bytes.size(); i += chunk) reader.feed(bytes.substr(i, chunk));
  if (!reader.at_boundary()) out.push_back("partial");
  return out;
}

std::string tree_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [mode, name] : entries) {
    out += mode + " " + name;
    out += '\0';
    out += std::string(20, '\x11');
  }
  return out;
}
}  // namespace

TEST(PktLine, FramesInAnyChunking) {
  std::string bytes = "000eversion 2\n00000001000aabcdef0002";
  bytes += "0004";  // an empty data packet
  std::vector<std::string> expected = {"D:version 2\n", "flush", "delim", "D:abcdef", "end", "D:"};
  for (std::size_t chunk : {1u, 3u, 5u, 100u}) EXPECT_EQ(read_packets(bytes, chunk), expected) << chunk;
  EXPECT_EQ(read_packets("000ever", 2), (std::vector<std::string>{"partial"}));
  std::string out;
  pkt_append_line(out, "want x");
  pkt_flush(out);
  EXPECT_EQ(out, "000bwant x\n0000");
}

TEST(PktLine, BadLengthsAndErrLinesAreErrors) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases = {
      {"0003", "protocol error: bad pkt-line length '0003'"},
      {"zz12", "protocol error: bad pkt-line length 'zz12'"},
      {"fff1" + std::string(10, 'x'), "protocol error: bad pkt-line length 'fff1'"},
      {"000fERR no way\n", "remote error: no way"},
      {"0010ERR not ours", "remote error: not ours"},
  };
  for (const auto& c : cases) {
    try {
      read_packets(c.bytes, 4);
      ADD_FAILURE() << c.bytes;
    } catch (const ProtocolError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  std::string too_big(max_pkt_size, 'x');
  std::string out;
  EXPECT_THROW(pkt_append(out, too_big), ProtocolError);
}

TEST(TreeParser, RefusesNamesThatEscapeOrOverwrite) {
  for (const std::string& name : std::vector<std::string>{"", ".", "..", ".git", ".GIT", ".Git", "a/b", "/abs", std::string("a\0b", 3)}) {
    std::string data = tree_bytes({{"100644", name}});
    try {
      parse_tree(data);
      ADD_FAILURE() << "accepted " << name;
    } catch (const CorruptError& e) {
      EXPECT_NE(std::string(e.what()).find("invalid tree"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(parse_tree(tree_bytes({{"100644", "x"}, {"40000", "x"}})), CorruptError);  // duplicate
  EXPECT_THROW(parse_tree(tree_bytes({{"10064x", "x"}})), CorruptError);
  EXPECT_THROW(parse_tree(tree_bytes({{"100644", "x"}}).substr(0, 15)), CorruptError);
  auto ok = parse_tree(tree_bytes({{"100755", ".gitmodules"}, {"120000", "link"}, {"160000", "sub"}, {"40000", "dir"}}));
  ASSERT_EQ(ok.size(), 4u);
  EXPECT_EQ(ok[0].mode, 0100755u);
  EXPECT_TRUE(ok[1].is_symlink());
  EXPECT_TRUE(ok[2].is_gitlink());
  EXPECT_TRUE(ok[3].is_tree());
}

TEST(CommitParser, ReadsHeadersAndRejectsMalformedCommits) {
  std::string tree = std::string(40, 'a'), parent = std::string(40, 'b');
  Commit c = parse_commit("tree " + tree + "\nparent " + parent + "\nauthor A <a> 1 +0000\ncommitter C <c> 1 +0000\n" +
                          "gpgsig -----BEGIN\n more\n -----END\n\nmessage\n");
  EXPECT_EQ(c.tree.hex(), tree);
  ASSERT_EQ(c.parents.size(), 1u);
  EXPECT_EQ(c.parents[0].hex(), parent);
  EXPECT_EQ(c.message, "message\n");
  for (const std::string& bad : std::vector<std::string>{std::string(""), "parent " + parent + "\ntree " + tree + "\n\n", "tree xyz\n\n",
                                "author x\ntree " + tree + "\n\n", "tree " + tree}) {
    EXPECT_THROW(parse_commit(bad), CorruptError) << bad;
  }
  Tag t = parse_tag("object " + tree + "\ntype commit\ntag v1\ntagger T <t> 1 +0000\n\nmsg\n");
  EXPECT_EQ(t.object.hex(), tree);
  EXPECT_EQ(t.name, "v1");
  EXPECT_THROW(parse_tag("object " + tree + "\ntype nonsense\n\n"), CorruptError);
}

TEST(RefNames, AreCheckedAsGitChecksThem) {
  for (const char* good : {"HEAD", "refs/heads/master", "refs/heads/release/v5.4", "refs/tags/v1.0-light",
                           "refs/remotes/origin/feature_x"}) {
    EXPECT_TRUE(is_valid_ref_name(good)) << good;
  }
  for (const char* bad : {"refs/heads/../../config", "refs/heads/a..b", "refs/heads/.hidden", "refs/heads/x.lock",
                          "refs/heads/a/", "refs/heads/a.", "refs/heads//a", "refs/heads/a b", "refs/heads/a~1",
                          "refs/heads/a^", "refs/heads/a:b", "refs/heads/a?", "refs/heads/a*", "refs/heads/a[",
                          "refs/heads/a\\b", "refs/heads/a@{1}", "/refs/heads/a", "config", "master", "",
                          "refs/heads/a\x01"}) {
    EXPECT_FALSE(is_valid_ref_name(bad)) << bad;
  }
}

TEST(Refs, LooseAndPackedReferencesSymrefsLocksAndReflogsAsGitSeesThem) {
  rux::test::HermeticHome home;
  rux::test::TempDir tmp;
  fs::path dir = tmp / "r";
  rux::test::make_sample_repo(dir, 2);
  git_ok(dir, {"pack-refs", "--all"});
  Repository repo = Repository::open(dir);
  std::string head = git_ok(dir, {"rev-parse", "HEAD"});
  EXPECT_EQ(repo.refs().resolve("HEAD").hex(), head);
  EXPECT_EQ(repo.refs().resolve("refs/tags/v1.0").hex(), git_ok(dir, {"rev-parse", "refs/tags/v1.0"}));
  auto heads = repo.refs().list("refs/heads/");
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].first, "refs/heads/main");
  EXPECT_EQ(heads[1].first, "refs/heads/release/v1.0");
  try {
    repo.refs().resolve("refs/heads/x");
    ADD_FAILURE();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "reference 'refs/heads/x' not found");
  }

  ObjectId old_id = repo.refs().resolve("refs/heads/release/v1.0");
  repo.refs().update("refs/heads/main", old_id, "moved back", Identity{"Ann", "ann@example.invalid"});
  EXPECT_EQ(git_ok(dir, {"rev-parse", "main"}), old_id.hex());
  EXPECT_EQ(git_ok(dir, {"reflog", "-1", "--format=%gs", "main"}), "moved back");
  EXPECT_EQ(git_ok(dir, {"reflog", "-1", "--format=%gs", "HEAD"}), "moved back") << "HEAD points to main";

  repo.refs().update("HEAD", old_id, "checkout: moving to " + old_id.hex());
  EXPECT_EQ(rux::test::read_file(dir / ".git/HEAD"), old_id.hex() + "\n");
  EXPECT_EQ(git_ok(dir, {"rev-parse", "main"}), old_id.hex()) << "HEAD edits are not dereferenced";
  repo.refs().set_symbolic("HEAD", "refs/heads/main", "back");
  EXPECT_EQ(git_ok(dir, {"symbolic-ref", "HEAD"}), "refs/heads/main");

  rux::test::write_file(dir / ".git/refs/heads/main.lock", "");
  EXPECT_THROW(repo.refs().update("refs/heads/main", old_id, "x"), GitError);
  EXPECT_THROW(repo.refs().update("refs/heads/../../config", old_id, "x"), GitError);
  EXPECT_EQ(git_ok(dir, {"rev-parse", "main"}), old_id.hex());
  rux::test::ProcessResult fsck = rux::test::run_git(dir, {"fsck", "--full"});
  EXPECT_EQ(fsck.status, 0) << fsck.err;
}

TEST(RepositoryOpen, ByFolderGitFileAndGitFolder) {
  rux::test::HermeticHome home;
  rux::test::TempDir tmp;
  Repository made = Repository::init(tmp / "w", false);
  EXPECT_EQ(git_ok(tmp / "w", {"rev-parse", "--is-inside-work-tree"}), "true");
  EXPECT_EQ(Repository::open(tmp / "w").work_tree(), tmp / "w");
  EXPECT_EQ(Repository::open(tmp / "w/.git").git_dir(), tmp / "w/.git");

  Repository bare = Repository::init(tmp / "mods/m", true);
  EXPECT_TRUE(bare.is_bare());
  EXPECT_NE(rux::test::read_file(tmp / "mods/m/config").find("[core]\n"), std::string::npos);
  EXPECT_NE(rux::test::read_file(tmp / "mods/m/config").find("\tbare = true\n"), std::string::npos);
  fs::create_directories(tmp / "sub");
  rux::test::write_file(tmp / "sub/.git", "gitdir: ../mods/m\n");
  Config cfg = bare.config();
  cfg.set("core.worktree", "../../sub");
  cfg.set("core.bare", "false");
  bare.save_config(cfg);
  Repository linked = Repository::open(tmp / "sub");
  EXPECT_EQ(linked.git_dir(), tmp / "mods/m");
  EXPECT_EQ(linked.work_tree(), tmp / "sub");
  EXPECT_EQ(git_ok(tmp / "sub", {"rev-parse", "--show-toplevel"}), (tmp / "sub").string());
  EXPECT_THROW(Repository::open(tmp / "mods"), NotFoundError);
  EXPECT_THROW(Repository::open(tmp / "sub/deeper"), NotFoundError);
  try {
    Repository::open(tmp / "mods/m").require_work_tree();
  } catch (const GitError& e) {
    ADD_FAILURE() << e.what();
  }
  try {
    Repository::init(tmp / "plain", true).require_work_tree();
    ADD_FAILURE();
  } catch (const GitError& e) {
    EXPECT_EQ(std::string(e.what()), "Repository has no working directory");
  }
}

TEST(ConfigFile, ReadsGitSyntax) {
  std::string text =
      "# comment\n[core]\n\tbare = false ; trailing\n\tfilemode\n[Remote \"Origin\"]\n\turl = \"http://x/a b\" \n"
      "\tfetch = +refs/heads/*:refs/remotes/Origin/*\n\tfetch = second\n[section.Legacy]\n\tkey = a\\\n"
      "continued\n[q]\n\tv = \"a\\tb\\\\c\\\"d\" # c\n\tw = x \"in quotes ; kept\" y\n";
  Config cfg = Config::parse(text);
  EXPECT_EQ(cfg.get("core.bare"), "false");
  EXPECT_EQ(cfg.get_bool("core.filemode"), true);
  EXPECT_EQ(cfg.get("remote.Origin.url"), "http://x/a b");
  EXPECT_EQ(cfg.get("REMOTE.Origin.URL"), "http://x/a b");
  EXPECT_EQ(cfg.get("remote.origin.url"), std::nullopt) << "subsections keep their case";
  EXPECT_EQ(cfg.get_all("remote.Origin.fetch").size(), 2u);
  EXPECT_EQ(cfg.get("section.legacy.key"), "acontinued");
  EXPECT_EQ(cfg.get("q.v"), "a\tb\\c\"d");
  EXPECT_EQ(cfg.get("q.w"), "x in quotes ; kept y");
  EXPECT_EQ(cfg.subsections("remote"), std::vector<std::string>{"Origin"});
  EXPECT_EQ(cfg.to_string(), text) << "unchanged text round-trips";
  for (const char* bad : {"[core\n", "key = v\n", "[s]\n\tv = \"open\n", "[s \"x]\n", "[s]\n\t1k = v\n"}) {
    EXPECT_THROW(Config::parse(bad), GitError) << bad;
  }
}

TEST(ConfigFile, WrittenValuesCannotAddSectionsOrKeys) {
  rux::test::HermeticHome home;
  rux::test::TempDir tmp;
  Repository repo = Repository::init(tmp / "r", false);
  Config cfg = repo.config();
  std::string hostile_url = "http://x/\n[core]\n\tworktree = /etc\n";
  std::string hostile_path = " lead \"quoted\" \\ # ; tab\t";
  cfg.set("remote.origin.url", hostile_url);
  cfg.set("submodule.we\"ird\\name.path", hostile_path);
  cfg.add("remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*");
  repo.save_config(cfg);
  fs::path dir = tmp / "r";
  EXPECT_EQ(git_ok(dir, {"config", "remote.origin.url"}) + "\n", hostile_url);
  EXPECT_EQ(git_ok(dir, {"config", "submodule.we\"ird\\name.path"}), hostile_path);
  EXPECT_EQ(rux::test::run_git(dir, {"config", "core.worktree"}).status, 1);
  EXPECT_EQ(Config::load(dir / ".git/config").get("remote.origin.url"), hostile_url);
  EXPECT_EQ(git_ok(dir, {"config", "core.bare"}), "false");
  EXPECT_THROW(cfg.set("submodule.a\nb.path", "x"), GitError);
  // set() replaces in place; the section stays one.
  cfg.set("remote.origin.url", "http://y/");
  EXPECT_EQ(cfg.get_all("remote.origin.url").size(), 1u);
  EXPECT_EQ(cfg.subsections("remote").size(), 1u);
}

// A file whose last value is continued ("\" at the end of its last line)
// must not take the key written after it into that value; real git reads
// the written file alike.
TEST(ConfigFile, KeyWrittenAfterAContinuedLastValueStaysItsOwn) {
  rux::test::HermeticHome home;
  rux::test::TempDir tmp;
  for (const char* text : {"[alias]\n\tl = log \\\n", "[remote \"origin\"]\n\tpushurl = a \\\n"}) {
    Config cfg = Config::parse(text);
    const auto before = cfg.entries();
    cfg.set("remote.origin.url", "https://x/y.git");
    cfg.set("core.bare", "false");
    Config again = Config::parse(cfg.to_string());
    EXPECT_EQ(again.get("remote.origin.url"), "https://x/y.git") << text;
    EXPECT_EQ(again.get("core.bare"), "false") << text;
    for (const auto& [key, value] : before) EXPECT_EQ(again.get(key), value) << text;
    rux::test::write_file(tmp / "config", cfg.to_string());
    EXPECT_EQ(rux::test::run_git(tmp.path(), {"config", "-f", (tmp / "config").string(), "remote.origin.url"}).out,
              "https://x/y.git\n")
        << text;
  }
}

TEST(Address, OnlyHttpAndHttpsAndPasswordsHidden) {
  Url u = parse_url("https://user:pw@example.com:8443/owner/repo.git");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.host, "example.com");
  EXPECT_EQ(u.port, "8443");
  EXPECT_EQ(u.path, "/owner/repo.git");
  EXPECT_EQ(u.redacted(), "https://user:***@example.com:8443/owner/repo.git");
  EXPECT_EQ(parse_url("http://127.0.0.1:1234//double/slash.git").path, "//double/slash.git");
  EXPECT_EQ(parse_url("HTTP://[::1]:80/x").host, "[::1]");
  struct Case {
    std::string text, error;
  };
  std::vector<Case> cases = {
      {"ssh://host/x.git", "unsupported URL scheme 'ssh': only http and https are allowed"},
      {"git://host/x.git", "unsupported URL scheme 'git': only http and https are allowed"},
      {"file:///srv/x.git", "unsupported URL scheme 'file': only http and https are allowed"},
      {"host:owner/x.git", "unsupported URL 'host:owner/x.git': only http and https addresses are allowed"},
      {"../x.git", "unsupported URL '../x.git': only http and https addresses are allowed"},
      {"https:///x", "invalid URL 'https:///x': empty host"},
      {"https://u:secret@h:99999/x", "invalid URL 'https://u:***@h:99999/x': invalid port"},
      {"https://h/a b", "invalid URL 'https://h/a b': it holds a space or a control character"},
  };
  for (const auto& c : cases) {
    try {
      parse_url(c.text);
      ADD_FAILURE() << c.text;
    } catch (const GitError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}
