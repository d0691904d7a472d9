#pragma once

// The send budget of a relay connection task. The relay limits the messages of a whole
// account and the bytes of each device, so the message rate is shared among the account's
// devices online now while the byte rate is this device's own. Every socket send (relay
// texts, device frames, the keep-alive text) first takes its share here. The pacer lives as
// long as the task, so its tokens carry over reconnections.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "sync/net_clock.hpp"
#include "sync/net_types.hpp"

namespace nt::sync {

// The connection sees the pacer as its SendBudget.
struct SendPacer final : SendBudget {
    NetClock* clock = nullptr;
    double message_rate = 0;  // messages per second for the whole account
    double message_burst = 0;
    double byte_rate = 0;  // bytes per minute for this device
    double byte_burst = 0;
    NetClock::time_point last_refill{};
    double message_tokens = 0;
    double byte_tokens = 0;
    std::uint64_t device_count = 1;  // never below 1

    boost::asio::awaitable<void> wait_for_send_budget(std::uint64_t byte_cost) override;
    void set_device_count(std::uint64_t count) override;
};

// Both buckets full, one device, last refilled now.
SendPacer new_send_pacer(const ConnectionConfig& config, NetClock& clock);
// Adds the tokens earned since the last refill.
void refill_send_pacer(SendPacer& pacer);
// Takes the device count of the latest session step (0 counts as 1). A new count refills
// under the old one first and trims the message bucket to the new share.
void set_pacer_device_count(SendPacer& pacer, std::uint64_t count);
// One round of the wait: refills, then either takes one message and the cost (answers zero)
// or answers how long to sleep before trying again (at least 1 ms).
NetClock::duration take_send_budget(SendPacer& pacer, std::uint64_t byte_cost);
// Returns once one message token and the byte cost were taken; a cost above the byte bucket
// takes a full bucket. Sleeps on the pacer's clock, so a cancelled caller ends here too.
boost::asio::awaitable<void> wait_for_send_budget(SendPacer& pacer, std::uint64_t byte_cost);

}  // namespace nt::sync
