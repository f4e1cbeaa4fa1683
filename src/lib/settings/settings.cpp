/*
 * Builds the default settings record and turns a record into other forms: field views, a debug
 * text, a log text and a JSON object. Work over the whole record goes through
 * settings_fields::for_each, so names and order come from that one list, while overloads chosen by
 * field type handle the single values. The default test compares two records' views index by
 * index. Defaults are computed from the home folder at each call and not cached, so code here that
 * needs them can throw HomeFolderError.
 */
#include "lib/settings/settings.hpp"

#include <nlohmann/json.hpp>

#include "lib/base/debug_form.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/base/logging.hpp"
#include "lib/settings/settings_fields.hpp"
#include "lib/fs/user_dirs.hpp"

namespace rux {
namespace fs = std::filesystem;

// Sets 20 of the 30 fields; the other ten, such as tarvik_versions and repo_stub, stay absent.
// With the home folder /home/u, the tools folder is /home/u/.ombrix/tools and the download folder
// its sibling /home/u/.ombrix/dist.
Settings Settings::defaults() {
  auto home = user_dirs::home();
  if (!home) throw HomeFolderError("Could not determine the home folder");
  const std::string& home_text = home->native();
  // Checked before use because the home path is copied into plain text fields too, and those do
  // not get the UTF-8 check that path fields get when a record is written out.
  if (!is_valid_utf8(home_text)) throw HomeFolderError("The home folder's path is not valid UTF-8");
  fs::path tools_folder = *home / ".ombrix" / "tools";
  std::string tools = tools_folder.native();
  Endpoints addresses = endpoints();

  Settings s;
  s.path = fs::path(home_text + "/.ombrix");
  s.vesk_tarvik_json_path = tools;
  s.tool_download_folder_name = (tools_folder.parent_path() / "dist").native();
  s.tool_install_folder_name = tools;
  s.target = List{"all"};
  s.tools_json_file = "tools/tools.json";
  s.config_file_save_path = fs::path("rux_config.toml");
  s.non_interactive = true;
  s.wizard_all_questions = false;
  s.mirror = addresses.code_host_url;
  s.tarvik_mirror = addresses.code_host_url;
  s.pypi_mirror = addresses.pypi_url;
  s.recurse_submodules = true;
  s.install_all_prerequisites = false;
  s.skip_prerequisites_check = false;
  s.cleanup = false;
  s.python_env_folder_name = "python";
  s.activation_script_path_override = tools;
  s.python_version_override = "python313";
  s.create_bat_activation_script = false;
  return s;
}

// Recursive, so a list inside a list is quoted again at each level. The elements a and b give "a,
// b, " with the trailing separator; an empty list gives just the two quotes, which lets
// Settings::create tell it from an empty text.
std::string text_form(const ConfigValue& value) {
  if (const auto* text = std::get_if<std::string>(&value.value)) return *text;
  if (const auto* flag = std::get_if<bool>(&value.value)) return *flag ? "true" : "false";
  std::string joined;
  for (const auto& element : std::get<ConfigList>(value.value)) {
    joined += text_form(element);
    joined += ", ";
  }
  return debug_quote(joined);
}

std::array<Settings::Field, Settings::field_count> Settings::iter() const {
  std::array<Field, field_count> fields{};
  std::size_t i = 0;
  settings_fields::for_each(*this, [&](std::string_view name, const auto& value) {
    // The index is not checked, so for_each must make exactly field_count calls. The view points
    // into this record, while the name points at a string literal and outlives it.
    fields[i++] = Field{name, FieldView(&value)};
  });
  return fields;
}

namespace {

/// Path components as compared by is_default: repeated and trailing
/// separators and inner "." components make no difference.
std::vector<std::string> path_components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& text = p.native();
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  std::size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    // A "." is kept only as the first component of a relative path: "/a//b/./c/" gives /, a, b, c,
    // but "./a" stays different from "a". ".." is kept as it stands, not resolved.
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    if (!part.empty()) first = false;
    pos = end + 1;
  }
  return out;
}

template <typename T>
bool same_default(const std::optional<T>& a, const std::optional<T>& b) {
  return a == b;
}

bool same_default(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (!a || !b) return !a && !b;
  return path_components(*a) == path_components(*b);
}

// As a non-template overload this wins over the template for maps, so even two absent maps do not
// count as default.
bool same_default(const std::optional<Settings::Map>&, const std::optional<Settings::Map>&) { return false; }

}  // namespace

bool Settings::is_default(std::string_view name) const {
  Settings fresh = defaults();
  auto mine = iter();
  auto theirs = fresh.iter();
  for (std::size_t i = 0; i < field_count; ++i) {
    if (mine[i].name != name) continue;
    // Both arrays follow the same field order, so index i holds the same pointer type in each and
    // std::get finds it. The pointers lead into the two records, so the fresh one has to live
    // until the comparison is done.
    return std::visit(
        [&](auto* value) {
          using Ptr = decltype(value);
          return same_default(*value, *std::get<Ptr>(theirs[i].value));
        },
        mine[i].value);
  }
  return false;
}

std::optional<Settings::List> Settings::get_features_for_version_if_set(const std::string& version) const {
  if (tarvik_features_per_version) {
    if (auto it = tarvik_features_per_version->find(version); it != tarvik_features_per_version->end()) {
      return it->second;
    }
  }
  return tarvik_features;
}

std::optional<Settings::List> Settings::get_tools_for_version_if_set(const std::string& version) const {
  if (tarvik_tools_per_version) {
    if (auto it = tarvik_tools_per_version->find(version); it != tarvik_tools_per_version->end()) {
      return it->second;
    }
  }
  return tarvik_tools;
}

Settings::List Settings::get_features_for_version(const std::string& version) const {
  return get_features_for_version_if_set(version).value_or(List{});
}

std::string debug_form(const Settings& settings) {
  std::string out = "Settings { ";
  bool first = true;
  settings_fields::for_each(settings, [&](std::string_view name, const auto& value) {
    if (!first) out += ", ";
    first = false;
    out.append(name);
    out += ": ";
    out += debug_form(value);
  });
  out += " }";
  return out;
}

// Redaction runs over the finished text, so it covers URLs in lists and maps as well as in the
// mirror fields.
std::string log_form(const Settings& settings) { return log::redact_url_passwords(debug_form(settings)); }

namespace {

using Json = nlohmann::ordered_json;

Json to_json_value(const std::optional<fs::path>& value) {
  if (!value) return nullptr;
  // Paths are refused here with a ConfigError, unlike other texts, whose invalid bytes are
  // replaced when the object is dumped.
  if (!is_valid_utf8(value->native())) throw ConfigError("path contains invalid UTF-8 characters");
  return value->native();
}
Json to_json_value(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}
Json to_json_value(const std::optional<Settings::List>& value) {
  if (!value) return nullptr;
  Json array = Json::array();
  for (const auto& item : *value) array.push_back(item);
  return array;
}
Json to_json_value(const std::optional<bool>& value) {
  if (!value) return nullptr;
  return *value;
}
Json to_json_value(const std::optional<Settings::Map>& value) {
  if (!value) return nullptr;
  Json object = Json::object();
  for (const auto& [key, list] : *value) object[key] = list;
  return object;
}

}  // namespace

std::string Settings::to_json() const {
  Json object = Json::object();
  settings_fields::for_each(*this, [&](std::string_view name, const auto& value) {
    object[std::string(name)] = to_json_value(value);
  });
  // An indent of -1 gives the compact one-line form. The replace handler keeps dump from throwing
  // on a text field that is not valid UTF-8.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace rux
