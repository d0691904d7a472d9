#pragma once

// A mutex that a coroutine waits for without holding its thread: a task that finds it taken
// is parked and resumed on its own executor once the holder lets go, so a renewal that waits
// for the network never stalls a runtime thread that other tasks need. Waiters are served in
// the order they came.

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nt::account {

class AsyncMutex {
  public:
    class Guard {
      public:
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (owner_ != nullptr)
                owner_->unlock();
        }

      private:
        AsyncMutex* owner_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Resumes once this task holds the mutex; the guard lets go when it ends.
    boost::asio::awaitable<Guard> lock() {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                auto executor = boost::asio::get_associated_executor(handler);
                std::unique_lock hold(mutex_);
                if (!locked_) {
                    locked_ = true;
                    hold.unlock();
                    boost::asio::post(executor, std::move(handler));
                    return;
                }
                waiters_.emplace_back(
                    [handler = std::move(handler), executor]() mutable {
                        boost::asio::post(executor, std::move(handler));
                    });
            },
            boost::asio::use_awaitable);
        co_return Guard(this);
    }

    bool try_lock() {
        std::lock_guard hold(mutex_);
        if (locked_)
            return false;
        locked_ = true;
        return true;
    }

    // The next waiter, when there is one, takes the mutex over without it ever being free.
    void unlock() {
        std::move_only_function<void()> next;
        {
            std::lock_guard hold(mutex_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next();
    }

  private:
    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace nt::account
