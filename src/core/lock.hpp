#pragma once

// A mutex that owns the value it guards and remembers when a task failed while holding
// it: a guard destroyed by a propagating exception poisons the mutex, and every later
// lock reports the poisoning instead of handing out a value that may be half changed.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace nt {

// The failure of locking a poisoned mutex.
struct PoisonedLock {
    std::string_view message() const { return k_poisoned_lock_message; }
    friend bool operator==(const PoisonedLock&, const PoisonedLock&) = default;
};

template <typename T>
class PoisonableMutex {
  public:
    // Access to the guarded value while the mutex is held.
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_lock_(other.exceptions_at_lock_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_at_lock_) {
                owner_->poisoned_.store(true, std::memory_order_release);
            }
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

      private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex& owner)
            : owner_(&owner),
              lock_(owner.mutex_),
              exceptions_at_lock_(std::uncaught_exceptions()) {}
        Guard(PoisonableMutex& owner, std::try_to_lock_t)
            : owner_(&owner),
              lock_(owner.mutex_, std::try_to_lock),
              exceptions_at_lock_(std::uncaught_exceptions()) {
            if (!lock_.owns_lock())
                owner_ = nullptr;
        }

        PoisonableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_lock_;
    };

    PoisonableMutex() = default;
    template <typename... Args>
    explicit PoisonableMutex(std::in_place_t, Args&&... args)
        : value_(std::forward<Args>(args)...) {}
    explicit PoisonableMutex(T value) : value_(std::move(value)) {}
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    // Waits for the mutex. A poisoned mutex is released again at once and answers
    // PoisonedLock.
    std::expected<Guard, PoisonedLock> lock() {
        Guard guard(*this);
        if (poisoned_.load(std::memory_order_acquire))
            return std::unexpected(PoisonedLock{});
        return guard;
    }

    // Takes the mutex only when it is free at once: none when another holds it, PoisonedLock
    // (released again at once) when it is poisoned. For readers that must never wait.
    std::optional<std::expected<Guard, PoisonedLock>> try_lock() {
        Guard guard(*this, std::try_to_lock);
        if (guard.owner_ == nullptr)
            return std::nullopt;
        if (poisoned_.load(std::memory_order_acquire))
            return std::expected<Guard, PoisonedLock>(std::unexpected(PoisonedLock{}));
        return std::expected<Guard, PoisonedLock>(std::move(guard));
    }

    // Waits for the mutex and hands out the value even when it is poisoned, for a holder
    // that replaces the value whole and so cannot be misled by a half-made change. The
    // mutex stays poisoned for everybody else.
    Guard lock_ignoring_poison() { return Guard(*this); }
    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace nt
