// Benchmark driver: a shallow clone of one branch with our git client.
// Usage: rux_bench_git_clone <url> <branch> <destination>
// Prepares the repository, fetches the branch at depth 1 and writes the
// files of its tree into the work tree (no index: the clone Parts add it).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/git/error.hpp"
#include "lib/git/remote.hpp"
#include "lib/git/repository.hpp"

namespace fs = std::filesystem;
using namespace rux::git;

namespace {
void write_tree(Repository& repo, const ObjectId& tree, const fs::path& dir) {
  for (const TreeEntry& e : repo.objects().read_tree(tree)) {
    fs::path path = dir / e.name;
    if (e.is_tree()) {
      fs::create_directories(path);
      write_tree(repo, e.id, path);
    } else if (e.is_file()) {
      Object blob = repo.objects().read(e.id);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, (e.mode & 0100) ? 0777 : 0666);
      if (fd < 0 || ::write(fd, blob.data.data(), blob.data.size()) != ssize_t(blob.data.size()))
        throw GitError("cannot write " + path.string());
      ::close(fd);
    } else if (e.is_symlink()) {
      Object blob = repo.objects().read(e.id);
      if (::symlink(blob.data.c_str(), path.c_str()) != 0) throw GitError("cannot link " + path.string());
    } else if (e.is_gitlink()) {
      fs::create_directories(path);
    }
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <url> <branch> <destination>\n", argv[0]);
    return 2;
  }
  try {
    std::string branch = argv[2];
    Repository repo = Repository::init(argv[3], false);
    add_remote(repo, "origin", argv[1]);
    FetchOptions options;
    options.depth = 1;
    options.extra_refspecs = {"+refs/heads/" + branch + ":refs/remotes/origin/" + branch};
    fetch_for_clone(repo, options);
    ObjectId head = repo.refs().resolve("HEAD");
    write_tree(repo, repo.objects().read_commit(head).tree, repo.require_work_tree());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
