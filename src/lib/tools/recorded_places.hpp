#pragma once
// The places the registries' records name, as the take-aways of an
// installation compare them: what a record names stays, as the removal's
// rule keeps it until its last record goes.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rux::installation_checks {

/// One record's places, as folder comparisons see them.
struct Recorded {
  std::string name;
  std::filesystem::path registry;
  std::filesystem::path tools;                ///< its tools folder: what lies in it, it may use
  std::vector<std::filesystem::path> places;  ///< its folder, tools folder, interpreter and activation script
  std::filesystem::path framework;            ///< its framework folder
};

struct Records {
  std::vector<Recorded> list;
  /// A registry that is there but cannot be read, and why.
  std::optional<std::pair<std::filesystem::path, std::string>> unread;
};

/// The records of the registries (each file once; an empty path or a file
/// that is not there is skipped). A registry that cannot be read is noted
/// in `unread` (the first one), and its records are not listed.
Records read_records(const std::vector<std::filesystem::path>& registries);

/// The record that names the path: it is one of its places, holds one, or
/// (`in_tools`: a tool's folders, a constraints file) lies in its tools
/// folder. Null when none does.
const Recorded* naming(const Records& records, const std::filesystem::path& path, bool in_tools);

/// The record that uses the constraints file at the path: the file lies in
/// its tools folder and is named as an installation of its version names
/// its constraints file (constraints_file_name of the version its framework
/// declares, or of its name when the framework tells none). Null when none
/// does.
const Recorded* using_constraints(const Records& records, const std::filesystem::path& file);

}  // namespace rux::installation_checks
