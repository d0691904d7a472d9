#include "sync/net_task.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync/net_task_rig.hpp"

namespace nt::sync {
namespace {

using namespace std::chrono_literals;
using namespace task_testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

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
    TaskRig rig({fail("tls handshake failed"), closes(4000, "bye")});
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
    TaskRig rig({closes()});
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
        {"4003 revoked", {closes(4003)}, "stopped Revoked", {}},
        {"4004 update needed", {closes(4004, "")}, "stopped UpdateNeeded", {}},
        {"4008 device limit", {closes(4008, "device_limit")}, "stopped DeviceLimit", {}},
        {"4009 replaced", {closes(4009)}, "stopped Replaced", {}},
        {"4001 twice stops", {closes(4001), closes(4001)}, "stopped Auth", waits_ms({1000})},
        // The second 4001 does not count as twice: the welcome between cleared the retry.
        {"4001 welcome 4001 goes on",
         {closes(4001), welcome_then(closes(4001)), fail()}, std::nullopt, waits_ms({1000, 2000, 4000})},
        {"4001 after a failure still stops on the next 4001",
         {closes(4001), fail(), closes(4001)}, "stopped Auth", waits_ms({1000, 2000})},
        // 4008 for any other reason: at least the 30 s floor, even at the first back-off.
        {"4008 busy waits the floor", {closes(4008, "busy"), fail()}, std::nullopt, waits_ms({30000, 2000})},
        {"4008 without a reason waits the floor", {closes(4008), fail()}, std::nullopt, waits_ms({30000, 2000})},
        {"4008 with a blank after device_limit is not the limit",
         {closes(4008, "device_limit ")}, std::nullopt, waits_ms({30000})},
        {"4008 below a longer back-off changes nothing",
         {fail(), fail(), fail(), fail(), fail(), fail(), closes(4008)}, std::nullopt,
         waits_ms({1000, 2000, 4000, 8000, 16000, 32000, 64000})},
        {"other codes and none change nothing", {closes(1000), closes(4010), closes()}, std::nullopt,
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
        TaskRig rig({closes(4008, "full")});
        EXPECT_THAT(only_waits(rig.until_waiting()), ElementsAre(fill ? "wait 30000ms" : "wait 15000ms"));
        send_sync_stop_command(rig.commands);
        rig.finish();
    }
}

TEST(RelayTask, Close4001AsksForARenewedTokenOnTheNextAttemptOnly) {
    fix_random(0xFF);
    TaskRig rig({closes(4001), welcome_then(closes()), fail()});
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
        TaskRig rig({closes(), until_stop()},
                    {.config = config, .queued = {action::Rename{"x", testing::dev(1)}}});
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
    TaskRig rig({closes(4005), closes(4005), closes(4005), closes(4005), welcome_then(closes(4005), true),
                 closes(4005), closes(4005)});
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
    TaskRig rig({welcome_then(closes()), welcome_then(closes(4001)), welcome_then(closes(4005)),
                 welcome_then(closes(4001)), welcome_then(closes()), welcome_then(closes(), true),
                 fail()});
    EXPECT_THAT(waits_of_failing_attempts(rig, 7),
                ElementsAreArray(waits_ms({1000, 1000, 4000, 8000, 16000, 32000, 2000})));
    send_sync_stop_command(rig.commands);
    rig.finish();
}

TEST(RelayTask, NoActionCutsTheBusyFloor) {
    fix_random(0xFF);
    TaskRig rig({closes(4008), fail()});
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
