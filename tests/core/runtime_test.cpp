#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime_asio.hpp"

namespace nt {
namespace {

namespace asio = boost::asio;

class RuntimeTest : public ::testing::Test {
  protected:
    // The pool is declared last so that it finishes before the runtime goes away.
    Runtime runtime{2};
    BlockingPool pool{2};
};

TEST_F(RuntimeTest, DefaultThreadCounts) {
    EXPECT_GE(Runtime::default_thread_count(), 2u);
    EXPECT_LE(Runtime::default_thread_count(), 4u);
    EXPECT_GE(BlockingPool::default_thread_count(), 2u);
    EXPECT_EQ(runtime.thread_count(), 2u);
    EXPECT_EQ(pool.thread_count(), 2u);
}

TEST_F(RuntimeTest, BlockingWorkRunsOnThePoolAndResumesOnTheRuntime) {
    struct Seen {
        bool started_on_runtime = false;
        bool work_on_runtime = true;
        bool resumed_on_runtime = false;
        std::thread::id work_thread;
        std::thread::id task_thread;
        int value = 0;
    };
    auto task = [this]() -> asio::awaitable<Seen> {
        Seen seen;
        seen.started_on_runtime = runtime.running_in_this_thread();
        seen.task_thread = std::this_thread::get_id();
        auto result = co_await run_blocking(pool, [&seen, this] {
            seen.work_on_runtime = runtime.running_in_this_thread();
            seen.work_thread = std::this_thread::get_id();
            return 41 + 1;
        });
        seen.resumed_on_runtime = runtime.running_in_this_thread();
        seen.value = result.value_or(-1);
        co_return seen;
    };
    auto result = spawn_future(runtime, task()).get();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->started_on_runtime);
    EXPECT_FALSE(result->work_on_runtime);
    EXPECT_TRUE(result->resumed_on_runtime);
    EXPECT_NE(result->work_thread, result->task_thread);
    EXPECT_EQ(result->value, 42);
}

TEST_F(RuntimeTest, ExceptionsBecomeErrorValuesAtTheTaskBoundary) {
    auto task = [this]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto failed = co_await run_blocking(
            pool, []() -> int { throw std::runtime_error("disk went away"); });
        seen.push_back(failed ? "value" : failed.error().message);
        auto odd = co_await run_blocking(pool, [] { throw 7; });
        seen.push_back(odd ? "value" : odd.error().message);
        auto fine = co_await run_blocking(pool, [] {});
        seen.push_back(fine ? "done" : fine.error().message);
        co_return seen;
    };
    auto result = spawn_future(runtime, task()).get();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 3u);
    EXPECT_EQ((*result)[0], "disk went away");
    EXPECT_EQ((*result)[1], "a task failed with an unknown exception");
    EXPECT_EQ((*result)[2], "done");

    auto throwing = []() -> asio::awaitable<int> {
        co_await sleep_for(std::chrono::milliseconds(1));
        throw std::logic_error("task body failed");
    };
    auto failed = spawn_future(runtime, throwing()).get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "task body failed");

    // A handler that throws does not take a runtime thread down with it.
    runtime.post([] { throw std::runtime_error("posted work failed"); });
    pool.post([] { throw std::runtime_error("pooled work failed"); });
    std::promise<bool> still_running;
    runtime.post([&] { still_running.set_value(true); });
    EXPECT_TRUE(still_running.get_future().get());
}

TEST_F(RuntimeTest, ManyTasksWaitOnTimersAndThePoolAtOnce) {
    constexpr int k_tasks = 50;
    std::atomic<int> in_pool{0};
    std::atomic<int> most_in_pool{0};
    auto task = [&](int i) -> asio::awaitable<int> {
        co_await sleep_for(std::chrono::milliseconds(i % 5));
        auto r = co_await run_blocking(pool, [&, i] {
            const int now = ++in_pool;
            int seen = most_in_pool.load();
            while (now > seen && !most_in_pool.compare_exchange_weak(seen, now)) {
            }
            --in_pool;
            return i * 2;
        });
        co_return r.value_or(-1);
    };
    std::vector<std::future<TaskResult<int>>> futures;
    for (int i = 0; i < k_tasks; ++i)
        futures.push_back(spawn_future(runtime, task(i)));
    int sum = 0;
    for (auto& f : futures)
        sum += f.get().value_or(-1000);
    EXPECT_EQ(sum, k_tasks * (k_tasks - 1));
    EXPECT_LE(most_in_pool.load(), 2) << "never more work at once than pool threads";
}

TEST_F(RuntimeTest, SpawnDeliversTheResultToItsCallback) {
    std::promise<TaskResult<void>> done;
    spawn(
        runtime, []() -> asio::awaitable<void> { co_return; }(),
        [&](TaskResult<void> r) { done.set_value(std::move(r)); });
    EXPECT_TRUE(done.get_future().get());
}

TEST(RuntimeShutdown, UnfinishedTasksAreDroppedWhenTheRuntimeStops) {
    std::future<TaskResult<int>> pending;
    {
        Runtime runtime(1);
        auto forever = []() -> asio::awaitable<int> {
            co_await sleep_for(std::chrono::hours(1));
            co_return 1;
        };
        pending = spawn_future(runtime, forever());
        runtime.stop();
    }
    EXPECT_THROW(pending.get(), std::future_error);
}

}  // namespace
}  // namespace nt
