/*
 * Shares one State among the copies of a Resolver, so that whichever copy answers first delivers
 * and the others get false.
 */
#include "gui/host/invoke.hpp"

#include <atomic>

#include <fmt/format.h>

namespace webhost {

struct Resolver::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  bool answer(bool ok, Json value) {
    // The exchange lets one caller through even when two threads answer at the same moment.
    if (answered.exchange(true)) return false;
    if (deliver) deliver(ok, std::move(value));
    return true;
  }

  // Runs once no copy is left, so no other answer can compete with this one.
  ~State() {
    if (!answered.load()) answer(false, fmt::format("Command {} did not answer", command));
  }
};

Resolver::Resolver(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

bool Resolver::resolve(Json value) const { return state_ && state_->answer(true, std::move(value)); }

bool Resolver::reject(Json error) const { return state_ && state_->answer(false, std::move(error)); }

bool Resolver::answered() const { return state_ && state_->answered.load(); }

}  // namespace webhost
