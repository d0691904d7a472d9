#pragma once

#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace nt::shell {

// Identifies a state type without needing its definition: the address of a variable that
// exists once per type.
using StateTypeKey = const void*;

namespace detail {
template <typename T>
struct StateTypeTag {
    static constexpr char tag = 0;
};
}  // namespace detail

template <typename T>
constexpr StateTypeKey state_type_key() {
    return &detail::StateTypeTag<T>::tag;
}

// The shell's registry of managed states: at most one value per type, each registered
// once and kept until the process ends. Any thread may register and look up.
class StateRegistry {
  public:
    StateRegistry() = default;
    StateRegistry(const StateRegistry&) = delete;
    StateRegistry& operator=(const StateRegistry&) = delete;

    // Registers value as the state of type T. A type registered already keeps its first
    // value and the new one is dropped (false); a null value is never registered.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        if (!value)
            return false;
        return insert(state_type_key<T>(), std::shared_ptr<void>(std::move(value)));
    }

    // A shared handle to the state of type T, or null when none is registered.
    template <typename T>
    std::shared_ptr<T> get() const {
        return std::static_pointer_cast<T>(find(state_type_key<T>()));
    }

    template <typename T>
    bool has() const {
        return find(state_type_key<T>()) != nullptr;
    }

  private:
    bool insert(StateTypeKey key, std::shared_ptr<void> value);
    std::shared_ptr<void> find(StateTypeKey key) const;

    mutable std::shared_mutex mutex_;
    // A few dozen types at most: a flat list is faster to search than a hash map.
    std::vector<std::pair<StateTypeKey, std::shared_ptr<void>>> states_;
};

}  // namespace nt::shell
