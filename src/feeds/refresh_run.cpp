/*
 * Runs feed refreshes and decides when they happen. A run waits its turn on a process-wide lock,
 * loads the due feeds, starts one task per host and then reads their outcomes from a channel,
 * storing them one after another on the blocking pool. Time-outs and connection failures are kept
 * until the end, when the run can tell a broken feed from a computer without a network. The
 * scheduler loop calls the same run at intervals and also sweeps the cache; other callers can
 * start a run in the background.
 */
#include "feeds/refresh_run.hpp"

#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/runtime_asio.hpp"
#include "feeds/feed_clock.hpp"
#include "feeds/post_store.hpp"
#include "records/feed_records.hpp"
#include "shell/db_state.hpp"
#include "shell/lifecycle.hpp"
#include "shell/managed_states.hpp"

namespace nt::feeds {

namespace asio = boost::asio;

namespace {

constexpr std::size_t k_fetches_at_once = 4;
// The largest size_t can't be a position in the vector of due feeds, so it is free to mark the end
// of a host's task.
constexpr std::size_t k_group_done = std::numeric_limits<std::size_t>::max();

// The line is put together first and written with one call, which keeps prefix, text and line end
// together when several threads report.
void write_error_line(std::string_view prefix, std::string_view text) {
    std::string line(prefix);
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A counting semaphore that waits without holding a thread. Waiters are served in the
// order they came; a permit given back goes straight to the first waiter.
class AsyncSemaphore {
  public:
    explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}

    // Returns with a permit taken, either from the free count or handed over by release. The check
    // and the queueing happen under one lock, so a permit given back between them can't be missed.
    asio::awaitable<void> acquire() {
        auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<Signal> signal;
        {
            std::lock_guard guard(mutex_);
            if (free_ > 0) {
                --free_;
                co_return;
            }
            // Shared by the queue and this coroutine, so the signal outlives its removal from the
            // queue.
            signal = std::make_shared<Signal>(executor, 1);
            waiters_.push_back(signal);
        }
        // Awaited after the mutex is let go, as a lock held across the suspension would block
        // release itself. as_tuple delivers an error as a value instead of throwing it.
        co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
    }

    void release() {
        std::shared_ptr<Signal> next;
        {
            std::lock_guard guard(mutex_);
            // The free count rises only when nobody waits. With one permit held by A while B and C
            // wait, a release wakes B and the count stays 0, so a newcomer can't overtake C.
            if (waiters_.empty()) {
                ++free_;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        // The signal holds one message, so this lands even before the waiter listens.
        next->try_send(boost::system::error_code{});
    }

  private:
    std::mutex mutex_;
    std::size_t free_;
    std::deque<std::shared_ptr<Signal>> waiters_;
};

// Gives its permit back however the holder ends: returning, failing or being dropped.
class Permit {
  public:
    // Takes over a permit that acquire already obtained and does not acquire one itself, so it has
    // to be built right after acquire returns.
    explicit Permit(AsyncSemaphore& owner) : owner_(&owner) {}
    // The source is left with null and its destructor does nothing, so a moved permit is given
    // back once.
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
        if (owner_)
            owner_->release();
    }

  private:
    AsyncSemaphore* owner_;
};

// The single permit makes runs take turns across the process, whoever started them.
AsyncSemaphore& refresh_run_lock() {
    static AsyncSemaphore lock(1);
    return lock;
}

std::mutex& inbox_delivery_mutex() {
    static std::mutex m;
    return m;
}
// Read and written under inbox_delivery_mutex, since registration and a run may be on different
// threads.
InboxDelivery& inbox_delivery() {
    static InboxDelivery deliver;
    return deliver;
}

// (index of the due feed, its outcome); index k_group_done says one host's task ended.
using ReportChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, FeedFetchOutcome)>;

// Tells the run that a host's task ended, on every path out of it, so that a task that
// fails never leaves the run waiting.
class GroupDone {
  public:
    explicit GroupDone(std::shared_ptr<ReportChannel> channel) : channel_(std::move(channel)) {}
    GroupDone(const GroupDone&) = delete;
    GroupDone& operator=(const GroupDone&) = delete;
    // try_send does not wait, which a destructor could not do. The run sizes the channel so that
    // this message has room.
    ~GroupDone() { channel_->try_send(boost::system::error_code{}, k_group_done, FeedFetchOutcome{}); }

  private:
    std::shared_ptr<ReportChannel> channel_;
};

FeedFetchOutcome refused_outcome() {
    FeedFetchOutcome outcome;
    FeedFailed f;
    f.failure = FeedFetchFailure::refused;
    outcome.kind = f;
    return outcome;
}

// The arguments are taken by value because the task runs on its own and must keep alive what it
// uses.
asio::awaitable<void> fetch_feeds_of_host(std::shared_ptr<const std::vector<DueFeed>> due,
                                          std::vector<std::size_t> indices, std::shared_ptr<AsyncSemaphore> limiter,
                                          std::shared_ptr<ReportChannel> channel, BlockingPool* pool,
                                          FeedFetcher fetch, std::chrono::milliseconds gap) {
    // Declared before anything that can fail or return, so each way out of the task sends the end
    // mark.
    GroupDone done(channel);
    for (std::size_t k = 0; k < indices.size(); ++k) {
        // The pause comes before the permit is asked for, so a resting host does not occupy one of
        // the fetch slots.
        if (k > 0)
            co_await sleep_for(gap);
        co_await limiter->acquire();
        // Lives for one turn of the loop: the slot is given back after the outcome is reported and
        // before the next pause.
        Permit permit(*limiter);
        const DueFeed& feed = (*due)[indices[k]];
        FeedValidators validators;
        // A feed without stored state is asked for with empty validators.
        if (feed.state) {
            validators.etag = feed.state->etag;
            validators.last_modified = feed.state->last_modified;
        }
        FeedFetchOutcome outcome;
        auto address = url::parse_url(feed.feed.url);
        // An unreadable address still produces an outcome, so the feed is counted in the progress
        // and its failure is stored.
        if (!address)
            outcome = refused_outcome();
        else
            outcome = co_await fetch(*pool, std::move(*address), std::move(validators));
        // The channel has room for all messages of the run, so a refusal means it was closed and
        // nobody reads further results.
        if (!channel->try_send(boost::system::error_code{}, indices[k], std::move(outcome)))
            co_return;
    }
}

// Holds just a boolean and two numbers, so nothing needs escaping:
// {"running":true,"done":3,"total":10}.
std::string progress_json(bool running, std::uint32_t done, std::uint32_t total) {
    return std::string("{\"running\":") + (running ? "true" : "false") + ",\"done\":" + std::to_string(done) +
           ",\"total\":" + std::to_string(total) + "}";
}

void emit_progress(const shell::AppHandle& app, bool running, std::uint32_t done, std::uint32_t total) {
    try {
        app.emit(k_feeds_refresh_event, progress_json(running, done, total));
    } catch (...) {
        // The page learns the state from the next event.
    }
}

}  // namespace

// A run copies the function when it starts, so a replacement takes effect from the next run on.
void set_inbox_delivery(InboxDelivery deliver) {
    std::lock_guard guard(inbox_delivery_mutex());
    inbox_delivery() = std::move(deliver);
}

std::string feed_host(std::string_view address) {
    const auto parsed = url::parse_url(address);
    if (!parsed)
        return {};
    return std::string(parsed->host());
}

// One success, or one failure of another kind, proves the network works and settles the answer.
// Time-outs at two hosts give true; five time-outs at one host give false, since that server may
// be down; an empty list gives false as well. The set holds views into the outcomes, which outlive
// the call.
bool fetch_failures_look_offline(std::span<const HostFailure> outcomes) {
    std::set<std::string_view> hosts;
    for (const auto& o : outcomes) {
        if (!o.failure || (*o.failure != FeedFetchFailure::timeout && *o.failure != FeedFetchFailure::connection))
            return false;
        hosts.insert(o.host);
    }
    return hosts.size() >= 2;
}

asio::awaitable<std::expected<void, CommandError>> run_feed_refresh(shell::AppHandle app, RefreshTarget target) {
    RefreshRunOptions options;
    options.fetch = [](BlockingPool&, url::Url address, FeedValidators validators) {
        return fetch_feed_body(std::move(address), std::move(validators));
    };
    co_return co_await run_feed_refresh(std::move(app), std::move(target), std::move(options));
}

asio::awaitable<std::expected<void, CommandError>> run_feed_refresh(shell::AppHandle app, RefreshTarget target,
                                                                    RefreshRunOptions options) {
    // Without both databases there is nothing to refresh, and that counts as success.
    auto library = app.states().get<shell::DbState>();
    auto cache = app.states().get<shell::FeedCache>();
    if (!library || !cache)
        co_return std::expected<void, CommandError>{};
    BlockingPool* pool = app.services().blocking_pool();
    if (pool == nullptr)
        co_return std::unexpected(internal_error("no blocking pool to refresh feeds on"));

    // Taken before the schedule is read, so a run that waited sees what the previous one stored
    // and does not fetch the same feeds again.
    co_await refresh_run_lock().acquire();
    Permit run_lock(refresh_run_lock());

    const auto clock = feed_clock_of(app);
    auto load = [library, cache, target, clock]() {
        return load_feed_schedule_inputs(*library, *cache, target, clock->now());
    };
    auto loaded = co_await run_blocking(*pool, std::move(load));
    // Two layers of failure: the job itself may not have run, or it ran and could not read the
    // schedule.
    if (!loaded)
        co_return std::unexpected(internal_error(std::move(loaded).error().message));
    if (!*loaded)
        co_return std::unexpected(std::move(*loaded).error());
    // Constant and shared: host tasks and store jobs read it without a lock, and an index means
    // the same feed throughout the run.
    auto due = std::make_shared<const std::vector<DueFeed>>(std::move(loaded->value().due));
    const std::uint32_t interval = loaded->value().interval_minutes;

    const auto total = static_cast<std::uint32_t>(due->size());
    // A scheduled run with nothing due stays silent, while a run someone asked for reports even
    // when its total is 0.
    const bool report = total > 0 || !std::holds_alternative<RefreshScheduled>(target);
    if (report)
        emit_progress(app, true, 0, total);

    InboxDelivery deliver;
    {
        std::lock_guard guard(inbox_delivery_mutex());
        // Copied under the mutex and called later without it, so a slow delivery does not hold up
        // registration.
        deliver = inbox_delivery();
    }
    InboxDeliveryHook hook;
    if (deliver)
        hook = [app, deliver](const DueFeed& feed, std::span<const std::int64_t> ids) {
            return deliver(app, feed.feed, ids);
        };

    std::map<std::string, std::vector<std::size_t>> groups;
    // Feeds 0 and 2 on one host and feed 1 on another give the groups [0, 2] and [1]. Addresses
    // that do not parse share the group with the empty name.
    for (std::size_t i = 0; i < due->size(); ++i)
        groups[feed_host((*due)[i].feed.url)].push_back(i);
    auto limiter = std::make_shared<AsyncSemaphore>(k_fetches_at_once);
    // Room for one outcome per feed, one end mark per host and one to spare. Five feeds on two
    // hosts send 7 messages into 8 places, so the senders never have to wait.
    auto channel = std::make_shared<ReportChannel>(co_await asio::this_coro::executor, due->size() + groups.size() + 1);
    for (auto& [host, indices] : groups) {
        spawn(app.runtime(),
              fetch_feeds_of_host(due, std::move(indices), limiter, channel, pool, options.fetch, options.host_gap),
              [](TaskResult<void> ended) {
                  if (!ended)
                      report_unhandled_task_error(ended.error());
              });
    }

    std::size_t groups_left = groups.size();
    std::uint32_t done = 0;
    std::vector<HostFailure> seen;
    std::vector<DeferredFetchFailure> held_back;
    // Counts ended tasks rather than outcomes, because a task that throws part-way leaves feeds
    // unreported. A host's outcomes are sent before its end mark, so they are read first.
    while (groups_left > 0) {
        auto received = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(received))
            break;
        const std::size_t index = std::get<1>(received);
        if (index == k_group_done) {
            --groups_left;
            continue;
        }
        FeedFetchOutcome outcome = std::move(std::get<2>(received));
        const DueFeed& feed = (*due)[index];
        ++done;
        const auto failure = feed_fetch_failure_of(outcome);
        HostFailure noted;
        noted.host = feed_host(feed.feed.url);
        if (failure)
            noted.failure = failure->failure;
        seen.push_back(std::move(noted));
        // One time-out can't yet be told from a lost network, so it is kept until all hosts have
        // answered.
        if (failure &&
            (failure->failure == FeedFetchFailure::timeout || failure->failure == FeedFetchFailure::connection)) {
            DeferredFetchFailure later;
            later.feed = feed;
            later.failure = failure->failure;
            later.status = failure->status;
            held_back.push_back(std::move(later));
        } else {
            // Captures the shared vector and the index, which keep the feed alive inside the job.
            // The outcome is moved, so it must not be read after this.
            auto store = [cache, hook, due, index, outcome = std::move(outcome), interval, clock]() {
                return store_feed_fetch_result(*cache, hook, (*due)[index], outcome, interval, clock->now());
            };
            auto stored = co_await run_blocking(*pool, std::move(store));
            // A feed that can't be stored is logged and the run goes on with the others.
            if (stored && !*stored)
                write_error_line("Storing a feed's fetch failed: ", stored->error().message);
        }
        // The last feed's event already says the run has stopped. The event after the loop covers
        // runs with no feeds and tasks that ended early.
        if (report)
            emit_progress(app, done < total, done, total);
    }

    // Needs the outcomes of the whole run, so it comes after the loop and before the held-back
    // failures are written.
    const bool offline = fetch_failures_look_offline(seen);
    auto record = [cache, held_back = std::move(held_back), offline, interval, clock]() {
        return record_deferred_fetch_failures(*cache, held_back, offline, interval, clock->now());
    };
    auto recorded = co_await run_blocking(*pool, std::move(record));
    if (recorded && !*recorded)
        write_error_line("Storing the feeds' fetch state failed: ", recorded->error().message);

    if (report) {
        emit_progress(app, false, total, total);
        // Read after the last write, so the page gets the feeds with the state this run left.
        auto list = [library, cache, clock]() {
            return list_feeds_with_state(library->connection, cache.get(), *clock);
        };
        auto feeds = co_await run_blocking(*pool, std::move(list));
        if (feeds && *feeds) {
            try {
                // The event of feed_events.hpp, which the command frame's header brings in.
                app.emit("feeds-changed", records::serialize_feeds_changed(**feeds));
            } catch (...) {
                // The page's list stays as it was until the next change.
            }
        }
    }
    // Failures of single feeds are kept in their stored state and do not make the run fail.
    co_return std::expected<void, CommandError>{};
}

void spawn_feed_refresh_task(const shell::AppHandle& app, std::optional<std::string> feed_uid) {
    RefreshTarget target = RefreshScheduled{};
    if (feed_uid) {
        RefreshOneFeed one;
        one.uid = std::move(*feed_uid);
        target = std::move(one);
    }
    spawn(app.runtime(), run_feed_refresh(app, std::move(target)),
          [](TaskResult<std::expected<void, CommandError>> ended) {
              if (!ended)
                  write_error_line("Fetching new feeds failed: ", ended.error().message);
              else if (!*ended)
                  write_error_line("Fetching new feeds failed: ", ended->error().message);
          });
}

std::expected<void, CommandError> sweep_feed_cache(const shell::AppHandle& app) {
    auto library = app.states().get<shell::DbState>();
    auto cache = app.states().get<shell::FeedCache>();
    if (!library || !cache)
        return {};
    // The names are copied out and the library lock is dropped before the cache lock is taken, so
    // the two are not held together. If they can't be listed, the function leaves before sweeping,
    // not with an empty list.
    std::vector<std::string> followed;
    {
        auto guard = library->connection.lock();
        if (!guard)
            return std::unexpected(internal_error("the library lock"));
        auto uids = list_followed_feed_uids(**guard);
        if (!uids)
            return std::unexpected(database_error_to_command_error(std::move(uids).error()));
        followed = std::move(*uids);
    }
    auto guard = cache->connection.lock();
    if (!guard)
        return std::unexpected(internal_error("the feed cache lock"));
    auto swept = sweep_feed_posts(**guard, followed, feed_clock_of(app)->now_text());
    if (!swept)
        return std::unexpected(database_error_to_command_error(std::move(swept).error()));
    return {};
}

// Each pass waits for the application to be running, checks for a long gap, refreshes if it is
// time, sweeps if it is time and then sleeps. It has no end of its own.
asio::awaitable<void> feed_scheduler_loop(shell::AppHandle app, FeedSchedulerTimes times) {
    co_await sleep_for(times.start_delay);
    const auto clock = feed_clock_of(app);
    const auto boot_time = [clock] { return clock->running(); };
    const shell::WatchReceiver running = shell::subscribe_lifecycle_running(app);
    // Empty means no run yet, or one forced by waking up; either way the next check runs at once.
    std::optional<std::chrono::nanoseconds> last_run;
    auto last_tick = boot_time();
    // Starts at the present, so the first sweep comes a full sweep_gap later and not at start-up.
    auto last_sweep = boot_time();
    for (;;) {
        if (!running.value() && !running.closed()) {
            if (BlockingPool* pool = app.services().blocking_pool()) {
                // This wait blocks its thread, so it is moved to the pool. A closed receiver is
                // not waited on.
                auto wait = [running]() { shell::block_until_lifecycle_running(running); };
                co_await run_blocking(*pool, std::move(wait));
            }
        }
        // Measured from the end of the previous pass, so a long refresh does not count as sleep.
        // With the defaults a pass sleeps 30 seconds and a gap above 900 is taken as a wake-up.
        if (boot_time() - last_tick > times.woke_after) {
            // The computer slept or the process was held: give the network a moment, then
            // run at once.
            co_await sleep_for(times.wake_pause);
            last_run.reset();
        }
        if (!last_run || boot_time() - *last_run >= times.run_gap) {
            auto ran = co_await run_feed_refresh(app, RefreshScheduled{});
            if (!ran)
                write_error_line("Checking feeds failed: ", ran.error().message);
            // Set after a failed run too, so an error waits for the full gap instead of repeating
            // at each pass.
            last_run = boot_time();
        }
        if (boot_time() - last_sweep >= times.sweep_gap) {
            if (BlockingPool* pool = app.services().blocking_pool()) {
                auto sweep = [app]() { return sweep_feed_cache(app); };
                auto swept = co_await run_blocking(*pool, std::move(sweep));
                // A sweep that returned an error leaves last_sweep alone and is tried again on the
                // next pass.
                if (swept && !*swept)
                    write_error_line("Sweeping the feed cache failed: ", swept->error().message);
                else
                    last_sweep = boot_time();
            }
        }
        last_tick = boot_time();
        co_await sleep_for(times.pass);
    }
}

void start_feed_scheduler(const shell::AppHandle& app, FeedSchedulerTimes times) {
    spawn(app.runtime(), feed_scheduler_loop(app, std::move(times)), [](TaskResult<void> ended) {
        if (!ended)
            report_unhandled_task_error(ended.error());
    });
}

}  // namespace nt::feeds
