#pragma once
// The command dispatcher: every call of the page to one of rux's own
// commands arrives here. The name picks a registration of the command table;
// the arguments are taken out of the call's JSON object by their keys and
// kinds (the first that is missing or of the wrong kind rejects the call
// before the command runs); a synchronous command runs at once on the
// calling thread (the window's main thread), an asynchronous one as a task
// on the worker pool. The call resolves with the command's JSON answer or
// rejects with its error text, unchanged.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/app_handle.hpp"
#include "gui/host/invoke.hpp"
#include "lib/base/error.hpp"

namespace webhost {
class AppHandle;
}

namespace rux::gui {

/// The kinds of argument a command takes out of the call.
enum class ArgKind { Text, Boolean, TextList, TextListMap, OptionalText, OptionalTextList, OptionalJson };

struct ArgSpec {
  std::string_view key;  ///< the camelCase key of the call's object
  ArgKind kind;
};

inline ArgSpec text(std::string_view key) { return {key, ArgKind::Text}; }
inline ArgSpec boolean(std::string_view key) { return {key, ArgKind::Boolean}; }
inline ArgSpec text_list(std::string_view key) { return {key, ArgKind::TextList}; }
inline ArgSpec text_list_map(std::string_view key) { return {key, ArgKind::TextListMap}; }
inline ArgSpec optional_text(std::string_view key) { return {key, ArgKind::OptionalText}; }
inline ArgSpec optional_text_list(std::string_view key) { return {key, ArgKind::OptionalTextList}; }
inline ArgSpec optional_json(std::string_view key) { return {key, ArgKind::OptionalJson}; }

/// An argument rejection; what() is "invalid args `{key}` for command `{command}`: {detail}".
class ArgumentError : public Error {
 public:
  using Error::Error;
};

/// The arguments of one call, taken out and checked against the command's
/// argument list. The accessors read a key of that list (std::logic_error
/// for any other key or kind).
class Args {
 public:
  using TextList = std::vector<std::string>;
  using TextListMap = std::map<std::string, std::vector<std::string>>;

  /// Takes the arguments out of `payload` in the order of `specs`; throws
  /// ArgumentError for the first one that is missing or of the wrong kind.
  /// Keys the list does not name are ignored; a payload that is not an
  /// object has no keys.
  Args(std::string_view command, const std::vector<ArgSpec>& specs, const Json& payload);

  const std::string& text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  const TextList& text_list(std::string_view key) const;
  const TextListMap& text_list_map(std::string_view key) const;
  const std::optional<std::string>& optional_text(std::string_view key) const;
  const std::optional<TextList>& optional_text_list(std::string_view key) const;
  const std::optional<Json>& optional_json(std::string_view key) const;

 private:
  using Value = std::variant<std::string, bool, TextList, TextListMap, std::optional<std::string>,
                             std::optional<TextList>, std::optional<Json>>;
  template <class T>
  const T& get(std::string_view key) const;
  std::map<std::string, Value, std::less<>> values_;
};

/// "invalid type: {found}, expected {expected}" for a JSON value of the wrong kind.
std::string invalid_type_detail(const Json& found, std::string_view expected);

enum class Mode { Sync, Async };

/// A command's body: runs it with the application handle and its
/// arguments and gives its JSON answer (null for nothing). A rux::Error
/// thrown from it rejects the call with what().
using CommandBody = std::function<Json(const AppHandle& app, const Args& args)>;

struct Command {
  std::string name;
  Mode mode = Mode::Sync;
  std::vector<ArgSpec> args;
  CommandBody body;
};

class CommandTable {
 public:
  /// Registers a command; std::logic_error when the name is taken.
  CommandTable& add(std::string name, Mode mode, std::vector<ArgSpec> args, CommandBody body);
  /// The registration of exactly that name (case-sensitive), or null.
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

/// An incoming call: the command name, its argument object and the answer.
struct Call {
  std::string name;
  Json args = Json::object();
  webhost::Resolver resolver;
};

/// Handles one call with the table; false only when no command has that
/// name (the host then answers "Command {} not found"). True also when the
/// arguments were rejected or the command failed, and for an asynchronous
/// command as soon as its task is started.
bool dispatch(const CommandTable& table, const AppHandle& app, Call call);

/// The host's handler of page commands: dispatch with rux's command table.
bool dispatch_host_call(webhost::AppHandle& host, webhost::Invoke& invoke);

}  // namespace rux::gui
