#pragma once

#include <memory>
#include <utility>

#include "shell/state_registry.hpp"

namespace nt {
class Runtime;
}

namespace nt::shell {

// What a command reaches of the running application through the window it was called
// from: the managed states and the async runtime. The window shell adds its own parts
// (events, dialogs) here. Cheap to copy; asynchronous commands carry a copy into their
// task.
class AppHandle {
  public:
    AppHandle(std::shared_ptr<StateRegistry> states, Runtime& runtime)
        : states_(std::move(states)), runtime_(&runtime) {}

    StateRegistry& states() const { return *states_; }
    Runtime& runtime() const { return *runtime_; }

  private:
    std::shared_ptr<StateRegistry> states_;
    Runtime* runtime_;
};

}  // namespace nt::shell
