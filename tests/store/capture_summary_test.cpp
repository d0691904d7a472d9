#include "store/capture_summary.hpp"

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "store/rfc3339.hpp"

namespace nt::store {
namespace {

using namespace std::chrono;
using Clock = system_clock;
using B = CaptureBrowser;

const Clock::time_point now = sys_days{year{2024} / 6 / 1} + hours{12};

Contact seen(Clock::duration ago, std::optional<std::uint32_t> protocol = 2) {
    return {format_timestamp_text(now - ago), "1.4.0", protocol};
}

TEST(SummarizeCaptureConnections, ChoosesTheState) {
    const CaptureProblem problem{CaptureProblemKind::host_missing, "no host manifest"};
    const struct {
        const char* name;
        std::map<B, Contact> contacts;
        bool server_problem;
        CaptureState state;
        std::optional<std::int64_t> days_silent;
    } cases[] = {
        {"nothing stored", {}, false, CaptureState::none, std::nullopt},
        {"a problem overrides recent contacts",
         {{B::chrome, seen(hours{1})}},
         true,
         CaptureState::failing,
         std::nullopt},
        {"recent and compatible",
         {{B::chrome, seen(hours{1})}},
         false,
         CaptureState::connected,
         std::nullopt},
        {"recent on protocol 1",
         {{B::edge, seen(hours{1}, 1)}},
         false,
         CaptureState::incompatible,
         std::nullopt},
        {"recent without a protocol",
         {{B::edge, seen(hours{1}, std::nullopt)}},
         false,
         CaptureState::incompatible,
         std::nullopt},
        {"one of two recent ones incompatible",
         {{B::chrome, seen(hours{1})}, {B::firefox, seen(hours{2}, 1)}},
         false,
         CaptureState::incompatible,
         std::nullopt},
        {"all old, the newest 73 hours ago",
         {{B::chrome, seen(hours{80})}, {B::firefox, seen(hours{73})}},
         false,
         CaptureState::lost,
         3},
        {"exactly three days is no longer recent",
         {{B::chrome, seen(seconds{259200})}},
         false,
         CaptureState::lost,
         3},
        {"a contact from the future is recent",
         {{B::chrome, seen(-hours{5})}},
         false,
         CaptureState::connected,
         std::nullopt},
        {"unreadable time",
         {{B::chrome, {"yesterday", std::nullopt, 2}}},
         false,
         CaptureState::lost,
         std::nullopt},
        {"safari is not counted",
         {{B::safari, seen(hours{1})}},
         false,
         CaptureState::none,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connections connections{c.contacts, std::nullopt};
        const auto status = summarize_capture_connections(
            connections, c.server_problem ? std::optional(problem) : std::nullopt, now);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.days_silent, c.days_silent);
        EXPECT_EQ(status.problem.has_value(), c.server_problem);
        EXPECT_EQ(status.detail.has_value(), c.server_problem);
        EXPECT_EQ(status.protocol, 2u);
        EXPECT_EQ(status.system, "linux");
    }
}

TEST(SummarizeCaptureConnections, ListsBrowsersInOrderWithTheirFacts) {
    Connections connections;
    connections.contacts = {{B::safari, seen(hours{1})},
                            {B::firefox, seen(hours{100}, 1)},
                            {B::chrome, seen(hours{1})}};
    connections.last_capture = LastCapture{"2024-06-01T11:00:00.000Z", B::firefox};
    const auto status = summarize_capture_connections(
        connections, CaptureProblem{CaptureProblemKind::channel, "socket in use"}, now);
    EXPECT_EQ(status.state, CaptureState::failing);
    EXPECT_EQ(status.problem, CaptureProblemKind::channel);
    EXPECT_EQ(status.detail, "socket in use");
    EXPECT_EQ(status.last_capture, connections.last_capture);
    ASSERT_EQ(status.browsers.size(), 2u);
    EXPECT_EQ(status.browsers[0],
              (BrowserStatus{B::chrome, seen(hours{1}).last_seen, "1.4.0", 2u, true, true}));
    EXPECT_EQ(status.browsers[1],
              (BrowserStatus{B::firefox, seen(hours{100}).last_seen, "1.4.0", 1u, false, false}));
}

TEST(CaptureNames, WrittenNames) {
    const struct {
        CaptureState state;
        const char* name;
    } states[] = {{CaptureState::connected, "connected"},
                  {CaptureState::lost, "lost"},
                  {CaptureState::incompatible, "incompatible"},
                  {CaptureState::failing, "failing"},
                  {CaptureState::none, "none"}};
    for (const auto& s : states)
        EXPECT_EQ(capture_state_name(s.state), s.name);
    EXPECT_EQ(capture_problem_name(CaptureProblemKind::channel), "channel");
    EXPECT_EQ(capture_problem_name(CaptureProblemKind::registration), "registration");
    EXPECT_EQ(capture_problem_name(CaptureProblemKind::host_missing), "host_missing");
    EXPECT_EQ(capture_browser_name(B::safari), "safari");
}

TEST(Rfc3339, ReadsTheFormsOtherCodeWrites) {
    const auto base = Instant{1717243200, 0};  // 2024-06-01T12:00:00Z
    const struct {
        const char* text;
        std::optional<Instant> at;
    } cases[] = {
        {"2024-06-01T12:00:00Z", base},
        {"2024-06-01T12:00:00.000Z", base},
        {"2024-06-01t12:00:00.5z", Instant{base.seconds, 500000000}},
        {"2024-06-01 14:00:00+02:00", base},
        {"2024-06-01T11:30:00-00:30", base},
        {"2024-06-01T12:00:00.1234567891Z", Instant{base.seconds, 123456789}},
        {"2024-06-01T12:00:00", std::nullopt},
        {"2024-02-30T12:00:00Z", std::nullopt},
        {"2024-06-01T24:00:00Z", std::nullopt},
        {"2024-06-01T12:00:00.Z", std::nullopt},
        {"2024-06-01T12:00:00+0200", std::nullopt},
        {"2024-06-01T12:00:00Z ", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_rfc3339(c.text), c.at) << c.text;
}

TEST(Rfc3339, DifferencesAreCutTowardZero) {
    const Instant a{100, 900000000};
    const Instant b{99, 950000000};
    EXPECT_EQ(whole_milliseconds_between(a, b), 950);
    EXPECT_EQ(whole_milliseconds_between(b, a), -950);
    EXPECT_EQ(whole_seconds_between(a, b), 0);
    EXPECT_EQ(whole_seconds_between(Instant{102, 0}, b), 2);
    EXPECT_EQ(whole_seconds_between(b, Instant{102, 0}), -2);
    EXPECT_FALSE(instant_before(Instant{0, 0}, 62167219201).has_value());
    EXPECT_TRUE(instant_before(Instant{0, 0}, 62167219200).has_value());
}

}  // namespace
}  // namespace nt::store
