#pragma once

// The one clock of a sync client's relay connection: the connection, its reconnect task, the
// send pacer and every session step read time and wait through it, so that tests can run a
// connection on a clock that moves only when they move it. Nothing in the relay code reads
// std::chrono clocks or starts timers of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

namespace nt::sync {

class NetClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::nanoseconds;

    virtual ~NetClock() = default;
    // Monotonic time, for deadlines and intervals.
    virtual time_point now() const = 0;
    // Milliseconds since 1970-01-01 UTC, 0 before that: the session's step time.
    virtual std::uint64_t wall_millis() const = 0;
    // Resumes once now() has reached the deadline (at once when it has already). The wait
    // honours the awaiting coroutine's cancellation (an `||` that another branch won): it
    // then ends early by throwing boost::system::system_error with operation_aborted.
    virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

    boost::asio::awaitable<void> sleep_for(duration wait) { return sleep_until(now() + wait); }
};

// steady_clock, system_clock and Asio's steady timers.
class SystemNetClock final : public NetClock {
  public:
    time_point now() const override;
    std::uint64_t wall_millis() const override;
    boost::asio::awaitable<void> sleep_until(time_point deadline) override;
};

// The clock of tests: time stands still until the test advances it, and a sleeper resumes
// only when an advance reaches its deadline, so no test waits for real time to pass. The
// test thread advances it while the connection runs on runtime threads.
class ManualNetClock final : public NetClock {
  public:
    // Starts at an arbitrary monotonic instant and at the given wall time.
    explicit ManualNetClock(std::uint64_t start_wall_millis = 1'700'000'000'000);
    ~ManualNetClock() override;

    time_point now() const override;
    std::uint64_t wall_millis() const override;
    boost::asio::awaitable<void> sleep_until(time_point deadline) override;

    // Moves both clocks forward and resumes, in deadline order, every sleeper whose deadline
    // is reached. Sleepers that a resumed task starts are resumed by later advances only.
    void advance(duration step);
    // How many tasks sleep now, and the earliest deadline among them.
    std::size_t sleepers() const;
    std::optional<time_point> next_deadline() const;
    // Blocks the calling (test) thread until at least `count` tasks sleep on this clock, or
    // until `limit` of real time passed (false then): the way a test learns that a task has
    // reached its next wait.
    bool wait_for_sleepers(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Blocks until some task sleeps until exactly this deadline (false after `limit`).
    bool wait_for_sleeper_at(time_point deadline,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // How many sleeps were ever started; with wait_for_sleep_after, a test learns that a task
    // woken by something other than the clock has handled it and waits again.
    std::uint64_t sleeps_started() const;
    bool wait_for_sleep_after(std::uint64_t started,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  private:
    struct Sleeper;
    void wake_until(std::unique_lock<std::mutex>& hold, std::optional<time_point> until,
                    boost::system::error_code ec);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    time_point now_;
    std::uint64_t wall_start_;
    std::uint64_t sleeps_started_ = 0;
    time_point mono_start_;
    std::multimap<time_point, std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace nt::sync
