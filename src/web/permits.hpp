#pragma once

// A counting semaphore for coroutines: a waiter holds no thread, and is resumed on its own
// executor when a permit comes free.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nt::web {

class Permits {
  public:
    explicit Permits(int count) : available_(count) {}

    boost::asio::awaitable<void> acquire() {
        auto initiate = [this](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [h] {
                auto ex = boost::asio::get_associated_executor(*h);
                boost::asio::post(ex, [h] { std::move (*h)(); });
            };
            std::unique_lock lock(mutex_);
            if (available_ > 0) {
                --available_;
                lock.unlock();
                resume();
            } else {
                waiters_.push_back(std::move(resume));
            }
        };
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            std::move(initiate), boost::asio::use_awaitable);
    }

    void release() {
        std::unique_lock lock(mutex_);
        if (waiters_.empty()) {
            ++available_;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        lock.unlock();
        next();
    }

  private:
    std::mutex mutex_;
    int available_;
    std::deque<std::function<void()>> waiters_;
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
