#include "web/parse_pool.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/use_awaitable.hpp>

namespace nt::web {

namespace asio = boost::asio;

asio::awaitable<std::size_t> ParseBudget::acquire(std::size_t bytes) {
    bytes = std::min(bytes, capacity_);
    auto initiate = [this, bytes](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [h] {
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h] { std::move (*h)(); });
        };
        std::unique_lock lock(mutex_);
        if (waiters_.empty() && fits(bytes)) {
            in_use_ += bytes;
            lock.unlock();
            resume();
        } else {
            waiters_.push_back({bytes, std::move(resume)});
        }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                          asio::use_awaitable);
    co_return bytes;
}

void ParseBudget::release(std::size_t bytes) {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(mutex_);
        in_use_ -= std::min(bytes, in_use_);
        while (!waiters_.empty() && fits(waiters_.front().bytes)) {
            in_use_ += waiters_.front().bytes;
            ready.push_back(std::move(waiters_.front().resume));
            waiters_.pop_front();
        }
    }
    for (auto& resume : ready)
        resume();
}

ParseBudget& parse_budget() {
    static ParseBudget budget(k_parse_budget_bytes);
    return budget;
}

BlockingPool& parse_threads() {
    // Two threads on a small machine, up to four: the runtime keeps its own workers.
    static BlockingPool threads(std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4));
    return threads;
}

}  // namespace nt::web
