#include "support/git_repo.hpp"

#include <fmt/format.h>

namespace rux::test {

ProcessResult run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                      const std::string& input) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv,
                     {{"GIT_AUTHOR_DATE", "1700000000 +0000"},
                      {"GIT_COMMITTER_DATE", "1700000000 +0000"},
                      {"GIT_TERMINAL_PROMPT", "0"},
                      {"GIT_CONFIG_NOSYSTEM", "1"}},
                     cwd, input);
}

std::string git_ok(const std::filesystem::path& cwd, const std::vector<std::string>& args, const std::string& input) {
  ProcessResult r = run_git(cwd, args, input);
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += " " + a;
    ADD_FAILURE() << "git" << cmd << " failed (" << r.status << "): " << r.err;
  }
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

void make_sample_repo(const std::filesystem::path& dir, int commits) {
  std::filesystem::create_directories(dir);
  git_ok(dir, {"init", "-q", "-b", "main"});
  std::string text;
  for (int i = 0; i < 200; ++i) text += fmt::format("line {} of the growing file\n", i);
  for (int c = 0; c < commits; ++c) {
    text += fmt::format("change number {}\n", c);
    write_file(dir / "big.txt", text);
    write_file(dir / "a", fmt::format("a {}\n", c));
    std::filesystem::create_directories(dir / "sub" / "deeper");
    write_file(dir / "sub" / "deeper" / "f.txt", fmt::format("deep {}\n", c));
    git_ok(dir, {"add", "-A"});
    git_ok(dir, {"commit", "-q", "-m", fmt::format("commit {}", c)});
    if (c == commits / 2) {
      git_ok(dir, {"branch", "release/v1.0"});
      git_ok(dir, {"tag", "v1.0-light"});
      git_ok(dir, {"tag", "-a", "-m", "version 1.0", "v1.0"});
    }
  }
}

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto eol = text.find('\n', start);
    if (eol == std::string::npos) eol = text.size();
    if (eol > start) out.push_back(text.substr(start, eol - start));
    start = eol + 1;
  }
  return out;
}

/// The checks that need no submodule knowledge, for one repository.
void expect_repository_sound(const std::filesystem::path& dir) {
  SCOPED_TRACE(dir.string());
  // Before anything that refreshes the index: the stat data must already match.
  ProcessResult diff = run_git(dir, {"diff-files", "--quiet"});
  EXPECT_EQ(diff.status, 0) << git_ok(dir, {"diff-files"});
  EXPECT_EQ(run_git(dir, {"diff-index", "--cached", "--quiet", "HEAD"}).status, 0);
  std::vector<std::string> index, tree;
  for (const std::string& line : lines_of(git_ok(dir, {"ls-files", "-s"}))) {
    // "<mode> <id> <stage>\t<path>"
    auto tab = line.find('\t');
    index.push_back(line.substr(0, 47) + line.substr(tab));
  }
  for (const std::string& line : lines_of(git_ok(dir, {"ls-tree", "-r", "--full-tree", "HEAD"}))) {
    // "<mode> <type> <id>\t<path>"
    auto tab = line.find('\t');
    auto type_end = line.find(' ', 7);
    tree.push_back(line.substr(0, 7) + line.substr(type_end + 1, 40) + line.substr(tab));
  }
  EXPECT_EQ(index, tree);
  ProcessResult fsck = run_git(dir, {"fsck", "--full", "--strict"});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  for (const char* word : {"missing", "broken", "error"}) EXPECT_EQ(fsck.err.find(word), std::string::npos) << fsck.err;
}

}  // namespace

std::vector<std::string> expect_checkout_sound(const std::filesystem::path& dir, bool shallow,
                                               bool with_submodules) {
  std::vector<std::string> submodules =
      lines_of(git_ok(dir, {"submodule", "foreach", "--recursive", "--quiet", "echo \"$displaypath\""}));
  expect_repository_sound(dir);
  for (const std::string& sub : submodules) expect_repository_sound(dir / sub);
  EXPECT_EQ(git_ok(dir, {"status", "--porcelain", "--untracked-files=all", "--ignore-submodules=none"}), "");
  for (const std::string& sub : submodules)
    EXPECT_EQ(git_ok(dir / sub, {"status", "--porcelain", "--untracked-files=all"}), "") << sub;
  for (const std::string& line : lines_of(git_ok(dir, {"submodule", "status", "--recursive"})))
    EXPECT_EQ(line.front(), with_submodules ? ' ' : '-') << line;
  EXPECT_EQ(git_ok(dir, {"rev-parse", "--is-shallow-repository"}), shallow ? "true" : "false");
  return submodules;
}

}  // namespace rux::test
