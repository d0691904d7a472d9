#pragma once

// The relay connection task under test: a real session with an in-memory library on the
// manual clock, a random source the test fixes, the worker's events as one-line texts, and
// either a scripted relay in place of run_one_connection or the real connection.

#include "sync/net_task.hpp"
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/overloaded.hpp"
#include "core/runtime_asio.hpp"
#include "sync/net_clock.hpp"
#include "sync/net_connection.hpp"
#include "sync/net_types.hpp"
#include "sync/session_support.hpp"


namespace nt::sync::task_testing {

using namespace std::chrono_literals;
using testing::describe;

// ---- A random source the test fixes ---------------------------------------------------------

// Bytes handed out in order; once they run out, every byte is `fill`.
struct FixedRandom {
    std::mutex mutex;
    std::deque<std::uint8_t> bytes;
    std::uint8_t fill = 0xFF;
};
inline FixedRandom& fixed_random() {
    static FixedRandom state;
    return state;
}
inline void fix_random(std::uint8_t fill, std::deque<std::uint8_t> first = {}) {
    std::lock_guard hold(fixed_random().mutex);
    fixed_random().fill = fill;
    fixed_random().bytes = std::move(first);
}
inline bool fixed_random_bytes(void* buffer, std::size_t size) {
    auto& state = fixed_random();
    std::lock_guard hold(state.mutex);
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < size; ++i) {
        if (state.bytes.empty()) {
            out[i] = state.fill;
        } else {
            out[i] = state.bytes.front();
            state.bytes.pop_front();
        }
    }
    return true;
}

// ---- A scripted relay in place of run_one_connection -------------------------------------------

// What the stand-in does with one attempt.
struct Attempt {
    enum class Kind { Fail, Close, UntilStop } kind = Kind::Fail;
    std::string text;  // Fail
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
    bool welcome = false;  // the relay welcomed before closing
    bool lasting = false;  // ... and the connection lasted long enough to reset the back-off
};
inline Attempt fail(std::string text = "could not resolve to any address") {
    return {Attempt::Kind::Fail, std::move(text)};
}
inline Attempt closes(std::optional<std::uint16_t> code = {}, std::optional<std::string> reason = {}) {
    Attempt a{Attempt::Kind::Close};
    a.code = code;
    a.reason = std::move(reason);
    return a;
}
inline Attempt welcome_then(Attempt a, bool lasting = false) {
    a.welcome = true;
    a.lasting = lasting;
    return a;
}
inline Attempt until_stop() { return {Attempt::Kind::UntilStop}; }

// What the task looked like when an attempt began.
struct AttemptSeen {
    NetClock::duration at{};  // since the task started
    bool refresh = false;     // the credentials were asked for a renewed token
    std::size_t commands_waiting = 0;
};

struct RigOptions {
    // With a relay address the task runs the real connection; without, the script.
    ConnectionConfig config;
    // On the command channel before the task starts.
    std::vector<SessionAction> queued;
    RelayTlsConfig tls;
    std::string account = "a";
    std::string token = "token";
    std::uint8_t device = 1;
    // Off: the system's random source (a real relay's back-off is not under test then).
    bool fixed_random = true;
    // The manual clock's wall time at the start; a real relay checks it against its own.
    std::uint64_t wall_start = 1'700'000'000'000;
};

class TaskRig {
  public:
    explicit TaskRig(std::vector<Attempt> attempts, RigOptions options = {})
        : clock_(options.wall_start), script_(attempts.begin(), attempts.end()) {
        auto me = testing::make_identity(options.device);
        shared_ = std::make_shared<SharedSession>();
        shared_->session = new_sync_session(new_sync_session_config(
            me.id, me.keys, options.account, "dev" + std::to_string(options.device), "1"));
        shared_->env = std::make_unique<testing::FakeEnv>();
        shared_->clock = [this] { return clock_.wall_millis(); };
        auto [command_sender, command_receiver] = make_command_channel();
        auto [worker_sender, worker_receiver] = make_worker_channel();
        commands = command_sender;
        command_channel_ = &command_receiver.channel();
        for (auto& act : options.queued)
            EXPECT_TRUE(send_sync_command(commands, std::move(act)));
        events_ = std::move(worker_receiver);
        start_ = clock_.now();

        RelayTaskParts parts;
        const bool real = !options.config.relay_url.empty();
        parts.config = std::move(options.config);
        parts.credentials = [token = options.token](bool)
            -> boost::asio::awaitable<std::expected<std::string, std::string>> { co_return token; };
        parts.session = shared_;
        parts.pool = &pool_;
        parts.clock = &clock_;
        parts.commands = std::move(command_receiver);
        parts.worker = std::move(worker_sender);
        if (options.fixed_random)
            parts.random = &fixed_random_bytes;
        parts.tls = std::move(options.tls);
        if (!real)
            parts.run_connection = [this](ConnectionParts connection) {
                return run_attempt(std::move(connection));
            };
        done_ = spawn_future(runtime_, run_relay_connection(std::move(parts)));
    }
    // A test that failed half-way still ends its task before the runtime goes.
    ~TaskRig() {
        send_sync_stop_command(commands);
        if (done_.valid())
            done_.wait_for(5s);
        runtime_.stop_and_join();
    }

    // Blocks until the task sleeps before its next attempt; the events so far.
    std::vector<std::string> until_waiting() {
        EXPECT_TRUE(clock_.wait_for_sleepers(1)) << "the task never waited";
        return take_events();
    }
    // How long the task still sleeps.
    NetClock::duration wait_left() const {
        auto deadline = clock_.next_deadline();
        return deadline ? *deadline - clock_.now() : NetClock::duration::max();
    }
    // Blocks until the task has taken every queued command and sleeps again (an action that
    // does not cut the wait).
    void until_taken() {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (command_channel_->size() > 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        EXPECT_EQ(command_channel_->size(), 0u) << "the task took no command";
        // The sleep was cancelled before the command was taken, so this is the next one.
        EXPECT_TRUE(clock_.wait_for_sleepers(1));
    }
    // The worker's end goes away: every later report is dropped.
    void close_events() { events_.close(); }
    // Moves time up to the end of the current wait and lets the next attempt run.
    void end_wait() {
        if (!clock_.next_deadline()) {
            ADD_FAILURE() << "nothing waits on the clock";
            return;
        }
        clock_.advance(wait_left());
    }
    void advance(NetClock::duration step) { clock_.advance(step); }
    ManualNetClock& clock() { return clock_; }

    // Waits for the task to end; the events it sent meanwhile.
    std::vector<std::string> finish() {
        auto status = done_.wait_for(20s);
        EXPECT_EQ(status, std::future_status::ready) << "the task did not end";
        if (status == std::future_status::ready) {
            EXPECT_TRUE(done_.get().has_value());
        }
        return take_events();
    }
    bool finished() { return done_.wait_for(0s) == std::future_status::ready; }

    std::vector<AttemptSeen> attempts() {
        std::lock_guard hold(mutex_);
        return seen_;
    }
    std::size_t attempt_count() { return attempts().size(); }
    // Blocks until the task began `n` attempts (the scripted ones that wait for a stop do
    // not sleep on the clock).
    void until_attempts(std::size_t n) {
        std::unique_lock hold(mutex_);
        EXPECT_TRUE(changed_.wait_for(hold, 20s, [&] { return seen_.size() >= n; }));
    }
    // This device and the others online, as the session counts them for the budget.
    std::uint64_t device_count() {
        std::lock_guard hold(shared_->mutex);
        return count_sync_devices(*shared_->session);
    }
    SessionPhase phase() {
        std::lock_guard hold(shared_->mutex);
        return shared_->session->phase;
    }

    CommandSender commands;

    std::vector<std::string> take_events() {
        std::vector<std::string> lines;
        while (auto event = events_.try_receive())
            lines.push_back(event_line(*event));
        return lines;
    }

  private:
    static std::string event_line(const ClientEvent& event) {
        return std::visit(
            Overloaded{
                [](const SessionOutput& out) { return describe(out); },
                [](const client_event::ConnectionClosed& c) {
                    std::string line = "closed";
                    if (c.code)
                        line += " " + std::to_string(*c.code);
                    if (c.reason)
                        line += " '" + *c.reason + "'";
                    return line;
                },
                [](const client_event::ReconnectScheduled& r) {
                    return "wait " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(r.wait).count()) +
                           "ms";
                },
                [](const client_event::ClientStopped& s) {
                    static const char* names[] = {"Shutdown", "Auth",        "Revoked",
                                                  "UpdateNeeded", "DeviceLimit", "Replaced"};
                    return std::string("stopped ") + names[static_cast<int>(s.reason)];
                },
            },
            event);
    }

    boost::asio::awaitable<ConnectionEnd> run_attempt(ConnectionParts parts) {
        Attempt attempt = fail("the script ran out");
        {
            std::lock_guard hold(mutex_);
            if (!script_.empty()) {
                attempt = std::move(script_.front());
                script_.pop_front();
            }
            seen_.push_back({clock_.now() - start_, parts.reconnect.auth_retry_flag,
                             parts.commands.channel().size()});
            changed_.notify_all();
        }
        if (attempt.kind == Attempt::Kind::Fail)
            co_return ConnectionEnd(connection_end::Failed{attempt.text});
        // The socket opened: the session hears of it as from a real connection.
        for (SessionInput input : {SessionInput(input::Connecting{}), SessionInput(input::Connected{})}) {
            auto result = co_await step_session(parts.session, parts.pool, input);
            forward_outputs_to_worker(std::move(result.outputs), parts.worker);
        }
        if (attempt.welcome) {
            // What the frames loop does on a delivered welcome, and once the connection lasted.
            parts.reconnect.auth_retry_flag = false;
            if (attempt.lasting) {
                parts.reconnect.next_backoff = parts.config.initial_backoff;
                parts.reconnect.short_retry_used = false;
            }
        }
        if (attempt.kind == Attempt::Kind::UntilStop) {
            for (;;) {
                auto command = co_await parts.commands.receive();
                if (!command || std::holds_alternative<StopCommand>(*command))
                    co_return ConnectionEnd(connection_end::Stop{});
            }
        }
        co_return ConnectionEnd(connection_end::Closed{attempt.code, attempt.reason});
    }

    ManualNetClock clock_;
    Runtime runtime_{2};
    BlockingPool pool_{2};
    std::shared_ptr<SharedSession> shared_;
    WorkerReceiver events_;
    Channel<SyncCommand>* command_channel_ = nullptr;  // while the task runs
    NetClock::time_point start_{};
    std::future<TaskResult<void>> done_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Attempt> script_;
    std::vector<AttemptSeen> seen_;
};

// Only the task's own reports, in order.
inline std::vector<std::string> reports(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.starts_with("closed") || line.starts_with("wait") || line.starts_with("stopped") ||
            line.starts_with("error relay"))
            out.push_back(line);
    return out;
}

inline std::vector<std::string> waits_ms(std::initializer_list<long> ms) {
    std::vector<std::string> out;
    for (long m : ms)
        out.push_back("wait " + std::to_string(m) + "ms");
    return out;
}

inline std::vector<std::string> only_waits(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.starts_with("wait"))
            out.push_back(line);
    return out;
}

// Runs `n` failing attempts, each wait to its end, and answers the waits chosen.
inline std::vector<std::string> waits_of_failing_attempts(TaskRig& rig, std::size_t n) {
    std::vector<std::string> waits;
    for (std::size_t i = 0; i < n; ++i) {
        auto got = only_waits(rig.until_waiting());
        waits.insert(waits.end(), got.begin(), got.end());
        rig.end_wait();
    }
    return waits;
}

}  // namespace nt::sync::task_testing
