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

}  // namespace rux::test
