#include "sync/net_pacer.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "sync/net_types.hpp"

namespace nt::sync {

namespace {

double message_cap(const SendPacer& pacer, std::uint64_t count) {
    return std::max(pacer.message_burst / static_cast<double>(count), 1.0);
}

// A wait of this many seconds as clock time, rounded up so that the tokens are there when it
// ends. Rates of zero make the shortfall endless; an hour is then as good as forever and
// still fits the clock.
NetClock::duration seconds_to_wait(double seconds) {
    constexpr double k_longest = 3600.0;
    seconds = std::clamp(seconds, 0.001, k_longest);  // infinity included
    return std::chrono::ceil<NetClock::duration>(std::chrono::duration<double>(seconds));
}

// How long a bucket short of `missing` tokens takes to earn them at `per_second`.
double shortfall_seconds(double missing, double per_second) {
    if (missing <= 0.0)
        return 0.0;
    return per_second > 0.0 ? missing / per_second : std::numeric_limits<double>::infinity();
}

}  // namespace

SendPacer new_send_pacer(const ConnectionConfig& config, NetClock& clock) {
    SendPacer pacer;
    pacer.clock = &clock;
    pacer.message_rate = config.message_rate;
    pacer.message_burst = config.message_burst;
    pacer.byte_rate = config.bytes_per_minute;
    pacer.byte_burst = config.byte_burst;
    pacer.last_refill = clock.now();
    pacer.message_tokens = pacer.message_burst;
    pacer.byte_tokens = pacer.byte_burst;
    pacer.device_count = 1;
    return pacer;
}

void refill_send_pacer(SendPacer& pacer) {
    const auto now = pacer.clock->now();
    // A clock never runs back, but a pacer copied between clocks in a test could see it.
    const auto passed = std::max(now - pacer.last_refill, NetClock::duration::zero());
    const double elapsed = std::chrono::duration<double>(passed).count();
    pacer.last_refill = now;
    const auto n = static_cast<double>(pacer.device_count);
    pacer.message_tokens = std::min(pacer.message_tokens + elapsed * pacer.message_rate / n,
                                    message_cap(pacer, pacer.device_count));
    pacer.byte_tokens =
        std::min(pacer.byte_tokens + elapsed * pacer.byte_rate / 60.0, pacer.byte_burst);
}

void set_pacer_device_count(SendPacer& pacer, std::uint64_t count) {
    const std::uint64_t c = std::max<std::uint64_t>(count, 1);
    if (c == pacer.device_count)
        return;
    refill_send_pacer(pacer);
    pacer.device_count = c;
    pacer.message_tokens = std::min(pacer.message_tokens, message_cap(pacer, c));
}

NetClock::duration take_send_budget(SendPacer& pacer, std::uint64_t byte_cost) {
    const double cost = std::min(static_cast<double>(byte_cost), pacer.byte_burst);
    refill_send_pacer(pacer);
    if (pacer.message_tokens >= 1.0 && pacer.byte_tokens >= cost) {
        pacer.message_tokens -= 1.0;
        pacer.byte_tokens -= cost;
        return NetClock::duration::zero();
    }
    const auto n = static_cast<double>(pacer.device_count);
    const double message_wait = shortfall_seconds(1.0 - pacer.message_tokens, pacer.message_rate / n);
    const double byte_wait = shortfall_seconds(cost - pacer.byte_tokens, pacer.byte_rate / 60.0);
    return seconds_to_wait(std::max(message_wait, byte_wait));
}

boost::asio::awaitable<void> wait_for_send_budget(SendPacer& pacer, std::uint64_t byte_cost) {
    for (;;) {
        const auto wait = take_send_budget(pacer, byte_cost);
        if (wait == NetClock::duration::zero())
            co_return;
        co_await pacer.clock->sleep_for(wait);
    }
}

boost::asio::awaitable<void> SendPacer::wait_for_send_budget(std::uint64_t byte_cost) {
    return sync::wait_for_send_budget(*this, byte_cost);
}

void SendPacer::set_device_count(std::uint64_t count) { set_pacer_device_count(*this, count); }

}  // namespace nt::sync
