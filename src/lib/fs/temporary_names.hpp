#pragma once
// Internal to the file layer (tree.cpp) and the whole-file writer
// (fs_io.cpp): the names of the temporary files a write makes beside its
// target, ".{name}.tmp-{pid}-{16 hexadecimal digits}", and the test whether
// the process that made one is gone.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace rux::temporary_names {

/// The beginning of the names of the temporary files of `name`.
inline std::string prefix(std::string_view name) {
  // Appended to ".", never inserted before the name: g++ 12 at -O3 sees no
  // insertion path that it would warn of.
  std::string text = ".";
  text.append(name);
  text.append(".tmp-");
  return text;
}

/// A new temporary name of `name`, of this process.
inline std::string next(std::string_view name, std::mt19937_64& generator) {
  return fmt::format("{}{}-{:016x}", prefix(name), static_cast<long>(::getpid()), generator());
}

/// Whether `rest` (a name after its prefix) is "{pid}-{16 hexadecimal
/// digits}" of a process that is gone (never this one).
inline bool of_gone_writer(std::string_view rest) {
  std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || rest.size() != dash + 17) return false;
  if (rest.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (rest.substr(dash + 1).find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  const long pid = std::stol(std::string(rest.substr(0, dash)));
  if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace rux::temporary_names
