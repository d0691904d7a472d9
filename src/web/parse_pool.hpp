#pragma once

// Outside content (web pages, their text) is decoded and parsed here, never on the
// runtime's workers: on a few threads of its own, so that one hostile page cannot stall
// the commands, and within a budget of bytes in work at once, so that the trees being
// built stay bounded in memory however many fetches ask.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "core/runtime_asio.hpp"

namespace nt::web {

// 16 MiB of text in work at once: three of the largest pages the reader keeps. A larger
// one waits until nothing else is parsed and then runs alone.
inline constexpr std::size_t k_parse_budget_bytes = std::size_t{16} << 20;

class ParseBudget {
  public:
    explicit ParseBudget(std::size_t bytes) : capacity_(bytes) {}

    // Waits, first come first served, until `bytes` fit beside what is in work.
    boost::asio::awaitable<std::size_t> acquire(std::size_t bytes);
    void release(std::size_t bytes);

  private:
    struct Waiter {
        std::size_t bytes;
        std::function<void()> resume;
    };
    bool fits(std::size_t bytes) const { return in_use_ == 0 || in_use_ + bytes <= capacity_; }

    std::mutex mutex_;
    const std::size_t capacity_;
    std::size_t in_use_ = 0;
    std::deque<Waiter> waiters_;
};

ParseBudget& parse_budget();
BlockingPool& parse_threads();

// Runs fn on the parse threads once `bytes` (the size of the text it reads) fit the
// budget, and resumes the caller on its own executor with fn's result.
template <typename F>
boost::asio::awaitable<TaskResult<std::invoke_result_t<F&>>> run_parse(std::size_t bytes, F fn) {
    const std::size_t taken = co_await parse_budget().acquire(bytes);
    struct Hold {
        std::size_t bytes;
        ~Hold() { parse_budget().release(bytes); }
    } hold{taken};
    co_return co_await run_blocking(parse_threads(), std::move(fn));
}

}  // namespace nt::web
