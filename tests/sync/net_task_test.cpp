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

namespace nt::sync {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// ---- A random source the test fixes ---------------------------------------------------------

// Bytes handed out in order; once they run out, every byte is `fill`.
struct FixedRandom {
    std::mutex mutex;
    std::deque<std::uint8_t> bytes;
    std::uint8_t fill = 0xFF;
};
FixedRandom& fixed_random() {
    static FixedRandom state;
    return state;
}
void fix_random(std::uint8_t fill, std::deque<std::uint8_t> first = {}) {
    std::lock_guard hold(fixed_random().mutex);
    fixed_random().fill = fill;
    fixed_random().bytes = std::move(first);
}
bool fixed_random_bytes(void* buffer, std::size_t size) {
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

TEST(JitteredBackoff, ReadsTwoBytesBigEndian) {
    struct Row {
        std::array<std::uint8_t, 2> bytes;
        NetClock::duration base;
        NetClock::duration expected;
    };
    const Row rows[] = {
        {{0xFF, 0xFF}, 1s, 1s},
        {{0x00, 0x00}, 1s, 500ms},
        {{0x00, 0x00}, 300s, 150s},
        {{0xFF, 0xFF}, 300s, 300s},
        // r = 256, not 1: the first byte is the high one.
        {{0x01, 0x00}, 131'070ns, 65'535ns + 256ns},
        {{0x00, 0x01}, 131'070ns, 65'535ns + 1ns},
        {{0x80, 0x00}, 131'070ns * 1000, (65'535ns + 32'768ns) * 1000},
        // Half of an odd count of nanoseconds is cut, never rounded up past the range.
        {{0x00, 0x00}, 3ns, 1ns},
    };
    for (const Row& row : rows) {
        fix_random(0, {row.bytes[0], row.bytes[1]});
        EXPECT_EQ(jittered_backoff(row.base, &fixed_random_bytes), row.expected)
            << int(row.bytes[0]) << " " << int(row.bytes[1]) << " " << row.base.count();
    }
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
Attempt fail(std::string text = "could not resolve to any address") {
    return {Attempt::Kind::Fail, std::move(text)};
}
Attempt close(std::optional<std::uint16_t> code = {}, std::optional<std::string> reason = {}) {
    Attempt a{Attempt::Kind::Close};
    a.code = code;
    a.reason = std::move(reason);
    return a;
}
Attempt welcome_then(Attempt a, bool lasting = false) {
    a.welcome = true;
    a.lasting = lasting;
    return a;
}
Attempt until_stop() { return {Attempt::Kind::UntilStop}; }

// What the task looked like when an attempt began.
struct AttemptSeen {
    NetClock::duration at{};  // since the task started
    bool refresh = false;     // the credentials were asked for a renewed token
    std::size_t commands_waiting = 0;
};

class TaskRig {
  public:
    // `queued` is on the command channel before the task starts.
    explicit TaskRig(std::vector<Attempt> attempts, ConnectionConfig config = {},
                     std::vector<SessionAction> queued = {})
        : script_(attempts.begin(), attempts.end()) {
        auto me = testing::make_identity(1);
        shared_ = std::make_shared<SharedSession>();
        shared_->session = new_sync_session(new_sync_session_config(me.id, me.keys, "a", "me", "1"));
        shared_->env = std::make_unique<testing::FakeEnv>();
        shared_->clock = [this] { return clock_.wall_millis(); };
        auto [command_sender, command_receiver] = make_command_channel();
        auto [worker_sender, worker_receiver] = make_worker_channel();
        commands = command_sender;
        command_channel_ = &command_receiver.channel();
        for (auto& act : queued)
            EXPECT_TRUE(send_sync_command(commands, std::move(act)));
        events_ = std::move(worker_receiver);
        start_ = clock_.now();

        RelayTaskParts parts;
        parts.config = std::move(config);
        parts.credentials = [](bool) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
            co_return std::string("token");
        };
        parts.session = shared_;
        parts.pool = &pool_;
        parts.clock = &clock_;
        parts.commands = std::move(command_receiver);
        parts.worker = std::move(worker_sender);
        parts.random = &fixed_random_bytes;
        parts.run_connection = [this](ConnectionParts connection) { return run_attempt(std::move(connection)); };
        done_ = spawn_future(runtime_, run_relay_connection(std::move(parts)));
    }
    ~TaskRig() { runtime_.stop_and_join(); }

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
    void end_wait() { clock_.advance(wait_left()); }
    void advance(NetClock::duration step) { clock_.advance(step); }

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
std::vector<std::string> reports(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.starts_with("closed") || line.starts_with("wait") || line.starts_with("stopped") ||
            line.starts_with("error relay"))
            out.push_back(line);
    return out;
}

std::vector<std::string> waits_ms(std::initializer_list<long> ms) {
    std::vector<std::string> out;
    for (long m : ms)
        out.push_back("wait " + std::to_string(m) + "ms");
    return out;
}

std::vector<std::string> only_waits(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.starts_with("wait"))
            out.push_back(line);
    return out;
}

// Runs `n` failing attempts, each wait to its end, and answers the waits chosen.
std::vector<std::string> waits_of_failing_attempts(TaskRig& rig, std::size_t n) {
    std::vector<std::string> waits;
    for (std::size_t i = 0; i < n; ++i) {
        auto got = only_waits(rig.until_waiting());
        waits.insert(waits.end(), got.begin(), got.end());
        rig.end_wait();
    }
    return waits;
}

// ---- Back-off ---------------------------------------------------------------------------------

TEST(RelayTask, BackoffDoublesToTheCeilingWithTheWholeJitter) {
    fix_random(0xFF);  // r = 65535: every wait is its whole base
    TaskRig rig(std::vector<Attempt>(12, fail()));
    EXPECT_THAT(waits_of_failing_attempts(rig, 12),
                ElementsAreArray(waits_ms({1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000,
                                           256000, 300000, 300000, 300000})));
    // Each attempt began exactly when the wait before it ended.
    auto seen = rig.attempts();
    ASSERT_GE(seen.size(), 12u);
    EXPECT_EQ(seen[0].at, 0s);
    EXPECT_EQ(seen[1].at, 1s);
    EXPECT_EQ(seen[2].at, 3s);
    EXPECT_EQ(seen[11].at, 1s + 2s + 4s + 8s + 16s + 32s + 64s + 128s + 256s + 300s + 300s);
    send_sync_stop_command(rig.commands);
    EXPECT_EQ(rig.finish().back(), "stopped Shutdown");
}

TEST(RelayTask, BackoffHalvesWithNoJitter) {
    fix_random(0x00);  // r = 0: every wait is half its base
    TaskRig rig(std::vector<Attempt>(11, fail()));
    EXPECT_THAT(waits_of_failing_attempts(rig, 11),
                ElementsAreArray(waits_ms({500, 1000, 2000, 4000, 8000, 16000, 32000, 64000,
                                           128000, 150000, 150000})));
    send_sync_stop_command(rig.commands);
    rig.finish();
}

// ---- Reports ------------------------------------------------------------------------------------

TEST(RelayTask, ReportsComeInTheirOrder) {
    fix_random(0xFF);
    TaskRig rig({fail("tls handshake failed"), close(4000, "bye")});
    // A failed attempt: its text as a relay error, then closed without code, then what the
    // session says of the close, then the wait.
    auto first = rig.until_waiting();
    EXPECT_THAT(reports(first), ElementsAre("error relay tls handshake failed", "closed", "wait 1000ms"));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), "error relay tls handshake failed");
    EXPECT_EQ(first.back(), "wait 1000ms");
    EXPECT_NE(std::find(first.begin(), first.end(), "phase Paused Offline"), first.end());
    rig.end_wait();
    auto second = rig.until_waiting();
    // The attempt that opened: Connecting and Connected went to the session, then the close.
    const auto closed_at = std::find(second.begin(), second.end(), "closed 4000 'bye'");
    ASSERT_NE(closed_at, second.end()) << ::testing::PrintToString(second);
    const auto offline_at = std::find(closed_at, second.end(), "phase Paused Offline");
    EXPECT_NE(offline_at, second.end()) << "the session was told of the close after the report";
    EXPECT_EQ(second.back(), "wait 2000ms");
    EXPECT_THAT(reports(second), ElementsAre("closed 4000 'bye'", "wait 2000ms"));
    send_sync_stop_command(rig.commands);
    EXPECT_THAT(rig.finish(), ElementsAre("stopped Shutdown"));
    EXPECT_FALSE(send_sync_command(rig.commands, action::SyncNow{})) << "the channel is closed";
}

TEST(RelayTask, StopWhileWaitingEndsAfterClosedAndScheduled) {
    fix_random(0xFF);
    TaskRig rig({close()});
    auto lines = rig.until_waiting();
    send_sync_stop_command(rig.commands);
    auto rest = rig.finish();
    lines.insert(lines.end(), rest.begin(), rest.end());
    EXPECT_THAT(reports(lines), ElementsAre("closed", "wait 1000ms", "stopped Shutdown"));
    EXPECT_EQ(lines.back(), "stopped Shutdown");
    EXPECT_EQ(rig.attempt_count(), 1u);
}

TEST(RelayTask, StopWhileConnectedSendsNoClosedAndTellsTheSessionNothing) {
    fix_random(0xFF);
    TaskRig rig({until_stop()});
    rig.until_attempts(1);
    send_sync_stop_command(rig.commands);
    auto lines = rig.finish();
    EXPECT_THAT(reports(lines), ElementsAre("stopped Shutdown"));
    // Without a Closed input the session still thinks the socket is open.
    EXPECT_EQ(rig.phase(), SessionPhase::Authenticating);
}

TEST(RelayTask, DroppingEveryCommandSenderStopsTheTask) {
    fix_random(0xFF);
    TaskRig rig({fail()});
    rig.until_waiting();
    rig.commands = CommandSender();
    EXPECT_THAT(reports(rig.finish()), ElementsAre("stopped Shutdown"));
}

// ---- Close codes ----------------------------------------------------------------------------------

struct CloseCase {
    std::string name;
    std::vector<Attempt> attempts;
    std::optional<std::string> stop;   // the stop report, or nothing: the task goes on
    std::vector<std::string> waits;    // the waits chosen before that (r = 65535)
};

std::vector<CloseCase> close_cases() {
    return {
        {"4003 revoked", {close(4003)}, "stopped Revoked", {}},
        {"4004 update needed", {close(4004, "")}, "stopped UpdateNeeded", {}},
        {"4008 device limit", {close(4008, "device_limit")}, "stopped DeviceLimit", {}},
        {"4009 replaced", {close(4009)}, "stopped Replaced", {}},
        {"4001 twice stops", {close(4001), close(4001)}, "stopped Auth", waits_ms({1000})},
        // The second 4001 does not count as twice: the welcome between cleared the retry.
        {"4001 welcome 4001 goes on",
         {close(4001), welcome_then(close(4001)), fail()}, std::nullopt, waits_ms({1000, 2000, 4000})},
        {"4001 after a failure still stops on the next 4001",
         {close(4001), fail(), close(4001)}, "stopped Auth", waits_ms({1000, 2000})},
        // 4008 for any other reason: at least the 30 s floor, even at the first back-off.
        {"4008 busy waits the floor", {close(4008, "busy"), fail()}, std::nullopt, waits_ms({30000, 2000})},
        {"4008 without a reason waits the floor", {close(4008), fail()}, std::nullopt, waits_ms({30000, 2000})},
        {"4008 with a blank after device_limit is not the limit",
         {close(4008, "device_limit ")}, std::nullopt, waits_ms({30000})},
        {"4008 below a longer back-off changes nothing",
         {fail(), fail(), fail(), fail(), fail(), fail(), close(4008)}, std::nullopt,
         waits_ms({1000, 2000, 4000, 8000, 16000, 32000, 64000})},
        {"other codes and none change nothing", {close(1000), close(4010), close()}, std::nullopt,
         waits_ms({1000, 2000, 4000})},
    };
}

class RelayTaskCloseCodes : public ::testing::TestWithParam<CloseCase> {};

TEST_P(RelayTaskCloseCodes, StopOrWait) {
    fix_random(0xFF);
    const CloseCase& c = GetParam();
    TaskRig rig(c.attempts);
    std::vector<std::string> lines;
    // Every wait of the script runs out; then either the task has stopped by itself, or it
    // waits and a stop command ends it.
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
        auto got = rig.until_waiting();
        lines.insert(lines.end(), got.begin(), got.end());
        rig.end_wait();
    }
    if (!c.stop) {
        auto got = rig.until_waiting();
        lines.insert(lines.end(), got.begin(), got.end());
        send_sync_stop_command(rig.commands);
    }
    auto rest = rig.finish();
    lines.insert(lines.end(), rest.begin(), rest.end());
    auto expected_waits = c.waits;
    if (!c.stop) {
        // The wait the stop cut short is still reported; it is not part of the table.
        auto all = only_waits(lines);
        ASSERT_EQ(all.size(), c.waits.size() + 1) << ::testing::PrintToString(lines);
        all.pop_back();
        EXPECT_EQ(all, expected_waits);
        EXPECT_EQ(lines.back(), "stopped Shutdown");
    } else {
        EXPECT_EQ(only_waits(lines), expected_waits);
        EXPECT_EQ(lines.back(), *c.stop);
        EXPECT_EQ(rig.attempt_count(), c.attempts.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RelayTaskCloseCodes, ::testing::ValuesIn(close_cases()),
                         [](const auto& param_info) {
                             std::string name;
                             for (char c : param_info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(RelayTask, AnotherBusyCloseWaitsFifteenToThirtySeconds) {
    for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
        fix_random(fill);
        TaskRig rig({close(4008, "full")});
        EXPECT_THAT(only_waits(rig.until_waiting()), ElementsAre(fill ? "wait 30000ms" : "wait 15000ms"));
        send_sync_stop_command(rig.commands);
        rig.finish();
    }
}

TEST(RelayTask, Close4001AsksForARenewedTokenOnTheNextAttemptOnly) {
    fix_random(0xFF);
    TaskRig rig({close(4001), welcome_then(close()), fail()});
    waits_of_failing_attempts(rig, 2);
    rig.until_waiting();
    auto seen = rig.attempts();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0].refresh);
    EXPECT_TRUE(seen[1].refresh);
    EXPECT_FALSE(seen[2].refresh) << "the welcome cleared the retry";
    send_sync_stop_command(rig.commands);
    rig.finish();
}

// ---- Commands while waiting --------------------------------------------------------------------

TEST(RelayTask, SyncNowCutsTheWaitRenameDoesNot) {
    fix_random(0xFF);
    TaskRig rig({fail(), fail(), fail(), fail()});
    waits_of_failing_attempts(rig, 2);  // waits of 1 s and 2 s; the third attempt fails
    auto lines = rig.until_waiting();
    EXPECT_THAT(only_waits(lines), ElementsAre("wait 4000ms"));
    rig.advance(1s);

    // Rename reaches the session (which refuses it while offline), the wait goes on.
    EXPECT_TRUE(send_sync_command(rig.commands, action::Rename{"new", testing::dev(1)}));
    rig.until_taken();
    EXPECT_THAT(only_waits(rig.take_events()), ElementsAre());
    EXPECT_EQ(rig.wait_left(), 3s);
    EXPECT_EQ(rig.attempt_count(), 3u);

    // SyncNow: an attempt at once, and the next back-off is the first one again.
    EXPECT_TRUE(send_sync_command(rig.commands, action::SyncNow{}));
    rig.until_attempts(4);
    EXPECT_EQ(rig.attempts()[3].at, rig.attempts()[2].at + 1s);
    EXPECT_THAT(only_waits(rig.until_waiting()), ElementsAre("wait 1000ms"));
    send_sync_stop_command(rig.commands);
    rig.finish();
}

TEST(RelayTask, ActionsThatCutTheWait) {
    const std::vector<std::pair<std::string, SessionAction>> actions = {
        {"PairWithHub", action::PairWithHub{}},   {"AskToBeHub", action::AskToBeHub{}},
        {"StartOver", action::StartOver{"tok"}},  {"JoinAgain", action::JoinAgain{}},
        {"SyncNow", action::SyncNow{}},           {"Approve", action::Approve{testing::dev(2)}},
        {"Reject", action::Reject{testing::dev(2)}}, {"AnswerHubRequest", action::AnswerHubRequest{true}},
        {"Remove", action::Remove{testing::dev(2)}}, {"LocalChanges", action::LocalChanges{}},
    };
    const std::set<std::string> cutting = {"PairWithHub", "AskToBeHub", "StartOver", "JoinAgain", "SyncNow"};
    for (const auto& [name, act] : actions) {
        SCOPED_TRACE(name);
        fix_random(0xFF);
        TaskRig rig({fail(), fail()});
        rig.until_waiting();
        EXPECT_TRUE(send_sync_command(rig.commands, act));
        if (cutting.contains(name)) {
            rig.until_attempts(2);
            EXPECT_EQ(rig.attempts()[1].at, 0s);
        } else {
            // The task takes the action and sleeps on until the wait ends.
            rig.until_taken();
            EXPECT_EQ(rig.attempt_count(), 1u);
            EXPECT_EQ(rig.wait_left(), 1s);
        }
        send_sync_stop_command(rig.commands);
        rig.finish();
    }
}

// A wait that has run out and a command queued at the same moment: the random source decides
// which goes first, and the other is not lost.
TEST(RelayTask, AWaitOverAndACommandAtOnceAreTakenAtRandom) {
    ConnectionConfig config;
    config.initial_backoff = 0s;  // every wait is over as soon as it is chosen
    for (bool command_first : {false, true}) {
        SCOPED_TRACE(command_first);
        // The low bit of the byte after the jitter's two decides.
        fix_random(command_first ? 0x01 : 0x00);
        // The Rename waits in the channel from the start: the scripted connections leave
        // actions alone, and Rename does not cut waits.
        TaskRig rig({close(), until_stop()}, config, {action::Rename{"x", testing::dev(1)}});
        rig.until_attempts(2);
        auto seen = rig.attempts();
        EXPECT_EQ(seen[0].commands_waiting, 1u);
        // Taken first, the Rename is gone before the second attempt; otherwise it still waits
        // in the channel, for that connection.
        EXPECT_EQ(seen[1].commands_waiting, command_first ? 0u : 1u);
        send_sync_stop_command(rig.commands);
        rig.finish();
    }
}

// ---- Redialling a relay that keeps refusing ------------------------------------------------------

// A relay that closes every connection with 4005 used to be redialled every second.
TEST(RelayTask, RepeatedStartedOverClosesShortenOnlyOnce) {
    fix_random(0xFF);
    TaskRig rig({close(4005), close(4005), close(4005), close(4005), welcome_then(close(4005), true),
                 close(4005), close(4005)});
    EXPECT_THAT(waits_of_failing_attempts(rig, 7),
                ElementsAreArray(waits_ms({1000, 2000, 4000, 8000,
                                           // a lasting welcome: back to the start, shortened again
                                           1000, 2000, 4000})));
    send_sync_stop_command(rig.commands);
    rig.finish();
}

// A relay that welcomes and then closes at once: the welcome clears the authentication retry
// but the back-off goes on growing, including across 4001 and 4005 closes.
TEST(RelayTask, WelcomeThenCloseKeepsTheBackoffGrowing) {
    fix_random(0xFF);
    TaskRig rig({welcome_then(close()), welcome_then(close(4001)), welcome_then(close(4005)),
                 welcome_then(close(4001)), welcome_then(close()), welcome_then(close(), true),
                 fail()});
    EXPECT_THAT(waits_of_failing_attempts(rig, 7),
                ElementsAreArray(waits_ms({1000, 1000, 4000, 8000, 16000, 32000, 2000})));
    send_sync_stop_command(rig.commands);
    rig.finish();
}

TEST(RelayTask, NoActionCutsTheBusyFloor) {
    fix_random(0xFF);
    TaskRig rig({close(4008), fail()});
    EXPECT_THAT(only_waits(rig.until_waiting()), ElementsAre("wait 30000ms"));
    for (SessionAction act : {SessionAction(action::PairWithHub{}), SessionAction(action::SyncNow{})}) {
        EXPECT_TRUE(send_sync_command(rig.commands, act));
        rig.until_taken();
    }
    EXPECT_EQ(rig.attempt_count(), 1u);
    EXPECT_EQ(rig.wait_left(), 30s);
    rig.end_wait();
    rig.until_attempts(2);
    EXPECT_EQ(rig.attempts()[1].at, 30s);
    send_sync_stop_command(rig.commands);
    rig.finish();
}

// The worker's PairWithHub after every directory event used to cut every wait, so a failing
// relay was redialled at once, forever. Now the wait after an attempt an action brought
// forward runs out, and the back-off returns to its start only once.
TEST(RelayTask, AfterAnEarlyAttemptTheNextWaitRunsOut) {
    fix_random(0xFF);
    TaskRig rig(std::vector<Attempt>(8, fail()));
    auto poke = [&] {
        EXPECT_TRUE(send_sync_command(rig.commands, action::PairWithHub{}));
    };
    std::vector<std::string> waits;
    auto note = [&](std::vector<std::string> lines) {
        auto got = only_waits(lines);
        waits.insert(waits.end(), got.begin(), got.end());
    };
    note(rig.until_waiting());  // 1 s
    poke();                     // cut: attempt 2 at once, the next back-off back to 1 s
    rig.until_attempts(2);
    note(rig.until_waiting());  // 1 s, and this one runs out
    poke();
    rig.until_taken();
    EXPECT_EQ(rig.attempt_count(), 2u);
    EXPECT_EQ(rig.wait_left(), 1s);
    rig.end_wait();
    note(rig.until_waiting());  // attempt 3 failed: 2 s
    poke();                     // cut again, but the back-off is not brought down twice
    rig.until_attempts(4);
    note(rig.until_waiting());
    EXPECT_THAT(waits, ElementsAreArray(waits_ms({1000, 1000, 2000, 4000})));
    auto seen = rig.attempts();
    EXPECT_EQ(seen[1].at, 0s);
    EXPECT_EQ(seen[2].at, 1s);
    EXPECT_EQ(seen[3].at, 1s);
    send_sync_stop_command(rig.commands);
    rig.finish();
}

TEST(RelayTask, AClosedWorkerChannelDoesNotStopTheTask) {
    fix_random(0xFF);
    auto rig = std::make_unique<TaskRig>(std::vector<Attempt>{fail(), fail(), until_stop()});
    // Reports go nowhere; the task still backs off, reconnects and stops on command.
    rig->close_events();
    rig->until_waiting();
    rig->end_wait();
    rig->until_waiting();
    rig->end_wait();
    rig->until_attempts(3);
    send_sync_stop_command(rig->commands);
    rig->finish();
}

}  // namespace
}  // namespace nt::sync
