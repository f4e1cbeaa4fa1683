/*
 * Walks from HEAD through symbolic references to an id, turning the git layer's errors into
 * GitInfoError.
 */
#include "lib/framework/commit_hash.hpp"

#include <fmt/format.h>

#include "lib/git/repository.hpp"

namespace rux {

std::string get_commit_hash(const std::string& folder) {
  try {
    git::Repository repo = git::Repository::open(folder);
    std::string name = "HEAD";
    // At most six reads, HEAD and five further names, so references that form a cycle end in the
    // error below.
    for (int depth = 0; depth <= 5; ++depth) {
      auto value = repo.refs().read(name);
      if (!value) throw GitInfoError(fmt::format("reference '{}' not found", name));
      if (value->is_symbolic()) {
        name = value->symbolic;
        continue;
      }
      return repo.objects().peel_to_commit(*value->id).hex().substr(0, 7);
    }
    throw GitInfoError("the reference chain of HEAD is too deep");
  } catch (const GitInfoError&) {
    throw;
  } catch (const Error& e) {
    throw GitInfoError(e.what());
  }
}

}  // namespace rux
