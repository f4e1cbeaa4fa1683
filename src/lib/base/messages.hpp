#pragma once
// The message catalogue: every user-visible text of the command line, the
// terminal wizard and the graphical backend, named by a dotted key such as
// "gui.fix.repair_completed", in the locales "en" and "cn".
//
// The texts live in messages/<locale>.json, embedded into the binary. The
// catalogue is built once, on the first lookup from any thread, and is
// read-only afterwards; each locale's file is parsed when a lookup first
// needs it. The process-wide locale starts as "en"; it is changed
// only through set_current_locale. Every function here is thread-safe and
// none of them throws.

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rux::messages {

/// The locale that holds every key and ends every fallback chain.
inline constexpr std::string_view default_locale = "en";

/// A snapshot of the process-wide locale (initially "en").
std::string current_locale();

/// Replaces the process-wide locale. Any text is accepted; a locale the
/// catalogue does not hold falls back as try_translate describes. Later
/// lookups in every thread use the new locale.
void set_current_locale(std::string locale);

/// The text of `key` for `locale`, or nothing when no locale of its fallback
/// chain holds the key. The chain: the locale itself; then, as long as the
/// locale has a "-", the part before its last "-" with every trailing "-x"
/// removed ("cn-TW" -> "cn", "cn-x-abc" -> "cn", "a-b-c" -> "a-b" -> "a");
/// then "en". Locales and keys are compared byte for byte. The returned view
/// stays valid for the life of the process.
std::optional<std::string_view> try_translate(std::string_view locale, std::string_view key);

/// Replaces each "%{name}" of `text` by the value of the first entry of
/// `names` equal to that name (names[i] goes with values[i]). A placeholder
/// whose name is not given, and one opened but never closed, is copied
/// unchanged; inserted values are not scanned again. Extra values beyond the
/// shorter of the two lists are ignored.
std::string replace_placeholders(std::string_view text, std::span<const std::string> names,
                                 std::span<const std::string> values);

/// One named argument of a lookup: the value in its display form (numbers in
/// decimal without grouping, paths as shown, errors as their message text).
struct MessageArg {
  std::string name;
  std::string value;

  MessageArg(std::string arg_name, std::string arg_value)
      : name(std::move(arg_name)), value(std::move(arg_value)) {}
  MessageArg(std::string arg_name, std::string_view arg_value) : name(std::move(arg_name)), value(arg_value) {}
  MessageArg(std::string arg_name, const char* arg_value) : name(std::move(arg_name)), value(arg_value) {}
  MessageArg(std::string arg_name, const std::filesystem::path& arg_value)
      : name(std::move(arg_name)), value(arg_value.string()) {}
  template <typename T>
    requires std::integral<T> && (!std::same_as<T, bool>) && (!std::same_as<T, char>)
  MessageArg(std::string arg_name, T arg_value) : name(std::move(arg_name)), value(std::to_string(arg_value)) {}
};

/// The text of `key` in the current locale with its placeholders filled from
/// `args`; the key itself when no locale of the fallback chain holds it.
///   lookup_message("gui.setup_tools.tool_progress", {{"current", 2}, {"total", 5}, {"percentage", 40}})
///   -> "Tool 2/5 - 40%"
std::string lookup_message(std::string_view key, const std::vector<MessageArg>& args = {});

/// Whether the catalogue holds a text for `key` (every key is held in every
/// locale, so this is the same for all of them).
bool has_message(std::string_view key);

/// The locales the catalogue holds, in ascending byte order ("cn", "en").
std::vector<std::string> catalogue_locales();

/// Every key of `locale`, in ascending byte order; empty for a locale the
/// catalogue does not hold (no fallback).
std::vector<std::string> catalogue_keys(std::string_view locale);

namespace detail {
/// How many times the catalogue has been built in this process (0 before the
/// first lookup, 1 afterwards).
std::size_t catalogue_builds();

/// Parses one locale file: a JSON object whose members are keys and whose
/// values are texts. Returns the entries in file order, or an error text
/// (duplicate keys, non-text values and malformed JSON are errors).
struct ParsedLocale {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string error;  ///< empty on success
};
ParsedLocale parse_locale_file(std::string_view json);
}  // namespace detail

}  // namespace rux::messages
