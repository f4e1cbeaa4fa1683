#include "lib/base/messages.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "lib/base/embedded.hpp"
#include "lib/base/logging.hpp"

namespace rux::messages {
namespace {

constexpr std::string_view log_target = "rux::messages";
constexpr std::string_view file_prefix = "messages/";
constexpr std::string_view file_suffix = ".json";

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// The texts of one locale, parsed from its embedded file on first use: a
// command that looks up English texts alone never parses the others.
class LocaleTexts {
 public:
  LocaleTexts(std::string name, std::string_view source) : name_(std::move(name)), source_(source) {}

  /// The texts; null when the file cannot be read (logged once).
  const StringMap<std::string>* texts() const {
    std::call_once(once_, [this] {
      auto parsed = detail::parse_locale_file(source_);
      if (!parsed.error.empty()) {
        log::error(log_target, "Failed to read the message catalogue {}{}{}: {}", file_prefix, name_, file_suffix,
                   parsed.error);
        return;
      }
      texts_.reserve(parsed.entries.size());
      for (auto& [key, text] : parsed.entries) texts_.emplace(std::move(key), std::move(text));
      ok_ = true;
    });
    return ok_ ? &texts_ : nullptr;
  }

 private:
  std::string name_;
  std::string_view source_;
  mutable std::once_flag once_;
  mutable StringMap<std::string> texts_;
  mutable bool ok_ = false;
};

struct Catalogue {
  StringMap<std::unique_ptr<LocaleTexts>> locales;

  const StringMap<std::string>* texts(std::string_view locale) const {
    auto l = locales.find(locale);
    return l == locales.end() ? nullptr : l->second->texts();
  }
  const std::string* find(std::string_view locale, std::string_view key) const {
    const StringMap<std::string>* t = texts(locale);
    if (t == nullptr) return nullptr;
    auto text = t->find(key);
    return text == t->end() ? nullptr : &text->second;
  }
};

std::atomic<std::size_t> build_count{0};

Catalogue build_catalogue() {
  build_count.fetch_add(1);
  Catalogue catalogue;
  for (const embedded::detail::Entry* e = embedded::detail::entries; e->name != nullptr; ++e) {
    std::string_view name = e->name;
    if (!name.starts_with(file_prefix) || !name.ends_with(file_suffix)) continue;
    std::string_view locale = name.substr(file_prefix.size(), name.size() - file_prefix.size() - file_suffix.size());
    if (locale.empty() || locale.find('/') != std::string_view::npos) continue;
    catalogue.locales.emplace(std::string(locale),
                              std::make_unique<LocaleTexts>(std::string(locale),
                                                            std::string_view(reinterpret_cast<const char*>(e->data), *e->size)));
  }
  return catalogue;
}

// Both live until the process ends and are never destroyed, so threads that
// are still running while static objects are torn down can look texts up.
const Catalogue& catalogue() {
  static const Catalogue* instance = new Catalogue(build_catalogue());
  return *instance;
}

std::atomic<std::shared_ptr<const std::string>>& locale_slot() {
  static auto* slot = new std::atomic<std::shared_ptr<const std::string>>(
      std::make_shared<const std::string>(default_locale));
  return *slot;
}

// The placeholder scan shared by replace_placeholders and lookup_message.
// `value_of(name)` gives the value for a name, or nullptr when none is given.
template <typename ValueOf>
std::string fill_placeholders(std::string_view text, ValueOf&& value_of) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("%{", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;  // never closed: the rest is copied as it is
    out.append(text.substr(pos, open - pos));
    std::string_view name = text.substr(open + 2, close - open - 2);
    if (const std::string* value = value_of(name)) {
      out.append(*value);
    } else {
      out.append(text.substr(open, close + 1 - open));
    }
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// Reads one locale file: a single JSON object of key -> text members.
class LocaleReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit LocaleReader(detail::ParsedLocale& result) : result_(result) {}

  bool null() override { return fail("a value that is not a text"); }
  bool boolean(bool) override { return fail("a value that is not a text"); }
  bool number_integer(number_integer_t) override { return fail("a value that is not a text"); }
  bool number_unsigned(number_unsigned_t) override { return fail("a value that is not a text"); }
  bool number_float(number_float_t, const string_t&) override { return fail("a value that is not a text"); }
  bool binary(binary_t&) override { return fail("a value that is not a text"); }
  bool start_array(std::size_t) override { return fail("an array"); }
  bool end_array() override { return false; }

  bool start_object(std::size_t) override {
    if (depth_++ != 0) return fail("a nested object");
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool key(string_t& val) override {
    if (!seen_.insert(val).second) {
      result_.error = "duplicate key \"" + val + "\"";
      return false;
    }
    key_ = val;
    return true;
  }
  bool string(string_t& val) override {
    if (depth_ != 1) return fail("a text outside the top-level object");
    result_.entries.emplace_back(std::move(key_), std::move(val));
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    result_.error = ex.what();
    return false;
  }

 private:
  bool fail(const std::string& what) {
    result_.error = key_.empty() ? "unexpected " + what : "unexpected " + what + " for key \"" + key_ + "\"";
    return false;
  }

  detail::ParsedLocale& result_;
  std::unordered_set<std::string> seen_;
  std::string key_;
  int depth_ = 0;
};

}  // namespace

std::string current_locale() { return *locale_slot().load(); }

void set_current_locale(std::string locale) {
  locale_slot().store(std::make_shared<const std::string>(std::move(locale)));
}

std::optional<std::string_view> try_translate(std::string_view locale, std::string_view key) {
  const Catalogue& c = catalogue();
  if (const std::string* text = c.find(locale, key)) return *text;
  std::string_view shorter = locale;
  for (std::size_t dash = shorter.rfind('-'); dash != std::string_view::npos; dash = shorter.rfind('-')) {
    shorter = shorter.substr(0, dash);
    while (shorter.ends_with("-x")) shorter.remove_suffix(2);
    if (const std::string* text = c.find(shorter, key)) return *text;
  }
  if (const std::string* text = c.find(default_locale, key)) return *text;
  return std::nullopt;
}

std::string replace_placeholders(std::string_view text, std::span<const std::string> names,
                                 std::span<const std::string> values) {
  const std::size_t count = std::min(names.size(), values.size());
  return fill_placeholders(text, [&](std::string_view name) -> const std::string* {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == name) return &values[i];
    }
    return nullptr;
  });
}

std::string lookup_message(std::string_view key, const std::vector<MessageArg>& args) {
  std::shared_ptr<const std::string> locale = locale_slot().load();
  std::string_view text = try_translate(*locale, key).value_or(key);
  if (args.empty()) return std::string(text);
  return fill_placeholders(text, [&](std::string_view name) -> const std::string* {
    for (const MessageArg& arg : args) {
      if (arg.name == name) return &arg.value;
    }
    return nullptr;
  });
}

bool has_message(std::string_view key) { return catalogue().find(default_locale, key) != nullptr; }

std::vector<std::string> catalogue_locales() {
  std::vector<std::string> out;
  for (const auto& [locale, texts] : catalogue().locales) {
    if (texts->texts() != nullptr) out.push_back(locale);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> catalogue_keys(std::string_view locale) {
  std::vector<std::string> out;
  const StringMap<std::string>* texts = catalogue().texts(locale);
  if (texts == nullptr) return out;
  out.reserve(texts->size());
  for (const auto& [key, text] : *texts) out.push_back(key);
  std::sort(out.begin(), out.end());
  return out;
}

namespace detail {

std::size_t catalogue_builds() { return build_count.load(); }

ParsedLocale parse_locale_file(std::string_view json) {
  ParsedLocale result;
  LocaleReader reader(result);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader);
  } catch (const std::exception& ex) {
    if (result.error.empty()) result.error = ex.what();
  }
  if (!ok && result.error.empty()) result.error = "not a JSON object of texts";
  if (!result.error.empty()) result.entries.clear();
  return result;
}

}  // namespace detail
}  // namespace rux::messages
