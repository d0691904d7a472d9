#pragma once

// A counting semaphore for coroutines: a waiter holds no thread, and is resumed on its own
// executor when the permits it asked for come free.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nt::web {

class Permits {
  public:
    explicit Permits(int count) : capacity_(count), available_(count) {}

    // Waits, first come first served, for `n` permits; more than there are counts as all
    // of them. Gives how many it took.
    boost::asio::awaitable<int> acquire(int n = 1) {
        n = n < capacity_ ? n : capacity_;
        auto initiate = [this, n](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [h] {
                auto ex = boost::asio::get_associated_executor(*h);
                boost::asio::post(ex, [h] { std::move (*h)(); });
            };
            std::unique_lock lock(mutex_);
            if (waiters_.empty() && available_ >= n) {
                available_ -= n;
                lock.unlock();
                resume();
            } else {
                waiters_.push_back({n, std::move(resume)});
            }
        };
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            std::move(initiate), boost::asio::use_awaitable);
        co_return n;
    }

    void release(int n = 1) {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard lock(mutex_);
            available_ += n;
            while (!waiters_.empty() && available_ >= waiters_.front().n) {
                available_ -= waiters_.front().n;
                ready.push_back(std::move(waiters_.front().resume));
                waiters_.pop_front();
            }
        }
        for (auto& resume : ready)
            resume();
    }

  private:
    struct Waiter {
        int n;
        std::function<void()> resume;
    };
    std::mutex mutex_;
    const int capacity_;
    int available_;
    std::deque<Waiter> waiters_;
};

// Gives its permit back when it goes.
struct PermitHold {
    Permits* permits;
    ~PermitHold() {
        if (permits)
            permits->release();
    }
};

}  // namespace nt::web
