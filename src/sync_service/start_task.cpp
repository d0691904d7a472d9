#include "sync_service/start_task.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "account/session.hpp"
#include "core/runtime_asio.hpp"
#include "shell/db_state.hpp"
#include "shell/lifecycle.hpp"
#include "sync_service/client.hpp"
#include "sync_service/commands.hpp"
#include "sync_service/identity.hpp"
#include "sync_service/library_env.hpp"
#include "sync_service/state.hpp"
#include "sync_service/status.hpp"

namespace nt::sync_service {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How often a wait looks at the lifecycle, which tells nobody when it changes.
constexpr auto k_lifecycle_look = 1s;

bool lifecycle_running(const shell::WatchReceiver& running) { return running.value(); }

// The current wait of the start task, which a wake-up cuts short. The timer is only touched
// on the task's strand.
struct RoundWaiter {
    explicit RoundWaiter(asio::any_io_executor executor) : strand(executor), timer(executor) {}
    asio::any_io_executor strand;
    asio::steady_timer timer;
};

std::minstd_rand& round_random() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return generator;
}

// Ends with the first of: the round's time is up, a wake-up, the lifecycle saying not
// running. When several are there at one look, a random one of them ends it, so none of
// them is always the one left waiting.
asio::awaitable<void> wait_between_rounds(SyncState& state, RoundWaiter& waiter,
                                          const shell::WatchReceiver& running,
                                          std::chrono::steady_clock::duration duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        std::array<int, 3> order{0, 1, 2};
        std::ranges::shuffle(order, round_random());
        for (int which : order) {
            switch (which) {
                case 0:
                    if (std::chrono::steady_clock::now() >= deadline)
                        co_return;
                    break;
                case 1:
                    if (state.wake.take())
                        co_return;
                    break;
                default:
                    if (!running.closed() && !lifecycle_running(running))
                        co_return;
                    break;
            }
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        waiter.timer.expires_after(running.closed() ? left : std::min<std::chrono::steady_clock::duration>(left, k_lifecycle_look));
        co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Takes the running client out of the slot and logs why it stopped; the handle goes with
// the returned slot, which stops the client.
std::optional<ClientSlot> take_client_locked(SyncState& state, std::string_view why) {
    auto taken = std::exchange(state.client, std::nullopt);
    if (taken)
        log_sync_line(state, "client " + std::to_string(taken->number) + " stopped: " + std::string(why));
    return taken;
}

void clear_facts_unless_stopped(SyncState& state) {
    std::lock_guard hold(state.live_mutex);
    if (!state.live.stop_reason)
        clear_session_facts(state.live);
}

// Takes out a client that may not run any more, with its line.
void stop_running_client(SyncState& state, std::string_view why) {
    std::optional<ClientSlot> taken;
    {
        std::lock_guard hold(state.client_mutex);
        taken = take_client_locked(state, why);
    }
    if (taken)
        clear_facts_unless_stopped(state);
}

struct Round {
    shell::AppHandle app;
    SyncState& state;

    asio::awaitable<std::chrono::seconds> run() {
        const bool enabled = state.sync_enabled();
        const std::string relay(state.relay_address());

        std::optional<PreparedLibrary> library;
        std::shared_ptr<shell::DbState> db;
        if (enabled && !relay.empty()) {
            db = app.states().get<shell::DbState>();
            if (db) {
                if (BlockingPool* pool = app.services().blocking_pool()) {
                    auto job = [db, held = sync_state_of(app)] { return prepare_library_job(db, *held); };
                    auto prepared = co_await run_blocking(*pool, std::move(job));
                    if (prepared)
                        library = std::move(*prepared);
                }
            }
        }
        state.library_ready.store(library.has_value() || !enabled);

        bool stopped = false;
        {
            std::lock_guard hold(state.live_mutex);
            stopped = state.live.stop_reason.has_value();
        }
        std::optional<std::string_view> why_not;
        if (!enabled)
            why_not = k_start_sync_off;
        else if (relay.empty())
            why_not = k_start_no_relay;
        else if (!library)
            why_not = k_start_no_library;
        else if (stopped)
            why_not = k_start_stopped;
        if (why_not) {
            note_supervisor_state(state, *why_not);
            std::optional<ClientSlot> taken;
            {
                std::lock_guard hold(state.client_mutex);
                taken = take_client_locked(state, *why_not);
            }
            if (taken && !stopped)
                clear_facts_unless_stopped(state);
            taken.reset();
            emit_sync_status(app, state);
            co_return k_round_wait_long;
        }

        std::optional<std::string> account_id;
        bool signed_out = false;
        if (auto session = co_await account::sync_account_session(app, false); session) {
            if (*session)
                account_id = account_id_from_token(**session);
            signed_out = !account_id;
        }
        if (!account_id) {
            note_supervisor_state(state, k_start_no_token);
            // A client that runs on for a signed-out person would go on exchanging their
            // library; one left from before an account service failure keeps running.
            if (signed_out)
                stop_running_client(state, k_start_no_token);
            emit_sync_status(app, state);
            co_return k_round_wait_short;
        }

        if (auto wait = start_or_keep_client(*account_id, relay, db, *library))
            co_return *wait;
        deliver_start_over_sign_in(app, state);
        emit_sync_status(app, state);
        co_return k_round_wait_long;
    }

    // Under the client lock: keeps a client that still fits or starts a new one. A wait
    // when the round ends here.
    std::optional<std::chrono::seconds> start_or_keep_client(const std::string& account_id,
                                                             const std::string& relay,
                                                             const std::shared_ptr<shell::DbState>& db,
                                                             const PreparedLibrary& library) {
        std::optional<ClientSlot> replaced;
        bool changed = false;
        bool no_identity = false;
        {
            std::lock_guard hold(state.client_mutex);
            const SyncClientHandle* running = state.client && state.client->handle
                                                  ? state.client->handle.get()
                                                  : nullptr;
            const bool fits = running && running->account_id == account_id &&
                              running->library_id == library.id &&
                              !running->finished->load() && !running->library_replaced->load();
            if (fits) {
                note_supervisor_state(state, k_start_running);
                return std::nullopt;
            }
            if (!state.may_start_client()) {
                note_supervisor_state(state, k_start_changed);
                changed = true;
            } else if (auto identity = ensure_device_identity(state); !identity) {
                const std::string line =
                    "Sync cannot keep this device's identity: " + identity.error().message + "\n";
                std::fwrite(line.data(), 1, line.size(), stderr);
                note_supervisor_state(state, k_start_no_identity);
                no_identity = true;
            } else {
                if (running) {
                    const char* why = running->account_id != account_id ? "another account"
                                      : running->library_id != library.id
                                          ? "another library"
                                      : running->library_replaced->load() ? "library replaced"
                                                                          : "it had finished";
                    replaced = take_client_locked(state, why);
                }
                const std::uint64_t number = state.client_counter.fetch_add(1) + 1;
                note_supervisor_state(state, k_start_running);
                log_sync_line(state, "client " + std::to_string(number) + " started for device " +
                                         short_device_id(identity->device_id));
                {
                    std::lock_guard live(state.live_mutex);
                    clear_session_facts(state.live);
                    state.live.session.own_id = identity->device_id;
                }
                state.client = ClientSlot{
                    start_sync_client(app, relay, state.key_path, *identity, account_id, db,
                                      library.id, library.own_counter, number),
                    number};
            }
        }
        replaced.reset();
        if (changed) {
            emit_sync_status(app, state);
            return std::chrono::seconds(0);
        }
        if (no_identity) {
            // The status says so too: without it the page would go on showing the last one.
            emit_sync_status(app, state);
            return k_round_wait_short;
        }
        return std::nullopt;
    }
};

}  // namespace

asio::awaitable<void> await_app_running(shell::AppHandle app) {
    const shell::WatchReceiver running = shell::subscribe_lifecycle_running(app);
    while (!running.closed() && !lifecycle_running(running))
        co_await sleep_for(k_lifecycle_look);
}

asio::awaitable<void> await_app_not_running(shell::AppHandle app) {
    const shell::WatchReceiver running = shell::subscribe_lifecycle_running(app);
    for (;;) {
        if (!lifecycle_running(running))
            co_return;
        // A switch that is gone keeps its last value for good.
        co_await sleep_for(running.closed() ? std::chrono::steady_clock::duration(24h)
                                            : std::chrono::steady_clock::duration(k_lifecycle_look));
    }
}

void wake_sync_start(SyncState& state) { state.wake_sync_start(); }

asio::awaitable<void> run_sync_start_task(shell::AppHandle app) {
    auto state = sync_state_of(app);
    if (!state)
        co_return;
    auto waiter = std::make_shared<RoundWaiter>(co_await asio::this_coro::executor);
    std::weak_ptr<RoundWaiter> weak = waiter;
    state->wake.set_listener([weak] {
        if (auto held = weak.lock())
            asio::post(held->strand, [held] { held->timer.cancel(); });
    });
    const shell::WatchReceiver running = shell::subscribe_lifecycle_running(app);
    for (;;) {
        co_await await_app_running(app);
        std::chrono::seconds wait = k_round_wait_long;
        try {
            Round round{app, *state};
            wait = co_await round.run();
        } catch (const std::exception& e) {
            // No failure ends the task: the round is tried again after the long wait.
            const std::string line = std::string("Sync cannot decide whether to run: ") + e.what() + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        co_await wait_between_rounds(*state, *waiter, running, wait);
    }
}

void spawn_sync_start_task(const shell::AppHandle& app) {
    auto strand = asio::make_strand(io_context_of(app.runtime()));
    asio::co_spawn(strand, run_sync_start_task(app), [](std::exception_ptr failure) {
        if (!failure)
            return;
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            report_unhandled_task_error(task_error_from_current_exception());
        }
    });
}

asio::awaitable<void> start_over_follow_up(shell::AppHandle app) {
    co_await sleep_for(k_start_over_follow_up);
    if (auto state = sync_state_of(app))
        deliver_start_over_sign_in(app, *state);
}

}  // namespace nt::sync_service
