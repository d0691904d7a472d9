/*
 * Provides a real clock over steady timers and a manual one that parks each sleeping task in a
 * multimap ordered by deadline. An advance, a cancellation or the destructor takes a sleeper out
 * and posts its completion to the task's own executor. One mutex guards the manual clock's time,
 * map and counter, and it is let go before a completion is called. Threads blocked in the wait
 * functions are woken through changed_ when a sleep is parked, a sleeper is cancelled or an
 * advance ends.
 */
#include "sync/net_clock.hpp"

#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sync/session_types.hpp"

namespace nt::sync {

namespace asio = boost::asio;

NetClock::time_point SystemNetClock::now() const { return std::chrono::steady_clock::now(); }

std::uint64_t SystemNetClock::wall_millis() const { return now_unix_millis(); }

asio::awaitable<void> SystemNetClock::sleep_until(time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

// One waiting task. Whoever takes it out of the map (an advance, a cancellation or the
// clock's end) completes it, exactly once; the cancellation handler may outlive that and
// then finds it gone.
struct ManualNetClock::Sleeper {
    std::move_only_function<void(boost::system::error_code)> complete;
    // Valid only while waiting is true; erasing other multimap entries does not disturb it.
    std::multimap<time_point, std::shared_ptr<Sleeper>>::iterator where;
    bool waiting = true;
};

// now_ is declared ahead of mono_start_, so it is already set when mono_start_ copies it.
ManualNetClock::ManualNetClock(std::uint64_t start_wall_millis)
    : now_(time_point{} + std::chrono::hours(1000)), wall_start_(start_wall_millis),
      mono_start_(now_) {}

ManualNetClock::~ManualNetClock() {
    std::unique_lock hold(mutex_);
    wake_until(hold, std::nullopt, asio::error::operation_aborted);
}

// Completes, earliest first, every sleeper due by `until` (all when it is empty); the lock is
// let go while each completes.
void ManualNetClock::wake_until(std::unique_lock<std::mutex>& hold, std::optional<time_point> until,
                                boost::system::error_code ec) {
    while (!sleepers_.empty() && (!until || sleepers_.begin()->first <= *until)) {
        // Looked up afresh on each turn, since other threads may add or remove sleepers while the
        // lock is open.
        auto it = sleepers_.begin();
        auto sleeper = it->second;
        sleepers_.erase(it);
        // Cleared before the lock opens, so that a cancellation arriving during the completion
        // returns early instead of erasing a stale iterator.
        sleeper->waiting = false;
        auto complete = std::move(sleeper->complete);
        hold.unlock();
        complete(ec);
        hold.lock();
    }
}

NetClock::time_point ManualNetClock::now() const {
    std::lock_guard hold(mutex_);
    return now_;
}

std::uint64_t ManualNetClock::wall_millis() const {
    std::lock_guard hold(mutex_);
    // Counted from the start and not per advance, so fractions add up: two steps of 0.6 ms move
    // the wall time by 1 ms.
    auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now_ - mono_start_);
    return wall_start_ + static_cast<std::uint64_t>(passed.count());
}

asio::awaitable<void> ManualNetClock::sleep_until(time_point deadline) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this, deadline](auto handler) {
            // The executor and the slot must be read before the handler is moved into complete.
            auto executor = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto sleeper = std::make_shared<Sleeper>();
            sleeper->complete = [handler = std::move(handler),
                                 executor](boost::system::error_code ec) mutable {
                // Posting keeps the coroutine off the advancing or cancelling thread's stack, and
                // never resumes it inside this initiation.
                asio::post(executor, [handler = std::move(handler), ec]() mutable {
                    std::move(handler)(ec);
                });
            };
            std::unique_lock hold(mutex_);
            ++sleeps_started_;
            // A deadline equal to now counts as reached. Such a sleep raises sleeps_started_ but
            // never enters the map.
            if (deadline <= now_) {
                sleeper->waiting = false;
                auto complete = std::move(sleeper->complete);
                hold.unlock();
                complete({});
                return;
            }
            // The lock is held from here until the cancellation handler is in place, so no advance
            // can take the sleeper half set up.
            sleeper->where = sleepers_.emplace(deadline, sleeper);
            if (slot.is_connected()) {
                slot.assign([this, sleeper](asio::cancellation_type) {
                    std::unique_lock inner(mutex_);
                    // An advance or the destructor got here first; where no longer points to an
                    // entry.
                    if (!sleeper->waiting)
                        return;
                    sleepers_.erase(sleeper->where);
                    sleeper->waiting = false;
                    auto complete = std::move(sleeper->complete);
                    changed_.notify_all();
                    inner.unlock();
                    complete(asio::error::operation_aborted);
                });
            }
            changed_.notify_all();
        },
        asio::use_awaitable);
}

void ManualNetClock::advance(duration step) {
    std::unique_lock hold(mutex_);
    now_ += step;
    // The bound is a copy of this call's new time. A resumed task that sleeps again to a later
    // deadline stays parked.
    wake_until(hold, now_, {});
    changed_.notify_all();
}

std::size_t ManualNetClock::sleepers() const {
    std::lock_guard hold(mutex_);
    return sleepers_.size();
}

std::optional<NetClock::time_point> ManualNetClock::next_deadline() const {
    std::lock_guard hold(mutex_);
    if (sleepers_.empty())
        return std::nullopt;
    return sleepers_.begin()->first;
}

bool ManualNetClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock hold(mutex_);
    // The condition is tested before blocking, so a count already reached returns at once.
    return changed_.wait_for(hold, limit, [&] { return sleepers_.size() >= count; });
}

bool ManualNetClock::wait_for_sleeper_at(time_point deadline,
                                         std::chrono::milliseconds limit) const {
    std::unique_lock hold(mutex_);
    // The match is exact: a sleeper one nanosecond off does not count.
    return changed_.wait_for(hold, limit, [&] { return sleepers_.contains(deadline); });
}

std::uint64_t ManualNetClock::sleeps_started() const {
    std::lock_guard hold(mutex_);
    return sleeps_started_;
}

bool ManualNetClock::wait_for_sleep_after(std::uint64_t started,
                                          std::chrono::milliseconds limit) const {
    std::unique_lock hold(mutex_);
    // The caller reads sleeps_started() before it triggers the task. With 3 read then, the task's
    // next sleep makes 4, and it is noticed even if it began before this call. The second test
    // rules out a sleep that ended at once and left nobody parked.
    return changed_.wait_for(hold, limit,
                             [&] { return sleeps_started_ > started && !sleepers_.empty(); });
}

}  // namespace nt::sync
