// Sessions recorded on the test relay (SyncClientOverTheRelay.RecordSessionsForReplay), replayed
// through the reducer: each event at its time gives the lines the live client logged for it.

#include <gtest/gtest.h>

#include <fstream>

#include "recorded_events.hpp"
#include "sync_service/reducer.hpp"

namespace nt::sync_service {
namespace {

using namespace testing;

const std::filesystem::path k_events = std::filesystem::path(NT_TEST_FIXTURES) / "sync_service" / "events";

// A recording that cannot be opened is noted with its name by the EXPECT, which does not stop; the
// parse of the failed stream then throws and ends the test.
nlohmann::json read_recording(std::string_view session) {
    std::ifstream in(k_events / (std::string(session) + ".json"));
    EXPECT_TRUE(in) << session;
    return nlohmann::json::parse(in);
}

// The lines of one device's replay, all together.
std::vector<std::string> replay(const nlohmann::json& device) {
    // One state serves all of the device's events in turn, so each event is reduced on top of what
    // the earlier ones left, and the order of the recording matters.
    LiveState live;
    live.session.own_id = recorded::id(device.at("own_id"));
    std::vector<std::string> all;
    std::size_t n = 0;
    for (const auto& recorded : device.at("events")) {
        SCOPED_TRACE("event " + std::to_string(n++) + ": " + recorded.at("event").dump());
        const auto event = event_from_json(recorded.at("event"));
        // Reading and writing back must give the recorded JSON, so a member lost in either
        // direction shows even when the reducer logs nothing about it.
        EXPECT_EQ(event_to_json(event), recorded.at("event"));
        // Emptied before each event, so that what stands here after the reduction came from this
        // event alone.
        live.recent_events.clear();
        const auto at = std::chrono::system_clock::time_point(
            std::chrono::milliseconds(recorded.at("at_ms").get<std::int64_t>()));
        reduce_session_event(live, event, at);
        std::vector<std::string> lines;
        // The first 21 characters of a line are not compared; a shorter line would make substr
        // throw std::out_of_range.
        for (const auto& line : live.recent_events)
            lines.push_back(line.substr(21));
        // The whole list counts: an extra, missing or reordered line fails, and an event that
        // logged nothing must log nothing here.
        EXPECT_EQ(lines, recorded.at("lines").get<std::vector<std::string>>());
        all.insert(all.end(), lines.begin(), lines.end());
    }
    return all;
}

bool has_line(const std::vector<std::string>& lines, std::string_view start) {
    return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(start); });
}

TEST(SyncReducerReplay, RecordedSessionsGiveTheirLines) {
    struct Expected {
        const char* session;
        const char* device;
        std::vector<std::string> lines;  // each the start of some line of the replay
    };
    const std::vector<Expected> cases = {
        {"pairing_and_cut", "a", {"pairing: code shown (Hub)", "pairing: paired ", "hello from ",
                                  "directory: 2 active, 0 pending, 0 removed, 2 online, hub ", "stopped: Shutdown"}},
        {"pairing_and_cut", "b", {"pairing: waiting for the hub", "phase Pending", "pairing: code shown (Asking)",
                                  "pairing: paired ", "key epoch Some(0)", "closed: none", "phase Paused(Offline)",
                                  "retrying in ", "stopped: Shutdown"}},
        {"removal", "a", {"key epoch Some(1)", "directory: 1 active, 0 pending, 1 removed, "}},
        {"removal", "b", {"phase Paused(Revoked)", "closed: 4003", "stopped: Revoked"}},
        {"refusals", "a", {"closed: 4001 token_expired", "stopped: Auth"}},
        {"refusals", "b", {"closed: 4008 device_limit", "phase Paused(DeviceLimit)", "stopped: DeviceLimit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.session) + " " + c.device);
        const auto recording = read_recording(c.session);
        const auto& devices = recording.at("devices");
        const auto device = std::ranges::find_if(devices, [&](const auto& d) { return d.at("device") == c.device; });
        // Both asserts must stop the test: the iterator is dereferenced next, and a device without
        // events would replay nothing.
        ASSERT_NE(device, devices.end());
        ASSERT_FALSE(device->at("events").empty());
        const auto lines = replay(*device);
        // Order does not matter here, since replay has already compared the exact lists event by
        // event.
        for (const auto& expected : c.lines)
            EXPECT_TRUE(has_line(lines, expected)) << expected;
    }
}

}  // namespace
}  // namespace nt::sync_service
