/*
 * Routes a named call from the page to its registered command and answers through the call's
 * resolver. Dispatch looks the name up and runs the command either at once or in a spawned task;
 * both ways end in one helper that checks the JSON payload against the command's argument list,
 * runs the body, and resolves or rejects. A body therefore starts only after its declared
 * arguments have been converted, and reads them back by key and kind.
 */
#include "gui/dispatcher.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "gui/command_table.hpp"
#include "gui/host/host.hpp"

namespace rux::gui {
namespace {

// Strings go through dump(), so they appear quoted and escaped: the text abc gives string "abc".
// Arrays and objects are named by kind only, which keeps their contents out of the message.
std::string found_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

// A failed conversion of one value: the detail of the rejection.
struct TypeMismatch {
  // Carries no key or command name, because the converters know neither; the Args constructor
  // catches it and adds both.
  std::string detail;
};

std::string as_text(const Json& value) {
  if (!value.is_string()) throw TypeMismatch{invalid_type_detail(value, "a string")};
  return value.get<std::string>();
}

bool as_boolean(const Json& value) {
  if (!value.is_boolean()) throw TypeMismatch{invalid_type_detail(value, "a boolean")};
  return value.get<bool>();
}

// One bad item fails the whole list, and the detail describes the item without its position: ["a",
// 3] gives "invalid type: integer `3`, expected a string".
Args::TextList as_text_list(const Json& value) {
  if (!value.is_array()) throw TypeMismatch{invalid_type_detail(value, "a sequence")};
  Args::TextList list;
  list.reserve(value.size());
  for (const auto& item : value) list.push_back(as_text(item));
  return list;
}

Args::TextListMap as_text_list_map(const Json& value) {
  if (!value.is_object()) throw TypeMismatch{invalid_type_detail(value, "a map")};
  Args::TextListMap map;
  for (const auto& [key, item] : value.items()) map[key] = as_text_list(item);
  return map;
}

bool is_optional(ArgKind kind) {
  return kind == ArgKind::OptionalText || kind == ArgKind::OptionalTextList || kind == ArgKind::OptionalJson;
}

// Args lives only for this call, so a body must not keep references obtained from it after
// returning.
void answer(const Command& command, const AppHandle& app, const Json& payload, const webhost::Resolver& resolver) {
  try {
    Args args(command.name, command.args, payload);
    resolver.resolve(command.body(app, args));
  } catch (const std::exception& e) {
    // An argument rejection or the command's own error text, unchanged.
    resolver.reject(e.what());
  }
}

}  // namespace

std::string invalid_type_detail(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text(found), expected);
}

// Walks the specs, not the payload, so extra keys are ignored. A payload that is not an object
// counts as having no keys: required arguments are rejected, optional ones become empty.
Args::Args(std::string_view command, const std::vector<ArgSpec>& specs, const Json& payload) {
  for (const auto& spec : specs) {
    const Json* value = nullptr;
    if (payload.is_object()) {
      auto it = payload.find(spec.key);
      if (it != payload.end()) value = &*it;
    }
    auto reject = [&](std::string_view detail) {
      throw ArgumentError(fmt::format("invalid args `{}` for command `{}`: {}", spec.key, command, detail));
    };
    // Must come before the switch, whose required kinds dereference value unchecked. An explicit
    // null passes here and fails in the converter instead, as "invalid type: null".
    if (!value && !is_optional(spec.kind)) {
      reject(fmt::format("command {} missing required key {}", command, spec.key));
    }
    try {
      Value taken;
      switch (spec.kind) {
        case ArgKind::Text: taken = as_text(*value); break;
        case ArgKind::Boolean: taken = as_boolean(*value); break;
        case ArgKind::TextList: taken = as_text_list(*value); break;
        case ArgKind::TextListMap: taken = as_text_list_map(*value); break;
        case ArgKind::OptionalText:
          // Absent and null both store an empty optional, so the key still exists in values_ and a
          // later lookup does not throw.
          taken = value && !value->is_null() ? std::optional<std::string>(as_text(*value)) : std::nullopt;
          break;
        case ArgKind::OptionalTextList:
          taken = value && !value->is_null() ? std::optional<TextList>(as_text_list(*value)) : std::nullopt;
          break;
        case ArgKind::OptionalJson:
          taken = value && !value->is_null() ? std::optional<Json>(*value) : std::nullopt;
          break;
      }
      values_.insert_or_assign(std::string(spec.key), std::move(taken));
    } catch (const TypeMismatch& mismatch) {
      reject(mismatch.detail);
    }
  }
}

// T must be exactly the type stored for the spec's kind: text() on an OptionalText argument
// throws. Both errors mean that a body and its spec list disagree, not that the page sent bad
// data.
template <class T>
const T& Args::get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw std::logic_error(fmt::format("the command takes no argument {}", key));
  const T* value = std::get_if<T>(&it->second);
  if (!value) throw std::logic_error(fmt::format("the argument {} is of another kind", key));
  return *value;
}

const std::string& Args::text(std::string_view key) const { return get<std::string>(key); }
bool Args::boolean(std::string_view key) const { return get<bool>(key); }
const Args::TextList& Args::text_list(std::string_view key) const { return get<TextList>(key); }
const Args::TextListMap& Args::text_list_map(std::string_view key) const { return get<TextListMap>(key); }
const std::optional<std::string>& Args::optional_text(std::string_view key) const {
  return get<std::optional<std::string>>(key);
}
const std::optional<Args::TextList>& Args::optional_text_list(std::string_view key) const {
  return get<std::optional<TextList>>(key);
}
const std::optional<Json>& Args::optional_json(std::string_view key) const { return get<std::optional<Json>>(key); }

// A duplicate name throws before the table changes. Returning the table lets registrations be
// chained.
CommandTable& CommandTable::add(std::string name, Mode mode, std::vector<ArgSpec> args, CommandBody body) {
  if (commands_.contains(name)) throw std::logic_error("command registered twice: " + name);
  Command command{name, mode, std::move(args), std::move(body)};
  commands_.emplace(std::move(name), std::move(command));
  return *this;
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  for (const auto& [name, command] : commands_) names.push_back(name);
  return names;
}

// False means the name is unknown and the resolver was left unused, so the caller still owes an
// answer. True means only that the call was taken; a failed command also returns true and reports
// through the resolver.
bool dispatch(const CommandTable& table, const AppHandle& app, Call call) {
  const Command* command = table.find(call.name);
  if (!command) return false;
  // A Sync command is answered before dispatch returns, on the caller's thread, so a slow body
  // holds up the caller.
  if (command->mode == Mode::Sync) {
    answer(*command, app, call.args, call.resolver);
  } else {
    // The task holds its own copies: it may outlive the table of a test.
    app.spawn([command = *command, app, args = std::move(call.args), resolver = std::move(call.resolver)] {
      answer(command, app, args, resolver);
    });
  }
  return true;
}

bool dispatch_host_call(webhost::AppHandle& host, webhost::Invoke& invoke) {
  return dispatch(command_table(), AppHandle::of_host(host), Call{invoke.name, invoke.args, invoke.resolver});
}

}  // namespace rux::gui
