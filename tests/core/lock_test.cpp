/*
 * Checks a mutex that owns the value it guards and refuses to be locked again once an exception
 * has escaped past a held guard. lock() gives a result that is either a guard or an error, so one
 * star reaches the guard and a second the value. The tests cover plain use, poisoning, exceptions
 * that must not poison, and use from several threads.
 */
#include "core/lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace nt {
namespace {

// The exception leaves while the guard is alive, so unwinding destroys the guard and poisons the
// mutex. ASSERT_TRUE returns from the function on failure, which requires a void return type.
void fail_while_holding(PoisonableMutex<std::vector<int>>& mutex) {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    (*guard)->push_back(1);
    throw std::runtime_error("failed halfway");
}

TEST(PoisonableMutex, GuardsItsValue) {
    PoisonableMutex<std::string> mutex(std::string("a"));
    {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        **guard += "b";
        // Both guards end with this block, yet the lock must be released once, by the new holder.
        // The lock() after the block depends on that.
        auto moved = std::move(*guard);  // the lock goes with the moved guard
        moved->append("c");
    }
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(**guard, "abc");
    EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonableMutex, AnExceptionLeavingTheGuardPoisonsIt) {
    PoisonableMutex<std::vector<int>> mutex;
    EXPECT_THROW(fail_while_holding(mutex), std::runtime_error);
    EXPECT_TRUE(mutex.is_poisoned());
    // The second attempt shows that a refused lock neither clears the poison nor keeps the mutex
    // held.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto again = mutex.lock();
        ASSERT_FALSE(again) << "stays poisoned";
        EXPECT_EQ(again.error().message(), "poisoned lock: another task failed inside");
    }
    // The poisoned lock was released, so another thread is not kept waiting.
    std::thread other([&] { EXPECT_FALSE(mutex.lock()); });
    other.join();
    EXPECT_EQ(poisoned_lock_error().message, PoisonedLock{}.message());
    EXPECT_EQ(poisoned_lock_error().code, ErrorCode::internal);
}

TEST(PoisonableMutex, ExceptionsThatDoNotLeaveTheGuardLeaveItSound) {
    PoisonableMutex<int> mutex(0);
    {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        try {
            throw std::runtime_error("handled inside");
        } catch (const std::exception&) {
            **guard = 1;
        }
    }
    EXPECT_FALSE(mutex.is_poisoned());

    // A guard taken and released during unwinding, by a destructor that runs while an
    // unrelated exception propagates, did not fail while it held the lock.
    struct LocksOnUnwind {
        PoisonableMutex<int>& mutex;
        // An exception is already in flight when this guard is taken, so being in the middle of
        // unwinding cannot by itself count as a failure.
        ~LocksOnUnwind() {
            auto guard = mutex.lock();
            if (guard)
                **guard = 2;
        }
    };
    try {
        LocksOnUnwind unwinding{mutex};
        throw std::runtime_error("unrelated");
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(mutex.is_poisoned());
    // Reading 2 proves that the destructor did get the lock during unwinding.
    EXPECT_EQ(**mutex.lock(), 2);
}

TEST(PoisonableMutex, SerializesThreads) {
    constexpr int k_threads = 8;
    constexpr int k_rounds = 20000;
    // Plain fields, not atomics, so only the mutex keeps the updates apart.
    struct Counter {
        long long value = 0;
        long long check = 0;  // changed in two steps; a race shows as a mismatch
    };
    PoisonableMutex<Counter> mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < k_rounds; ++i) {
                auto guard = mutex.lock();
                ASSERT_TRUE(guard);
                ++(*guard)->value;
                (*guard)->check = (*guard)->value;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    // 8 threads times 20000 rounds make 160000; a lost update would leave less.
    EXPECT_EQ((*guard)->value, static_cast<long long>(k_threads) * k_rounds);
    EXPECT_EQ((*guard)->check, (*guard)->value);
}

TEST(PoisonableMutex, AFailingThreadPoisonsItForTheOthers) {
    PoisonableMutex<int> mutex(0);
    // The exception is caught inside the thread, since one leaving a thread's function ends the
    // program. The guard lives in the try block and is destroyed before the handler runs.
    std::thread failing([&] {
        try {
            auto guard = mutex.lock();
            if (!guard)
                return;
            **guard = 1;
            throw std::runtime_error("task failed");
        } catch (const std::exception&) {
        }
    });
    // Joining first makes sure the poisoning has happened before the other thread tries the lock.
    failing.join();
    std::thread later([&] {
        auto guard = mutex.lock();
        EXPECT_FALSE(guard);
    });
    later.join();
}

}  // namespace
}  // namespace nt
