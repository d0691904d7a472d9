#pragma once

// Outside content (web pages, their text) is decoded and parsed here, never on the
// runtime's workers: on a few threads of its own, so that one hostile page cannot stall
// the commands, and within a budget of bytes in work at once, so that the trees being
// built stay bounded in memory however many fetches ask.

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "core/runtime_asio.hpp"
#include "web/permits.hpp"

namespace nt::web {

// 16 MiB of text in work at once: three of the largest pages the reader keeps. A larger
// one waits until nothing else is parsed and then runs alone.
inline constexpr std::size_t k_parse_budget_bytes = std::size_t{16} << 20;

// Counted in KiB: what is in work at once.
Permits& parse_budget();
BlockingPool& parse_threads();

// Runs fn on the parse threads once `bytes` (the size of the text it reads) fit the
// budget, and resumes the caller on its own executor with fn's result.
template <typename F>
boost::asio::awaitable<TaskResult<std::invoke_result_t<F&>>> run_parse(std::size_t bytes, F fn) {
    const int taken = co_await parse_budget().acquire(static_cast<int>(std::min<std::size_t>(
        bytes / 1024 + 1, k_parse_budget_bytes / 1024)));
    struct Hold {
        int kib;
        ~Hold() { parse_budget().release(kib); }
    } hold{taken};
    co_return co_await run_blocking(parse_threads(), std::move(fn));
}

}  // namespace nt::web
