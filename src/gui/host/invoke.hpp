#pragma once
// A command invoked by the page and the resolver that answers it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace webhost {

/// JSON values of the bridge keep the order of their keys.
using Json = nlohmann::ordered_json;

/// Answers one command exactly once. Copies share the answer: the first
/// resolve or reject from any copy, on any thread, is delivered and every
/// later one is ignored. When the last copy goes away unanswered, the call
/// is rejected with "Command {name} did not answer", so the page never waits
/// for ever.
class Resolver {
 public:
  /// Receives the one answer: ok with the value, or not ok with the error.
  using Deliver = std::function<void(bool ok, Json value)>;

  Resolver() = default;
  Resolver(std::string command, Deliver deliver);

  /// False when the call had been answered already.
  bool resolve(Json value) const;
  bool reject(Json error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string name;            ///< the command name, exactly as the page sent it
  Json args = Json::object();  ///< the argument object (never anything but an object)
  std::string window;          ///< label of the calling window
  Resolver resolver;
};

}  // namespace webhost
