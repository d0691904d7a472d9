#include "web/parse_pool.hpp"

#include <algorithm>
#include <thread>

namespace nt::web {

Permits& parse_budget() {
    static Permits budget(static_cast<int>(k_parse_budget_bytes / 1024));
    return budget;
}

BlockingPool& parse_threads() {
    // Two threads on a small machine, up to four: the runtime keeps its own workers.
    static BlockingPool threads(std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4));
    return threads;
}

}  // namespace nt::web
