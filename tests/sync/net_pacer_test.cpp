#include "sync/net_pacer.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime_asio.hpp"
#include "sync/net_clock.hpp"
#include "sync/net_types.hpp"

namespace nt::sync {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t k_mib = 1024 * 1024;

// One step of a pacing scenario. Take answers the wait it asks for (0 when it sent).
struct PacerStep {
    enum class Op { Count, Advance, Refill, Take } op;
    std::uint64_t arg = 0;                     // device count, microseconds, byte cost
    std::optional<double> wait_ms;             // Take: the wait asked for, 0 when sent
    std::optional<double> message_tokens;      // after the step
    std::optional<double> byte_tokens;         // after the step
};

PacerStep count(std::uint64_t n, std::optional<double> messages = {}) {
    return {PacerStep::Op::Count, n, {}, messages, {}};
}
// Moves the clock only; the pacer sees the time at its next refill.
PacerStep advance_us(std::uint64_t us) { return {PacerStep::Op::Advance, us, {}, {}, {}}; }
PacerStep refill(std::optional<double> messages, std::optional<double> bytes = {}) {
    return {PacerStep::Op::Refill, 0, {}, messages, bytes};
}
PacerStep take(std::uint64_t cost, double wait_ms, std::optional<double> messages = {},
               std::optional<double> bytes = {}) {
    return {PacerStep::Op::Take, cost, wait_ms, messages, bytes};
}
// Sends `n` messages of `cost` bytes at once.
std::vector<PacerStep> burst(std::size_t n, std::uint64_t cost) {
    return std::vector<PacerStep>(n, take(cost, 0));
}

struct PacerCase {
    std::string name;
    std::vector<PacerStep> steps;
};

std::vector<PacerStep> join(std::initializer_list<std::vector<PacerStep>> parts) {
    std::vector<PacerStep> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<PacerCase> pacer_cases() {
    return {
        // 10 MiB is charged as the 8 MiB bucket; the next one waits exactly for a full
        // bucket (8 MiB at 24 MiB a minute: 20 s), not for 10 MiB.
        {"cost above the byte bucket takes a full bucket",
         {take(10 * k_mib, 0, 14, 0), take(10 * k_mib, 20'000), advance_us(20'000'000),
          take(10 * k_mib, 0, 14, 0)}},
        {"going from one device to three trims a full message bucket to 5",
         {count(3, 5.0), take(1, 0, 4.0)}},
        // After spending, one second passes; the same count again must not add tokens.
        {"reporting the same count again does not refill",
         {count(3), take(1, 0, 4.0), advance_us(1'000'000), count(3, 4.0), refill(5.0)}},
        {"a count of 0 counts as 1", {count(0, 15.0), count(1, 15.0), take(1, 0, 14.0)}},
        {"thirty devices still leave a bucket of one message",
         {count(30, 1.0), take(1, 0, 0.0), take(1, 2'000), advance_us(2'000'000), take(1, 0, 0.0)}},
        {"a shortfall of microseconds still sleeps 1 ms",
         join({burst(15, 1), {advance_us(66'660), take(1, 1), advance_us(7), take(1, 0)}})},
        // Fifteen at once, then one every 1/15 s.
        {"one device: 15 at once, then 15 a second",
         join({burst(15, 100), {take(100, 1000.0 / 15), advance_us(66'667), take(100, 0)}})},
        {"three devices: a bucket of 5, then 5 a second each",
         join({{count(3)}, burst(5, 100), {take(100, 200), advance_us(200'000), take(100, 0)}})},
        {"twenty devices earn 0.75 messages a second",
         {count(20, 1.0), take(1, 0), take(1, 1000.0 / 0.75)}},
        // 8 MiB at once, then 419430.4 bytes a second.
        {"bytes: 8 MiB at once, then 24 MiB a minute",
         {take(8 * k_mib, 0, 14, 0), take(419'431, 1000.0 * 419'431 / 419'430.4),
          advance_us(1'000'000), refill({}, 419'430.4), take(419'430, 0)}},
        // Tokens earned while idle stop at the bucket sizes.
        {"idle time fills the buckets no further than their size",
         {take(1 * k_mib, 0, 14, 7 * k_mib), advance_us(3'600'000'000), refill(15, 8 * k_mib)}},
        // Going down from three devices to one raises the cap, not the tokens.
        {"fewer devices raise the cap but add no tokens",
         {count(3, 5), count(1, 5), advance_us(1'000'000), refill(15)}},
    };
}

class PacerEdges : public ::testing::TestWithParam<PacerCase> {};

TEST_P(PacerEdges, Scenario) {
    ManualNetClock clock;
    SendPacer pacer = new_send_pacer(ConnectionConfig{}, clock);
    EXPECT_EQ(pacer.message_tokens, 15.0);
    EXPECT_EQ(pacer.byte_tokens, 8.0 * k_mib);
    EXPECT_EQ(pacer.device_count, 1u);
    int index = 0;
    for (const PacerStep& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        switch (step.op) {
        case PacerStep::Op::Count:
            set_pacer_device_count(pacer, step.arg);
            EXPECT_EQ(pacer.device_count, std::max<std::uint64_t>(step.arg, 1));
            break;
        case PacerStep::Op::Advance:
            clock.advance(std::chrono::microseconds(step.arg));
            break;
        case PacerStep::Op::Refill:
            refill_send_pacer(pacer);
            break;
        case PacerStep::Op::Take: {
            const double before_messages = pacer.message_tokens;
            const auto wait = take_send_budget(pacer, step.arg);
            const double ms = std::chrono::duration<double, std::milli>(wait).count();
            EXPECT_NEAR(ms, *step.wait_ms, 1e-3);
            if (ms > 0) {
                EXPECT_GE(pacer.message_tokens, before_messages - 1e-9) << "nothing is taken";
            }
            break;
        }
        }
        if (step.message_tokens) {
            EXPECT_NEAR(pacer.message_tokens, *step.message_tokens, 1e-6);
        }
        if (step.byte_tokens) {
            EXPECT_NEAR(pacer.byte_tokens, *step.byte_tokens, 1e-3);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PacerEdges, ::testing::ValuesIn(pacer_cases()),
                         [](const auto& param_info) {
                             std::string name;
                             for (char c : param_info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// The waiting send sleeps on the given clock and goes out when the clock reaches the moment
// the budget is there, not before.
TEST(SendPacerWait, SleepsOnTheClockUntilTheBudgetIsThere) {
    Runtime runtime(2);
    ManualNetClock clock;
    SendPacer pacer = new_send_pacer(ConnectionConfig{}, clock);
    set_pacer_device_count(pacer, 3);
    SendBudget& budget = pacer;
    auto sends = [&]() -> boost::asio::awaitable<int> {
        for (int i = 0; i < 7; ++i)
            co_await budget.wait_for_send_budget(1000);
        co_return 7;
    };
    auto done = spawn_future(runtime, sends());
    // Five go out at once; the sixth waits 200 ms, the seventh another 200 ms.
    auto sleeps_about = [&](NetClock::duration wait) {
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        ASSERT_TRUE(clock.next_deadline().has_value());
        EXPECT_GE(*clock.next_deadline() - clock.now(), wait);
        EXPECT_LE(*clock.next_deadline() - clock.now(), wait + 1us);
    };
    sleeps_about(200ms);
    clock.advance(199ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1ms);
    sleeps_about(200ms);
    clock.advance(200ms);
    auto result = done.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 7);
    EXPECT_NEAR(pacer.message_tokens, 0.0, 1e-9);
    // The byte bucket was full again before each of the last two.
    EXPECT_NEAR(pacer.byte_tokens, 8.0 * k_mib - 1000, 1e-3);
}

}  // namespace
}  // namespace nt::sync
