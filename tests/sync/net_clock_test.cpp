/*
 * Exercises the manual clock and the command channel. Sleeps run as coroutines on a Runtime while
 * the test thread moves the clock by hand; it first waits until the sleeps are registered, because
 * an advance made earlier would not count towards them. The channel tests cover closing, refusal
 * after closing, and waiting for one kind of command without taking anything out.
 */
#include "sync/net_clock.hpp"

#include <atomic>
#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "core/runtime_asio.hpp"
#include "sync/net_types.hpp"

namespace nt::sync {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

TEST(ManualNetClock, SleepersWakeOnlyWhenAdvancedInDeadlineOrder) {
    Runtime runtime(2);
    ManualNetClock clock;
    std::mutex mutex;
    std::vector<int> woke;
    auto sleeper = [&](int id, std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
        co_await clock.sleep_for(wait);
        std::lock_guard hold(mutex);
        woke.push_back(id);
    };
    auto a = spawn_future(runtime, sleeper(1, 2000ms));
    auto b = spawn_future(runtime, sleeper(2, 1000ms));
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    auto wall = clock.wall_millis();
    // 999 ms leaves both asleep, 1 ms more reaches the 1000 ms of sleeper 2, and a further second
    // the 2000 ms of sleeper 1. Both futures are done before `woke` is read, so no lock is needed
    // there.
    clock.advance(999ms);
    EXPECT_EQ(clock.sleepers(), 2u);
    clock.advance(1ms);
    b.get();
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1s);
    a.get();
    EXPECT_EQ(woke, (std::vector<int>{2, 1}));
    EXPECT_EQ(clock.wall_millis(), wall + 2000);
}

TEST(ManualNetClock, AnOrThatAnotherBranchWinsCancelsTheSleep) {
    Runtime runtime(2);
    ManualNetClock clock;
    auto [sender, receiver] = make_command_channel();
    auto race = [&]() -> boost::asio::awaitable<int> {
        // The virtual 10 s never pass, as nothing advances the clock, so the command has to win;
        // index 1 is the second branch.
        auto first = co_await (clock.sleep_for(10s) || receiver.channel().wait_ready());
        co_return static_cast<int>(first.index());
    };
    auto done = spawn_future(runtime, race());
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_TRUE(send_sync_command(sender, action::SyncNow{}));
    auto result = done.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 1);
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Channel, ClosesWithTheLastSenderAndStillHandsOutQueuedItems) {
    auto [sender, receiver] = make_command_channel();
    {
        CommandSender copy = sender;
        send_sync_stop_command(copy);
    }
    EXPECT_FALSE(receiver.closed());
    // The copy is gone by now, so assigning an empty sender releases the last one. The channel
    // then counts as closed though a stop is still queued.
    sender = CommandSender();
    EXPECT_TRUE(receiver.closed());
    auto item = receiver.try_receive();
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(std::holds_alternative<StopCommand>(*item));
    EXPECT_FALSE(receiver.try_receive().has_value());
}

TEST(Channel, ClosedReceiverRefusesCommands) {
    auto [sender, receiver] = make_command_channel();
    receiver.close();
    EXPECT_FALSE(send_sync_command(sender, action::LocalChanges{}));
}

TEST(Channel, WaitUntilAnyFindsAStopBehindActions) {
    Runtime runtime(2);
    auto [sender, receiver] = make_command_channel();
    send_sync_command(sender, action::LocalChanges{});
    auto wait = [&]() -> boost::asio::awaitable<void> {
        co_await receiver.channel().wait_until_any(
            [](const SyncCommand& c) { return std::holds_alternative<StopCommand>(c); });
    };
    auto done = spawn_future(runtime, wait());
    // The queued action does not satisfy the predicate, so the wait goes on. The final size of 2
    // shows that waiting removes nothing.
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    send_sync_stop_command(sender);
    EXPECT_TRUE(done.get().has_value());
    EXPECT_EQ(receiver.channel().size(), 2u);
}

}  // namespace
}  // namespace nt::sync
