/*
 * Turns the records of the registries into comparable paths and answers which record, if any,
 * still claims a given path. read_records builds the list once; naming and using_constraints then
 * search it from the front and return the first match as a pointer into that list, so the Records
 * value has to outlive the answer and stay unchanged meanwhile.
 */
#include "lib/tools/recorded_places.hpp"

#include <algorithm>

#include "lib/base/error.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/framework/tarvik_directory.hpp"
#include "lib/fs/paths.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/registry/tarvik_config.hpp"

namespace rux::installation_checks {
namespace fs = std::filesystem;

namespace {

// An empty text has to stay an empty path: the callers test for empty to tell that a record names
// no such place.
fs::path recorded_place(const std::string& text) {
  if (text.empty()) return {};
  return comparable_path(expand_tilde(fs::path(text)));
}

}  // namespace

Records read_records(const std::vector<fs::path>& registries) {
  Records out;
  std::vector<fs::path> seen;
  for (const auto& given : registries) {
    if (given.empty()) continue;
    const fs::path file = expand_tilde(given);
    const fs::path same = comparable_path(file);
    if (std::find(seen.begin(), seen.end(), same) != seen.end()) continue;
    // Noted before the file is read, so another spelling of the same registry neither repeats its
    // records nor tries a failed read again.
    seen.push_back(same);
    if (!entry_is_there(file)) continue;
    TarvikConfig config;
    try {
      config = TarvikConfig::from_file(file);
    } catch (const std::exception& e) {
      if (!out.unread) out.unread.emplace(file, e.what());
      continue;
    }
    for (const auto& record : config.tarvik_installed) {
      Recorded r{record.name, file, recorded_place(record.tarvik_tools_path), {}, recorded_place(record.path)};
      for (const auto* text : {&record.path, &record.tarvik_tools_path, &record.python, &record.activation_script}) {
        if (fs::path place = recorded_place(*text); !place.empty()) r.places.push_back(std::move(place));
      }
      out.list.push_back(std::move(r));
    }
  }
  return out;
}

const Recorded* naming(const Records& records, const fs::path& path, bool in_tools) {
  const fs::path item = comparable_path(path);
  for (const auto& record : records.list) {
    for (const auto& place : record.places) {
      // The item matches when it is the place or a folder above it: /opt/t matches the place
      // /opt/t/v5/python, because taking away /opt/t would take the interpreter too.
      if (is_same_or_parent_folder(item, place)) return &record;
    }
    if (in_tools && !record.tools.empty() && is_same_or_parent_folder(record.tools, item)) return &record;
  }
  return nullptr;
}

const Recorded* using_constraints(const Records& records, const fs::path& file) {
  const fs::path item = comparable_path(file);
  const fs::path name = item.filename();
  for (const auto& record : records.list) {
    // Only a file directly in the tools folder counts; one in a subfolder does not match.
    if (record.tools.empty() || item.parent_path() != record.tools) continue;
    // The version its framework declares, as the installation named the file it used.
    std::string version = record.name;
    if (!record.framework.empty()) {
      try {
        const auto [major, minor] = parse_cmake_version(record.framework.string());
        // Major "5" and minor "3" give "v5.3", whatever the record itself is called.
        version = "v" + major + "." + minor;
      } catch (const Error&) {
        // The framework tells none: the record's name.
      }
    }
    if (name == constraints_file_name(version)) return &record;
  }
  return nullptr;
}

}  // namespace rux::installation_checks
