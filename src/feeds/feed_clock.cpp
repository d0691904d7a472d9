/*
 * Gives feed code its wall time and its running time, either from the system or from one
 * replaceable source. When a source is set, both readings come from the same value, which now()
 * takes as time since the epoch.
 */
#include "feeds/feed_clock.hpp"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <fstream>

#include "core/time.hpp"

namespace nt::feeds {

std::chrono::system_clock::time_point FeedClock::now() const {
    if (!set_)
        return std::chrono::system_clock::now();
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(set_()));
}

std::string FeedClock::now_text() const {
    return format_timestamp_text(now());
}

std::chrono::nanoseconds FeedClock::running() const {
    if (set_)
        return set_();
    // CLOCK_BOOTTIME also counts time the machine spends suspended.
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

FeedClock file_feed_clock(std::filesystem::path file) {
    // Shared so that copies of the clock's function keep one last reading. A failed read repeats
    // it, or gives zero before the first success; "1.5" gives 1500000000 ns.
    auto last = std::make_shared<std::atomic<std::int64_t>>(0);
    return FeedClock([file = std::move(file), last] {
        std::ifstream in(file);
        double seconds = 0;
        if (in >> seconds)
            last->store(static_cast<std::int64_t>(seconds * 1e9));
        return std::chrono::nanoseconds(last->load());
    });
}

std::shared_ptr<const FeedClock> feed_clock_of(const shell::AppHandle& app) {
    if (auto set = app.states().get<FeedClock>())
        return set;
    static const auto system = std::make_shared<const FeedClock>();
    return system;
}

}  // namespace nt::feeds
