#include "shell/state_registry.hpp"

#include <mutex>

namespace nt::shell {

bool StateRegistry::insert(StateTypeKey key, std::shared_ptr<void> value) {
    const std::unique_lock lock(mutex_);
    for (const auto& entry : states_)
        if (entry.first == key)
            return false;
    states_.emplace_back(key, std::move(value));
    return true;
}

std::shared_ptr<void> StateRegistry::find(StateTypeKey key) const {
    const std::shared_lock lock(mutex_);
    for (const auto& entry : states_)
        if (entry.first == key)
            return entry.second;
    return nullptr;
}

}  // namespace nt::shell
