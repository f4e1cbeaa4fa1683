#pragma once
// Poisons a Guarded value the way a failure does: another thread leaves the
// scope holding its lock by an exception.

#include <stdexcept>
#include <thread>

#include "gui/guarded.hpp"

namespace rux::test {

template <class T>
void poison(gui::Guarded<T>& guarded) {
  std::thread([&] {
    try {
      auto lock = guarded.lock();
      throw std::runtime_error("failure while holding the lock");
    } catch (const std::runtime_error&) {
    }
  }).join();
}

}  // namespace rux::test
