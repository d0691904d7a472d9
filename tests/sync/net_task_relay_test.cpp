// The relay connection task over real sockets to the test relay (tests/sync/relay.py), on the
// manual clock: attempt time limits at each stage of the opening, stops during them, a refused
// upgrade, the close codes that end the client, and the back-off against relays that keep
// closing.

#include "sync/net_task.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/https_server.hpp"
#include "sync/net_task_rig.hpp"
#include "sync/relay_process.hpp"

namespace nt::sync {
namespace {

using namespace std::chrono_literals;
using namespace task_testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::RelayOptions;
using testing::RelayProcess;

// Polls what another process or thread does; the manual clock never moves meanwhile.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A relay for one account, over TLS with the test CA, and a task of one device on it.
struct RelayBench {
    nt::test::TempDir dir;
    nt::test::TestCertificates certs;
    std::unique_ptr<RelayProcess> relay;
    std::vector<std::string> log;  // the worker's events, as they came

    explicit RelayBench(bool secure = true) {
        RelayOptions options{.tokens = {{"token-1", "acct"}}};
        if (secure) {
            EXPECT_TRUE(nt::test::make_test_certificates(dir.path(), certs));
            options.tls = certs;
        }
        relay = std::make_unique<RelayProcess>(dir.path(), std::move(options));
    }

    RigOptions options(std::uint8_t device = 1) {
        RigOptions o;
        o.config.relay_url = relay->url();
        if (!certs.ca.empty())
            o.tls = build_relay_tls_config(certs.ca);
        o.account = "acct";
        o.token = "token-1";
        o.device = device;
        o.wall_start = now_unix_millis();
        return o;
    }

    std::size_t connections() { return relay->connections().size(); }
    std::uint64_t held_bytes(std::size_t i) {
        auto all = relay->connections();
        return i < all.size() ? all[i].value("held_bytes", std::uint64_t{0}) : 0;
    }
    std::string outcome(std::size_t i) {
        auto all = relay->connections();
        if (i >= all.size() || !all[i].contains("outcome") || all[i]["outcome"].is_null())
            return {};
        return all[i]["outcome"].get<std::string>();
    }

    // Collects events until one starts with `prefix`; false when none came.
    std::size_t looked = 0;  // events before this one were looked at
    bool until_event(TaskRig& rig, const std::string& prefix) {
        return eventually([&] {
            auto more = rig.take_events();
            log.insert(log.end(), more.begin(), more.end());
            for (; looked < log.size(); ++looked)
                if (log[looked].starts_with(prefix)) {
                    ++looked;
                    return true;
                }
            return false;
        });
    }
    std::vector<std::string> task_reports() { return reports(log); }

    // The relay texts the relay received from one device's welcomed connections.
    std::uint64_t texts_from(std::uint8_t device) {
        const std::string id = device_text(testing::dev(device));
        std::uint64_t n = 0;
        for (const auto& c : relay->connections())
            if (c.contains("device") && c["device"].is_string() && c["device"] == id)
                n += c["texts_in"].get<std::uint64_t>();
        return n;
    }
    static std::string device_text(const DeviceId& id) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (std::size_t i = 0; i < id.size(); ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10)
                out += '-';
            out += digits[id[i] >> 4];
            out += digits[id[i] & 15];
        }
        return out;
    }
};

// Waits until the task's only sleeper is due at `deadline`.
bool until_sleeper_at(ManualNetClock& clock, NetClock::time_point deadline) {
    return eventually([&] { return clock.sleepers() == 1 && clock.next_deadline() == deadline; });
}

// ---- Time limits of the opening ---------------------------------------------------------------

struct StageCase {
    std::string stage;  // where the relay falls silent
    std::string outcome;
};

class SilentRelay : public ::testing::TestWithParam<StageCase> {};

// The relay stops answering after accepting TCP (the TLS handshake waits), after TLS (the
// upgrade waits) or after the upgrade (no welcome comes): the attempt ends 30 s after it
// began, the task backs off, and the next attempt gets through.
TEST_P(SilentRelay, TheAttemptEndsAtItsLimitAndBacksOff) {
    fix_random(0xFF);
    const StageCase& c = GetParam();
    RelayBench bench;
    bench.relay->fault({{"kind", "silent"}, {"stage", c.stage}});
    TaskRig rig({}, bench.options());
    ManualNetClock& clock = rig.clock();
    const auto start = clock.now();
    ASSERT_TRUE(eventually([&] { return bench.outcome(0) == c.outcome; })) << bench.outcome(0);
    // The relay's side of the handshake can end before the client has taken in its own end:
    // until its upgrade request arrives, the sleeper seen may still be the TLS stage's, which
    // the handshake then cancels once time has already moved.
    if (c.stage == "tls") {
        ASSERT_TRUE(eventually([&] { return bench.held_bytes(0) > 0; }));
    }
    if (c.stage == "upgrade") {
        // Open: the frames loop ticked once and waits for the next tick.
        ASSERT_TRUE(until_sleeper_at(clock, start + 1s));
        clock.advance(30s - 1ms);
        ASSERT_TRUE(until_sleeper_at(clock, start + 30s));
        EXPECT_THAT(bench.task_reports(), ElementsAre());
        clock.advance(1ms);
        // No welcome: the close frame is sent and waited for at most 1 s.
        ASSERT_TRUE(until_sleeper_at(clock, clock.now() + 1s));
        clock.advance(1s);
        ASSERT_TRUE(bench.until_event(rig, "wait"));
        EXPECT_THAT(bench.task_reports(), ElementsAre("closed", "wait 1000ms"));
    } else {
        ASSERT_TRUE(until_sleeper_at(clock, start + 30s));
        // The client may still be finishing the stage before the silent one when time moves;
        // then that stage's own wait is gone and the silent stage's began 29.999 s in.
        NetClock::time_point deadline = start + 30s;
        for (int stage = 0; stage < 2; ++stage) {
            clock.advance(deadline - clock.now() - 1ms);
            ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
            if (clock.next_deadline() == deadline)
                break;
            deadline = *clock.next_deadline();
            EXPECT_EQ(deadline, start + 30s - 1ms + 30s);
        }
        EXPECT_THAT(bench.task_reports(), ElementsAre());
        clock.advance(1ms);
        ASSERT_TRUE(bench.until_event(rig, "wait"));
        auto got = bench.task_reports();
        ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
        EXPECT_THAT(got[0], ::testing::StartsWith("error relay "));
        EXPECT_THAT(got[0], ::testing::HasSubstr("timed out"));
        EXPECT_EQ(got[1], "closed");
        EXPECT_EQ(got[2], "wait 1000ms");
    }
    // The wait runs out and the next attempt (the fault was for one connection) is welcomed.
    ASSERT_TRUE(until_sleeper_at(clock, clock.now() + 1s));
    rig.end_wait();
    ASSERT_TRUE(eventually([&] { return bench.connections() == 2; }));
    ASSERT_TRUE(eventually([&] { return rig.phase() == SessionPhase::Ready; }));
    send_sync_stop_command(rig.commands);
    // The welcomed relay answers the close frame, so the stop needs no time to pass.
    auto rest = rig.finish();
    bench.log.insert(bench.log.end(), rest.begin(), rest.end());
    EXPECT_EQ(bench.log.back(), "stopped Shutdown");
}

// A stop while the attempt waits on the silent relay ends the task: at once while opening, and
// after the 1 s the close frame may take once the socket is open.
TEST_P(SilentRelay, AStopEndsTheTask) {
    fix_random(0xFF);
    const StageCase& c = GetParam();
    RelayBench bench;
    bench.relay->fault({{"kind", "silent"}, {"stage", c.stage}});
    TaskRig rig({}, bench.options());
    ManualNetClock& clock = rig.clock();
    const auto start = clock.now();
    ASSERT_TRUE(eventually([&] { return bench.outcome(0) == c.outcome; }));
    ASSERT_TRUE(until_sleeper_at(clock, start + (c.stage == "upgrade" ? 1s : 30s)));
    if (c.stage == "upgrade") {
        // Half-way to the next tick, so that the close's own wait is told apart from it.
        clock.advance(500ms);
        send_sync_stop_command(rig.commands);
        ASSERT_TRUE(until_sleeper_at(clock, start + 1500ms));
        EXPECT_FALSE(rig.finished());
        clock.advance(1s);
    } else {
        send_sync_stop_command(rig.commands);
    }
    EXPECT_THAT(reports(rig.finish()), ElementsAre("stopped Shutdown"));
    EXPECT_EQ(clock.now() - start, c.stage == "upgrade" ? 1500ms : 0ms);
}

INSTANTIATE_TEST_SUITE_P(Stages, SilentRelay,
                         ::testing::Values(StageCase{"accept", "silent after accept"},
                                           StageCase{"tls", "silent after tls"},
                                           StageCase{"upgrade", "silent after upgrade"}),
                         [](const auto& param_info) { return param_info.param.stage; });

TEST(RelayTaskOverSockets, RefusedUpgradeFailsWithTheHttpStatus) {
    fix_random(0xFF);
    RelayBench bench;
    bench.relay->fault({{"kind", "refuse"}, {"status", 401}});
    TaskRig rig({}, bench.options());
    ASSERT_TRUE(bench.until_event(rig, "wait"));
    auto got = bench.task_reports();
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
    EXPECT_THAT(got[0], ::testing::StartsWith("error relay HTTP error: 401"));
    EXPECT_THAT(got, ::testing::ElementsAre(got[0], "closed", "wait 1000ms"));
    send_sync_stop_command(rig.commands);
    rig.finish();
}

// ---- Close codes and back-off against the relay ------------------------------------------------

TEST(RelayTaskOverSockets, CloseCodesThatEndTheClient) {
    struct Row {
        int code;
        std::string reason;
        std::string stop;
    };
    const Row rows[] = {
        {4003, "revoked", "stopped Revoked"},
        {4004, "update_needed", "stopped UpdateNeeded"},
        {4008, "device_limit", "stopped DeviceLimit"},
        {4009, "replaced", "stopped Replaced"},
    };
    RelayBench bench(false);
    // A device of its own each time: the relay keeps the key it first saw for an id.
    std::uint8_t device = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        fix_random(0xFF);
        bench.log.clear();
        bench.relay->fault({{"kind", "close"}, {"stage", "welcome"}, {"code", row.code},
                            {"reason", row.reason}});
        TaskRig rig({}, bench.options(device++));
        auto lines = rig.finish();
        EXPECT_THAT(reports(lines),
                    ElementsAre("closed " + std::to_string(row.code) + " '" + row.reason + "'", row.stop));
    }
    // 4001 twice without a welcome in between: the second attempt asked for a renewed token.
    fix_random(0xFF);
    bench.relay->fault({{"kind", "close"}, {"stage", "open"}, {"code", 4001}, {"count", 2}});
    TaskRig rig({}, bench.options(device));
    ASSERT_TRUE(bench.until_event(rig, "wait"));
    ASSERT_TRUE(until_sleeper_at(rig.clock(), rig.clock().now() + 1s));
    rig.end_wait();
    auto rest = rig.finish();
    bench.log.insert(bench.log.end(), rest.begin(), rest.end());
    EXPECT_THAT(bench.task_reports(),
                ElementsAre("closed 4001 ''", "wait 1000ms", "closed 4001 ''", "stopped Auth"));
}

// Relays that welcome and then close every connection at once, with a plain close or with
// 4005: the waits keep growing instead of starting again from 1 s each time.
TEST(RelayTaskOverSockets, ARelayThatWelcomesAndClosesIsRedialledEverMoreSlowly) {
    struct Row {
        int code;
        std::string closed;
    };
    for (const Row& row : {Row{1000, "closed 1000 'bye'"}, Row{4005, "closed 4005 'bye'"}}) {
        SCOPED_TRACE(row.code);
        fix_random(0xFF);
        RelayBench bench(false);
        bench.relay->fault({{"kind", "close"}, {"stage", "welcome"}, {"code", row.code},
                            {"reason", "bye"}, {"count", -1}});
        TaskRig rig({}, bench.options());
        std::vector<std::string> waits;
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(bench.until_event(rig, "wait"));
            ASSERT_TRUE(eventually([&] { return rig.clock().sleepers() == 1; }));
            rig.end_wait();
        }
        ASSERT_TRUE(bench.until_event(rig, "wait"));
        EXPECT_THAT(only_waits(bench.log),
                    ElementsAreArray(waits_ms({1000, 2000, 4000, 8000, 16000, 32000})));
        EXPECT_EQ(std::count(bench.log.begin(), bench.log.end(), row.closed), 6);
        EXPECT_GE(std::count(bench.log.begin(), bench.log.end(), "directory"), 6)
            << "every connection was welcomed";
        send_sync_stop_command(rig.commands);
        rig.finish();
    }
}

// ---- The send budget through the relay ----------------------------------------------------------

// A device that has much to say (here: renames, one relay text each) sends no more than the
// budget allows: 15 at once and 15 a second while it is alone, and its third of that, 5 at once
// and 5 a second, while three devices of the account are online.
TEST(RelayTaskOverSockets, EachDeviceStaysInItsBudget) {
    for (std::size_t online : {1u, 3u}) {
        SCOPED_TRACE(online);
        RelayBench bench(false);
        const double share = 15.0 / static_cast<double>(online);
        auto talker = std::make_unique<TaskRig>(std::vector<Attempt>{}, bench.options(1));
        ASSERT_TRUE(eventually([&] { return talker->phase() == SessionPhase::Ready; }));
        std::vector<std::unique_ptr<TaskRig>> others;
        for (std::uint8_t d = 2; d <= online; ++d) {
            others.push_back(std::make_unique<TaskRig>(std::vector<Attempt>{}, bench.options(d)));
            ASSERT_TRUE(eventually([&] { return others.back()->phase() == SessionPhase::Ready; }));
        }
        ASSERT_TRUE(eventually([&] { return talker->device_count() == online; }));
        ManualNetClock& clock = talker->clock();
        // Quiet: only the frames loop's own timers are waiting.
        ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
        const std::uint64_t before = bench.texts_from(1);
        constexpr std::uint64_t k_renames = 40;
        for (std::uint64_t i = 0; i < k_renames; ++i)
            ASSERT_TRUE(send_sync_command(talker->commands,
                                          action::Rename{"name " + std::to_string(i), testing::dev(1)}));
        const auto start = clock.now();
        std::uint64_t sent = 0;
        // Time moves in steps of 50 ms; after each the talker has sent what it may and waits
        // on its budget again.
        while (sent < k_renames && clock.now() - start < 20s) {
            ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
            const double t = std::chrono::duration<double>(clock.now() - start).count();
            sent = bench.texts_from(1) - before;
            ASSERT_LE(static_cast<double>(sent), share + share * t + 1e-9)
                << "after " << t << " s";
            clock.advance(50ms);
        }
        ASSERT_TRUE(eventually([&] { return bench.texts_from(1) - before == k_renames; }));
        // And the budget was used, not overcautious: the last went out about when the share
        // allowed (the bucket was not quite full at the start: the hello came out of it).
        const double took = std::chrono::duration<double>(clock.now() - start).count();
        EXPECT_LE(took, (k_renames - share) / share + 1.0);
        others.clear();
        talker.reset();
    }
}

}  // namespace
}  // namespace nt::sync
