/*
 * Exercises the runtime, which drives coroutines on its own threads, together with the blocking
 * pool, which takes work that would hold those threads up. A task starts on the runtime, hands a
 * job to the pool through run_blocking, and resumes on the runtime with a result that carries
 * either the value or the text of an exception. Tests use futures, promises and a gate to hold
 * threads at known points, then look at thread ids and atomic counters. Shutdown order matters
 * throughout: the pool is destroyed before the runtime, and state that jobs refer to is declared
 * outside both.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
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
    // The three flags start out as the opposite of what the test expects, so one that is never
    // written fails its check.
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
        // The job writes through a reference into the coroutine frame, which stays suspended, and
        // so alive, until the job has finished.
        auto result = co_await run_blocking(pool, [&seen, this] {
            seen.work_on_runtime = runtime.running_in_this_thread();
            seen.work_thread = std::this_thread::get_id();
            return 41 + 1;
        });
        seen.resumed_on_runtime = runtime.running_in_this_thread();
        // A failed job would show up as -1 instead of 42.
        seen.value = result.value_or(-1);
        co_return seen;
    };
    // get() blocks until the coroutine is done, which also keeps the lambda alive: its captured
    // this is read from the lambda object, not from the coroutine frame.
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
        // An int is not a std::exception and has no what(), so a fixed text is expected in its
        // place.
        auto odd = co_await run_blocking(pool, [] { throw 7; });
        seen.push_back(odd ? "value" : odd.error().message);
        // A job without a return value still answers a result, which is true when nothing was
        // thrown.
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
        // The wait puts the throw after a resumption, not in the first stretch of the body.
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
    // This promise is set by a handler posted after the throwing one, so the runtime must still be
    // taking work.
    runtime.post([&] { still_running.set_value(true); });
    EXPECT_TRUE(still_running.get_future().get());
}

TEST_F(RuntimeTest, ManyTasksWaitOnTimersAndThePoolAtOnce) {
    constexpr int k_tasks = 50;
    std::atomic<int> in_pool{0};
    std::atomic<int> most_in_pool{0};
    auto task = [&](int i) -> asio::awaitable<int> {
        // Delays of 0 to 4 ms spread the moments at which tasks ask for the pool.
        co_await sleep_for(std::chrono::milliseconds(i % 5));
        auto r = co_await run_blocking(pool, [&, i] {
            const int now = ++in_pool;
            int seen = most_in_pool.load();
            // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the
            // loop ends either when this thread has stored its count or when another has stored
            // one at least as high.
            while (now > seen && !most_in_pool.compare_exchange_weak(seen, now)) {
            }
            --in_pool;
            return i * 2;
        });
        co_return r.value_or(-1);
    };
    // The tasks refer to the counters and to the lambda above, so all the futures are waited for
    // before those go out of scope.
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
    // The lambda is a temporary that is gone after this statement. It captures nothing, so the
    // coroutine has no need of it later.
    spawn(
        runtime, []() -> asio::awaitable<void> { co_return; }(),
        [&](TaskResult<void> r) { done.set_value(std::move(r)); });
    EXPECT_TRUE(done.get_future().get());
}

TEST(RuntimeShutdown, UnfinishedTasksAreDroppedWhenTheRuntimeStops) {
    // Declared outside the block so that the future outlives the runtime and can be asked
    // afterwards.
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
    // The promise was destroyed with the dropped task without getting a value, which the future
    // reports as a broken promise.
    EXPECT_THROW(pending.get(), std::future_error);
}

// ---- the blocking pool on its own ----

// Blocks the threads that call wait() until open() is called.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers a thread that arrives after open(), which would otherwise wait for
        // a notification already sent, and it also absorbs spurious wakeups.
        opened_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        // Sent after the lock is released, so that woken threads need not wait for it again. There
        // is no way to close the gate, so later callers pass straight through.
        opened_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

TEST(BlockingPool, SequentialWorkStaysOnTheThreadThatRanTheLastJob) {
    BlockingPool pool(4);
    // Every thread runs a job first, so that all four have been idle and the choice is real;
    // the last one let go is the one sequential work should keep using.
    Gate gate;
    std::mutex seen_mutex;
    std::set<std::thread::id> warm;
    std::atomic<int> started{0};
    std::vector<std::future<void>> held;
    for (int i = 0; i < 4; ++i) {
        // Shared ownership keeps the promise alive past this loop pass and leaves the job
        // copyable.
        auto done = std::make_shared<std::promise<void>>();
        held.push_back(done->get_future());
        pool.post([&, done] {
            {
                std::lock_guard lock(seen_mutex);
                warm.insert(std::this_thread::get_id());
            }
            // Counted after the id is stored, so once the count reads 4 the set is complete and
            // can be read without the mutex.
            ++started;
            gate.wait();
            done->set_value();
        });
    }
    while (started.load() < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(warm.size(), 4u) << "four jobs held at once run on four threads";
    gate.open();
    for (auto& f : held)
        f.get();
    // A promise is fulfilled shortly before its thread goes idle; the pause lets all four get
    // there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    auto run_one = [&pool] {
        std::promise<std::thread::id> ran;
        auto future = ran.get_future();
        pool.post([&ran] { ran.set_value(std::this_thread::get_id()); });
        const auto id = future.get();
        // Long enough for the thread to be back among the idle ones before the next post.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return id;
    };
    const std::thread::id first = run_one();
    EXPECT_TRUE(warm.contains(first));
    // Handing jobs to the four idle threads in turn would already give a different id on the first
    // pass.
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(run_one(), first) << "job " << i << " went to a colder thread";
}

TEST(BlockingPool, NeverRunsMoreAtOnceThanItsThreadsAndLosesNoWork) {
    constexpr int k_posters = 4;
    constexpr int k_jobs_each = 500;
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    std::atomic<int> done{0};
    std::mutex seen_mutex;
    std::set<std::thread::id> threads;
    {
        BlockingPool pool(3);
        // Posted work takes copies of this lambda, because it is declared after the pool and
        // destroyed before it. The counters it refers to live outside the block and outlast the
        // pool threads.
        auto job = [&](bool slow) {
            const int now = ++running;
            int seen = most_running.load();
            while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
            }
            {
                std::lock_guard lock(seen_mutex);
                threads.insert(std::this_thread::get_id());
            }
            if (slow)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            --running;
            ++done;
        };
        // Posts from several threads at once, and from inside pool jobs, while every thread
        // is busy: each must still be picked up.
        std::vector<std::thread> posters;
        for (int p = 0; p < k_posters; ++p) {
            posters.emplace_back([&, p] {
                for (int i = 0; i < k_jobs_each; ++i) {
                    // Each poster has 50 such jobs, at i = 0, 10 up to 490, and each of them adds
                    // one follow-up. That makes 4 * (500 + 50) = 2200 jobs in all. Of the plain
                    // ones, those at i = 1, 51, 101 and so on are slow.
                    if (i % 10 == 0)
                        pool.post([&pool, job, p] {
                            job(p == 0);
                            // Posted from a pool thread, possibly while the destructor is already
                            // waiting, and still counted in the total.
                            pool.post([job] { job(false); });
                        });
                    else
                        pool.post([job, i] { job(i % 50 == 1); });
                }
            });
        }
        // Joined before the pool goes out of scope, so no outside thread can post to a pool being
        // destroyed.
        for (auto& t : posters)
            t.join();
    }
    // The pool's destructor finished everything queued before joining.
    EXPECT_EQ(done.load(), k_posters * (k_jobs_each + k_jobs_each / 10));
    EXPECT_LE(most_running.load(), 3);
    EXPECT_LE(threads.size(), 3u);
}

TEST(BlockingPool, QueuedWorkRunsAtShutDownButItsResultsAreNotDelivered) {
    std::atomic<int> ran{0};
    std::atomic<int> posted{0};
    std::vector<std::future<TaskResult<int>>> results;
    // Outlives the pool, since job 0 waits on it during shutdown.
    Gate gate;
    {
        Runtime runtime(1);
        // With a single thread, job 0 waiting at the gate keeps the other two in the queue.
        BlockingPool pool(1);
        auto task = [&](int i) -> asio::awaitable<int> {
            ++posted;
            auto r = co_await run_blocking(pool, [&, i] {
                if (i == 0)
                    gate.wait();
                ++ran;
                return i;
            });
            co_return r.value_or(-1);
        };
        for (int i = 0; i < 3; ++i)
            results.push_back(spawn_future(runtime, task(i)));
        while (posted.load() < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The posts follow the counts within the same runtime step.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Stopping comes before the gate opens; the other way round, a finished job could still
        // resume its task and deliver a value.
        runtime.stop_and_join();
        EXPECT_EQ(ran.load(), 0);
        gate.open();
        // The pool goes first (declared last): it runs the two queued jobs, whose results
        // then wait in the stopped runtime and go with it.
    }
    EXPECT_EQ(ran.load(), 3);
    for (auto& r : results)
        EXPECT_THROW(r.get(), std::future_error);
}

}  // namespace
}  // namespace nt
