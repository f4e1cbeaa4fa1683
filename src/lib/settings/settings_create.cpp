// Settings::create: the defaults, then the settings file, then the
// command-line overrides.

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/logging.hpp"
#include "lib/settings/settings.hpp"
#include "lib/settings/settings_fields.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsCreateLog = "rux::settings";

std::string redacted(std::string_view text) { return log::redact_url_passwords(text); }

/// A key path: names of ASCII letters, digits, "_" and "-" separated by ".",
/// each optionally followed by array indices such as "[0]".
bool is_valid_key_path(std::string_view key) {
  // Each round reads one name with its indices: "a[0][-1].b" passes in two rounds.
  std::size_t pos = 0;
  auto is_name_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  for (;;) {
    std::size_t start = pos;
    while (pos < key.size() && is_name_char(key[pos])) ++pos;
    // Rejects the empty key, a leading dot, two dots in a row and a trailing dot, since after each
    // dot a new name must start.
    if (pos == start) return false;
    while (pos < key.size() && key[pos] == '[') {
      ++pos;
      if (pos < key.size() && key[pos] == '-') ++pos;
      std::size_t digits = pos;
      while (pos < key.size() && key[pos] >= '0' && key[pos] <= '9') ++pos;
      // An index needs at least one digit and its closing bracket, so "a[]", "a[-]" and "a[1"
      // fail.
      if (pos == digits || pos >= key.size() || key[pos] != ']') return false;
      ++pos;
    }
    if (pos == key.size()) return true;
    if (key[pos] != '.') return false;
    ++pos;
  }
}

/// The overrides as one configuration: each top-level key with its value, or
/// marked as a table when the key path goes deeper.
struct BuiltConfig {
  struct Entry {
    std::optional<ConfigValue> value;  // absent: a nested table
  };
  // Keyed by the first name of the key path, so a later override of the same top-level key
  // replaces the earlier entry, whatever its kind.
  std::map<std::string, Entry> entries;
};

std::string kind_name(const ConfigValue& value) {
  if (const auto* text = std::get_if<std::string>(&value.value)) return "string " + debug_quote(*text);
  if (const auto* flag = std::get_if<bool>(&value.value)) return fmt::format("boolean `{}`", *flag ? "true" : "false");
  return "sequence";
}

// Stays inside this file: create catches it and turns it into a warning, so a wrong type on the
// command line does not end the run.
struct DecodeError {
  std::string message;
};

// The decode_into overloads are picked by the field's type and convert nothing: the text "true"
// for a boolean field is an error, not true.
void decode_into(const ConfigValue& value, std::optional<fs::path>& field, std::string_view key) {
  const auto* text = std::get_if<std::string>(&value.value);
  if (!text) throw DecodeError{fmt::format("invalid type: {}, expected path string for key `{}`", kind_name(value), key)};
  field = fs::path(*text);
}
void decode_into(const ConfigValue& value, std::optional<std::string>& field, std::string_view key) {
  const auto* text = std::get_if<std::string>(&value.value);
  if (!text) throw DecodeError{fmt::format("invalid type: {}, expected a string for key `{}`", kind_name(value), key)};
  field = *text;
}
void decode_into(const ConfigValue& value, std::optional<bool>& field, std::string_view key) {
  const auto* flag = std::get_if<bool>(&value.value);
  if (!flag) throw DecodeError{fmt::format("invalid type: {}, expected a boolean for key `{}`", kind_name(value), key)};
  field = *flag;
}
void decode_into(const ConfigValue& value, std::optional<Settings::List>& field, std::string_view key) {
  const auto* list = std::get_if<ConfigList>(&value.value);
  if (!list) throw DecodeError{fmt::format("invalid type: {}, expected a sequence for key `{}`", kind_name(value), key)};
  // Filled apart from the field, so a wrong element found halfway leaves the field as it was.
  Settings::List out;
  for (const auto& element : *list) {
    const auto* text = std::get_if<std::string>(&element.value);
    if (!text) {
      throw DecodeError{fmt::format("invalid type: {}, expected a string for key `{}`", kind_name(element), key)};
    }
    out.push_back(*text);
  }
  field = std::move(out);
}
// A ConfigValue has no map form, so a value given for a per-version map always ends in an error.
void decode_into(const ConfigValue& value, std::optional<Settings::Map>&, std::string_view key) {
  throw DecodeError{fmt::format("invalid type: {}, expected a map for key `{}`", kind_name(value), key)};
}

/// Decodes the configuration into a record: keys naming no field are
/// ignored, fields without a key take their built-in defaults.
Settings decode(const BuiltConfig& config) {
  Settings record;
  settings_fields::for_each(record, [&](std::string_view name, auto& field) {
    // The lookup goes from field to entry, which is why a key that names no field is passed over
    // without an error, even when it is a nested one.
    auto it = config.entries.find(std::string(name));
    if (it == config.entries.end()) return;
    // A nested key below a real field, such as "mirror.x", left an entry without a value. It fails
    // the whole decoding here, before the type of the field matters.
    if (!it->second.value) throw DecodeError{fmt::format("invalid type: map, expected a value for key `{}`", name)};
    decode_into(*it->second.value, field, name);
  });
  Settings defaults_record = Settings::defaults();
  settings_fields::for_each(record, [&](std::string_view name, auto& field) {
    if (field) return;
    // A lambda cannot pick a field by its run-time name, so the inner visit walks the second
    // record. The type test at compile time drops pairs whose assignment would not compile; the
    // name test then finds the one match.
    settings_fields::for_each(defaults_record, [&](std::string_view other, auto& value) {
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::decay_t<decltype(field)>>) {
        if (other == name) field = value;
      }
    });
  });
  return record;
}

// The two maps cannot be set by an override. config_file is left out as well: it comes from the
// settings file, or at the end of create from config_path.
bool is_copied_field(std::string_view name) {
  return name != "config_file" && name != "tarvik_features_per_version" && name != "tarvik_tools_per_version";
}

}  // namespace

Settings Settings::create(std::optional<fs::path> config_path, std::vector<OverridePair> overrides) {
  Settings result = defaults();
  BuiltConfig config;
  std::set<std::string> given;

  for (const auto& pair : overrides) {
    if (!pair.value || pair.key == "config") continue;
    std::string text = text_form(*pair.value);
    // An empty text counts as an option not given. false and an empty list do pass, because their
    // text forms are not empty.
    if (text.empty()) continue;
    if (!is_valid_key_path(pair.key)) throw ConfigError(fmt::format("invalid key path: {}", debug_quote(pair.key)));
    // For "tarvik_tools_per_version.v1[0]" the top key is "tarvik_tools_per_version". Equal
    // lengths below mean the path has no deeper part.
    std::string top = pair.key.substr(0, pair.key.find_first_of(".["));
    if (top.size() == pair.key.size()) {
      config.entries[top] = BuiltConfig::Entry{*pair.value};
    } else {
      config.entries[top] = BuiltConfig::Entry{std::nullopt};
    }
    // The whole key path is recorded, not its top key, and the copy step below matches it against
    // plain field names.
    given.insert(pair.key);
    log::debug(kSettingsCreateLog, "CLI override detected: {} = {}", pair.key, redacted(text));
  }

  std::string keys = "{";
  for (const auto& key : given) {
    // A size above 1 means that a key already follows the opening brace. The set yields the keys
    // sorted and without duplicates, not in command-line order.
    if (keys.size() > 1) keys += ", ";
    keys += debug_quote(key);
  }
  keys += "}";
  log::debug(kSettingsCreateLog, "CLI overrides: {}", keys);

  if (config_path) {
    std::error_code ec;
    if (fs::exists(*config_path, ec)) {
      log::info(kSettingsCreateLog, "Loading config from file: {}", debug_form(*config_path));
      const std::string& native = config_path->native();
      try {
        result.load(is_valid_utf8(native) ? native : std::string());
        log::info(kSettingsCreateLog, "Config loaded successfully");
      } catch (const ConfigError& e) {
        log::warn(kSettingsCreateLog, "Failed to load config from file: {}", e.what());
        // A file the user named that exists but does not load must not let
        // the run go on with settings the user did not choose.
        throw;
      }
    } else {
      // A missing file is not an error: the run goes on with the defaults and the overrides.
      log::warn(kSettingsCreateLog, "Config file does not exist: {}", debug_form(*config_path));
    }
  }

  log::debug(kSettingsCreateLog, "Settings after file load {}", log_form(result));
  log::debug(kSettingsCreateLog, "Settings after config load - tarvik_features: {}",
             redacted(debug_form(result.tarvik_features)));

  std::optional<Settings> command_line;
  try {
    // Decoded in one go before anything is copied, so one bad value leaves the defaults and the
    // file's values untouched by any override.
    command_line = decode(config);
  } catch (const DecodeError& e) {
    log::warn(kSettingsCreateLog, "Command-line settings could not be read, none of them is applied: {}", e.message);
  }

  if (command_line) {
    const Settings& source = *command_line;
    // Runs after the file is loaded, so an override wins over the file. Only fields whose exact
    // name was given are copied; without that test the defaults filled in by decode would
    // overwrite what the file set.
    settings_fields::for_each(result, [&](std::string_view name, auto& field) {
      if (!is_copied_field(name) || !given.contains(std::string(name))) return;
      settings_fields::for_each(source, [&](std::string_view other, const auto& value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::decay_t<decltype(field)>>) {
          if (other != name) return;
          log::debug(kSettingsCreateLog, "Applying CLI override for {}: {}", name, redacted(debug_form(value)));
          field = value;
        }
      });
    });
  }

  // A config_file set in the settings file itself is kept. Otherwise the path passed in is noted,
  // even when no file was found there; without a path the field stays absent.
  if (!result.config_file) result.config_file = config_path;

  log::debug(kSettingsCreateLog, "Final settings: {}", log_form(result));
  return result;
}

}  // namespace rux
