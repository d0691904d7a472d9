// The sync state at start-up and the status record built from it.

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "sync/replica_id.hpp"
#include "sync_service/reducer.hpp"
#include "sync_service/status.hpp"
#include "sync_service_support.hpp"

namespace nt::sync_service {
namespace {

using namespace testing;

// Checks the sync state along two routes. The SyncState tests put a SyncApp on a fresh temporary
// folder, drive the live object, and then look at its files, its log or the JSON record that
// build_sync_status makes from it. The SyncStatusRecord tests need no application: inputs() and
// busy_live() supply plain values and derive_sync_status turns them into a record. Tests that
// touch the live notices, the client slot or the count cache directly hold the matching mutex
// while doing so, and release it before calling the state method under test.
sync::DeviceId id_of(std::string_view text) { return *sync::parse_replica_id(text); }

// Directory iteration has no defined order, so the names are sorted to let callers compare them
// with a fixed list.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// Each call builds a new record and so uses up one sequence number. Parsing also drops the order
// of the fields, so a test about order has to look at the text itself.
nlohmann::json status_of(SyncApp& app) {
    return nlohmann::json::parse(sync_status_json(build_sync_status(*app.state, app.app())));
}

TEST(SyncState, FreshStartIsOffAndWritesNothingButTheLog) {
    SyncApp app(fresh_folder("fresh"));
    auto first = status_of(app);
    auto second = status_of(app);
    EXPECT_EQ(second["seq"].get<std::uint64_t>(), first["seq"].get<std::uint64_t>() + 1);
    EXPECT_EQ(second["device"]["id"], first["device"]["id"]);
    // The id is not known beforehand, so it is taken from the record and spliced into the expected
    // text, as is the computer's name.
    const std::string id = first["device"]["id"];
    // Only the step of one between two consecutive records is checked; the number itself is kept
    // out of the comparison.
    first.erase("seq");
    const auto expected = nlohmann::json::parse(
        R"({"enabled":false,"available":true,"phase":{"state":"off"},"is_hub":false,"hub":null,
            "device":{"id":")" + id + R"(","name":")" + computer_name() + R"(","online":false,
            "is_hub":false,"status":"unregistered","last_seen":null,"platform":"linux","app":"1.2.3",
            "last_sync_at":null},"devices":[],"pairing":null,"last_sync_at":null,"error":null,
            "hub_change":null,"notices":[],"bookmarks":null,"clock_offset_ms":null,
            "update_from":null,"epoch":null})");
    EXPECT_EQ(first, expected);
    // The field order is the record's own.
    const std::string text = sync_status_json(build_sync_status(*app.state, app.app()));
    // The comparison of parsed objects above passes with the fields in any order, so the order is
    // checked here on the raw text, at the beginning and at the end of the record.
    EXPECT_TRUE(text.starts_with(R"({"enabled":false,"available":true,"phase":{"state":"off"},"is_hub")"));
    EXPECT_NE(text.find(R"("epoch":null,"seq":)"), std::string::npos);

    // The flush has to come before the file is read, or the start line might not be there yet.
    flush_sync_log(*app.state->sync_log);
    // Two status records have already shown a device id by now, yet no sync-device.json exists:
    // showing an id does not store it.
    EXPECT_EQ(folder_names(app.folder), std::vector<std::string>{"sync.log"});
    const std::string log = read_file(app.folder / "sync.log");
    EXPECT_TRUE(log.ends_with(" app 1.2.3 on linux started, sync off\n")) << log;

    // Enabling keeps the id that was shown.
    auto kept = ensure_device_identity(*app.state);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(sync::uuid_text(kept->device_id), id);
    EXPECT_TRUE(fs::exists(app.folder / "sync-device.json"));
    // The mask keeps the nine read, write and execute bits. Equality with owner read and write
    // (0600) then also proves that group and others have no access.
    EXPECT_EQ(fs::status(app.folder / "sync-device.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// The library is never opened here, so an enabled state with a relay address stops at
// library_not_ready. An address that is empty or only white space gives no_service instead.
// Settings that do not parse, such as the row without its closing brace or the one with a byte
// order mark, count as off.
TEST(SyncState, SettingsFileDecidesThePhase) {
    struct Case {
        std::string_view settings;
        std::string relay;
        std::string_view phase;
    };
    const Case cases[] = {
        {R"({"enabled":true})", "", R"({"state":"unavailable","reason":"no_service"})"},
        {R"({"enabled":true})", "  \t", R"({"state":"unavailable","reason":"no_service"})"},
        {R"({"enabled":true})", "wss://r.example/v1/sync",
         R"({"state":"unavailable","reason":"library_not_ready"})"},
        {R"({"enabled":true)", "wss://r.example/v1/sync", R"({"state":"off"})"},
        {"\xEF\xBB\xBF{\"enabled\":true}", "wss://r.example/v1/sync", R"({"state":"off"})"},
    };
    for (const auto& c : cases) {
        // The path depends on the name, the test and the process, so it is the same for each row;
        // fresh_folder empties it, which keeps one row's files from reaching the next.
        const fs::path folder = fresh_folder("phase");
        // The settings must be on disk before SyncApp is constructed, because its constructor sets
        // up the sync state.
        write_file(folder / "sync.json", c.settings);
        SyncApp app(folder, c.relay);
        const auto status = status_of(app);
        EXPECT_EQ(status["phase"], nlohmann::json::parse(c.phase)) << c.settings << " " << c.relay;
        // Availability follows the relay address alone: the rows with broken settings are off but
        // still available.
        EXPECT_EQ(status["available"], !trim_white_space(c.relay).empty());
        flush_sync_log(*app.state->sync_log);
        // The start line in the log follows the enabled flag and not the phase, so an enabled but
        // unavailable state still logs "sync on".
        const bool on = status["enabled"];
        EXPECT_TRUE(read_file(folder / "sync.log").ends_with(on ? "sync on\n" : "sync off\n"));
    }
}

TEST(SyncState, BrokenSettingsAreOverwrittenByTheNextWrite) {
    const fs::path folder = fresh_folder("broken");
    write_file(folder / "sync.json", "{{{");
    SyncApp app(folder);
    EXPECT_FALSE(app.state->sync_enabled());
    ASSERT_TRUE(app.state->write_sync_settings(true, false));
    // The exact text shows that nothing of the old content survives, and it fixes the two-space
    // indent and the missing final newline.
    EXPECT_EQ(read_file(folder / "sync.json"),
              "{\n  \"enabled\": true,\n  \"last_sync_at\": null,\n  \"rejoining\": false\n}");
    EXPECT_TRUE(app.state->sync_enabled());
    // The temporary name beside the settings file must be gone once the write has succeeded.
    EXPECT_FALSE(fs::exists(folder / "sync.json.tmp"));
}

TEST(SyncState, TwoNoticeSavesAtOnceEachWriteAWholeFile) {
    SyncApp app(fresh_folder("notices"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Ids are t * 100 + i, so the threads use 0 to 19, 100 to 119, 200 to 219 and 300 to
            // 319 and never share one.
            for (int i = 0; i < 20; ++i) {
                {
                    // The lock covers only the push. Saving happens after its release, so saves
                    // from different threads can overlap, which is the situation under test.
                    std::lock_guard hold(app.state->live_mutex);
                    push_notice(app.state->live.notices,
                                StartedOver{"started-over-" + std::to_string(t * 100 + i), "x",
                                            std::nullopt, Time{}});
                }
                // A failed assertion returns from the lambda only: it ends this thread's loop
                // while the other threads carry on.
                ASSERT_TRUE(app.state->save_sync_notices());
            }
        });
    for (auto& t : threads)
        t.join();
    auto read = parse_json_sync_notices_file(read_file(app.folder / "sync-notices.json"));
    ASSERT_TRUE(read);
    std::lock_guard hold(app.state->live_mutex);
    // Equality with the live notices asks for more than a file that parses: a save that wrote an
    // older snapshot last would leave notices missing here.
    EXPECT_EQ(*read, app.state->live.notices);
}

TEST(SyncState, ForgettingKnownDevicesWritesOnlyWhenThereWereSome) {
    SyncApp app(fresh_folder("forget"));
    ASSERT_TRUE(app.state->forget_known_devices());
    EXPECT_FALSE(fs::exists(app.folder / "sync-notices.json"));
    {
        std::lock_guard hold(app.state->live_mutex);
        // An empty set is not the same as no value. With no value the call above succeeded without
        // creating a file; with a set present, even an empty one, the file is written.
        app.state->live.notices.known = std::set<sync::DeviceId>{};
    }
    ASSERT_TRUE(app.state->forget_known_devices());
    EXPECT_TRUE(fs::exists(app.folder / "sync-notices.json"));
}

// Each client slot carries a number, and client_finished acts only when its argument matches the
// slot. With 2 in place, a late report from client 1 neither clears the slot nor sends anything;
// the report for 2 empties it, and a stop command arrives on the channel.
TEST(SyncState, ClientFinishedLeavesANewerClientAlone) {
    SyncApp app(fresh_folder("client"));
    auto [sender, receiver] = sync::make_command_channel();
    {
        std::lock_guard hold(app.state->client_mutex);
        auto handle = std::make_unique<SyncClientHandle>();
        handle->commands = sender;
        app.state->client = ClientSlot{std::move(handle), 2};
    }
    app.state->client_finished(1);
    EXPECT_TRUE(app.state->running_client().has_value());
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
    app.state->client_finished(2);
    EXPECT_FALSE(app.state->running_client().has_value());
    auto stop = receiver.try_receive();
    ASSERT_TRUE(stop);
    EXPECT_TRUE(std::holds_alternative<sync::StopCommand>(*stop));
}

TEST(SyncState, LibraryEventsInvalidateTheCountAndWakeTheStartTask) {
    SyncApp app(fresh_folder("events"));
    int told = 0;
    // Listeners run without a page, and one that throws stops neither the others nor the sender.
    app.core->services().listen_app_event("library-invalidated",
                                          [](std::string_view) { throw std::runtime_error("x"); });
    app.core->services().listen_app_event("library-invalidated", [&](std::string_view) { ++told; });
    for (const std::string_view event : {"library-status", "library-invalidated"}) {
        {
            std::lock_guard hold(app.state->count_mutex);
            // The flag is set by hand so that the event has something to invalidate. The lock is
            // released before emit, since the cache changes while the event is delivered.
            app.state->bookmark_count_cache.valid = true;
        }
        // Taking the wake signal also clears it: in the second round this is false although the
        // first event had set it.
        EXPECT_FALSE(app.state->wake.take());
        app.app().emit(event, "null");
        EXPECT_TRUE(app.state->wake.take()) << event;
        std::lock_guard hold(app.state->count_mutex);
        EXPECT_FALSE(app.state->bookmark_count_cache.valid) << event;
    }
    // Of the two events in the loop only one is library-invalidated, so the counting listener ran
    // once, despite the throwing listener registered before it.
    EXPECT_EQ(told, 1);
    // An unrelated event must leave the start task asleep.
    app.app().emit("sync-status", "{}");
    EXPECT_FALSE(app.state->wake.take());
}

TEST(SyncState, BookmarkCountIsCachedAndOnlyTriedUnderTheLock) {
    SyncApp app(fresh_folder("count"));
    // No library has been registered yet, so there is no count at all, which is different from a
    // count of zero.
    EXPECT_EQ(sync_bookmark_count(*app.state, app.app()), std::nullopt);
    auto db = app.open_library();
    const auto add = [&](std::string_view uid, bool trashed) {
        // The guard lives until the lambda returns, so the connection is free again before the
        // next count.
        auto guard = db->connection.lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE((**guard).execute(
            std::string("INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at) "
                        "VALUES (?1, 'https://' || ?1 || '.example/', 'T', 'x.example', "
                        "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z', ") +
                (trashed ? "'2024-01-02T00:00:00.000Z')" : "NULL)"),
            std::string(uid)));
    };
    // Runs `check` while another thread holds the library lock.
    const auto while_held = [&](const std::function<void()>& check) {
        // The first promise reports that the holder has the lock, the second tells it to let go.
        // The check must not wait for the library lock, because the holder releases it only after
        // the check has returned.
        std::promise<void> held, done;
        std::thread holder([&] {
            auto guard = db->connection.lock();
            held.set_value();
            done.get_future().wait();
        });
        held.get_future().wait();
        check();
        done.set_value();
        holder.join();
    };
    // Held by someone else before any count: nothing to show.
    while_held([&] { EXPECT_EQ(sync_bookmark_count(*app.state, app.app()), std::nullopt); });
    add("a", false);
    add("b", true);
    // Two rows exist, but the one with a deleted_at time is not counted.
    EXPECT_EQ(sync_bookmark_count(*app.state, app.app()), 1);
    add("c", false);
    // The new row shows at once, although the test emits no library event in between.
    EXPECT_EQ(sync_bookmark_count(*app.state, app.app()), 2);
    while_held([&] {
        // With the lock taken elsewhere the last count of 2 is returned instead of nothing, and
        // the status record shows the same number.
        EXPECT_EQ(sync_bookmark_count(*app.state, app.app()), 2);
        EXPECT_EQ(build_sync_status(*app.state, app.app()).bookmarks, 2);
    });
}

// ---- The status from the live state -------------------------------------------------------

const sync::DeviceId k_own = id_of("11111111-0000-4000-8000-000000000000");
const sync::DeviceId k_hub = id_of("22222222-0000-4000-8000-000000000000");
const sync::DeviceId k_gone = id_of("33333333-0000-4000-8000-000000000000");

StatusInputs inputs(bool enabled = true) {
    StatusInputs in;
    in.own_id = k_own;
    in.own_name = "Mine";
    in.enabled = enabled;
    in.available = true;
    in.library_ready = true;
    // The trailing control character is there on purpose: the record is expected to carry the
    // plain "1.2.3".
    in.app_version = "1.2.3\x01";
    return in;
}

// Fills the roster, hub, online set, phase, pairing, error, notices and device facts at once, so a
// test can tell what derive_sync_status hides from what was never there.
LiveState busy_live() {
    LiveState live;
    live.session.roster = {
        {k_hub, "Hub", {}, sync::DeviceStatus::active, 5},
        {k_own, "Mine", {}, sync::DeviceStatus::active, 6},
        {k_gone, "Gone", {}, sync::DeviceStatus::revoked, 7},
    };
    live.session.hub = k_hub;
    live.session.online = {k_hub, k_own};
    live.session.phase = sync::PhaseSummary{sync::PhaseSummary::Kind::Online};
    live.session.pairing = PairingProgress{PairingRole::Asking, "p", "Peer", std::nullopt};
    live.status_error = SyncErrorCode::PairingBusy;
    live.notices.list.push_back(StartedOver{"started-over-1", "b", std::nullopt, Time{}});
    live.device_facts[k_hub] = PeerFacts{"linux", "9.9", std::nullopt};
    return live;
}

// The same live state is read twice, with only the enabled flag changed. Off overrides the
// session's Online phase and drops pairing, error and notices, while the devices and the hub stay.
TEST(SyncStatusRecord, OffHidesTheSessionsProgressButNotTheDevices) {
    const LiveState live = busy_live();
    const SyncStatus off = derive_sync_status(inputs(false), live);
    EXPECT_EQ(off.phase.state, SyncPhase::State::Off);
    EXPECT_FALSE(off.pairing);
    EXPECT_FALSE(off.error);
    EXPECT_TRUE(off.notices.empty());
    // The roster has three entries; the revoked one is left out.
    EXPECT_EQ(off.devices.size(), 2u);
    EXPECT_EQ(off.hub, sync::uuid_text(k_hub));

    const SyncStatus on = derive_sync_status(inputs(true), live);
    EXPECT_EQ(on.phase.state, SyncPhase::State::Online);
    EXPECT_TRUE(on.pairing);
    EXPECT_EQ(on.error, SyncErrorCode::PairingBusy);
    EXPECT_EQ(on.notices.size(), 1u);
    // The size is asserted because the lines below index into the list.
    ASSERT_EQ(on.devices.size(), 2u);
    EXPECT_EQ(on.devices[0].platform, "linux");
    // This device appears in the list as well as in the record's own device field.
    EXPECT_EQ(on.devices[1].id, sync::uuid_text(k_own));
    EXPECT_TRUE(on.device.online);
    EXPECT_EQ(on.device.app, "1.2.3");
    EXPECT_EQ(on.device.platform, "linux");
}

// Each row alters a state that would otherwise read as Online, so the expected phase shows which
// input wins. A library that is not ready and a stop reason both outrank the session's phase.
TEST(SyncStatusRecord, PhaseRules) {
    struct Case {
        std::function<void(StatusInputs&, LiveState&)> set;
        std::string_view phase;
        bool update_from;
    };
    const Case cases[] = {
        {[](StatusInputs& in, LiveState&) { in.library_ready = false; },
         R"({"state":"unavailable","reason":"library_not_ready"})", false},
        {[](StatusInputs&, LiveState& l) { l.stop_reason = StopReason::Auth; },
         R"({"state":"paused","reason":"signed_out"})", false},
        {[](StatusInputs&, LiveState& l) {
             l.stop_reason = StopReason::UpdateNeeded;
             // The device to update from is set here too, but the record leaves it null when the
             // pause comes from the stop reason; the next row, paused by the session itself, does
             // report it.
             l.session.update_from = k_hub;
         },
         R"({"state":"paused","reason":"update_needed"})", false},
        {[](StatusInputs&, LiveState& l) {
             l.session.phase = sync::PhaseSummary{sync::PhaseSummary::Kind::Paused, 0, 0,
                                                  sync::PauseReason::UpdateNeeded};
             l.session.update_from = k_hub;
         },
         R"({"state":"paused","reason":"update_needed"})", true},
        {[](StatusInputs&, LiveState& l) {
             // The two numbers come out as done and total: 3 of 10.
             l.session.phase = sync::PhaseSummary{sync::PhaseSummary::Kind::Syncing, 3, 10};
         },
         R"({"state":"syncing","done":3,"total":10})", false},
        {[](StatusInputs&, LiveState& l) { l.session.phase.reset(); }, R"({"state":"connecting"})",
         false},
        // Signed out with sync on and no client: not "connecting" for ever.
        {[](StatusInputs& in, LiveState& l) {
             // Without a session phase the row above yields "connecting"; the start state for a
             // missing token turns the same situation into a pause.
             l.session.phase.reset();
             in.start_state = std::string(k_start_state_no_token);
         },
         R"({"state":"paused","reason":"signed_out"})", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Inputs and live state are rebuilt for each row, because the row's function modifies them
        // in place.
        StatusInputs in = inputs();
        LiveState live = busy_live();
        cases[i].set(in, live);
        const SyncStatus s = derive_sync_status(in, live);
        json::JsonWriter w;
        write_json(w, s);
        const auto j = nlohmann::json::parse(w.text());
        EXPECT_EQ(j["phase"], nlohmann::json::parse(cases[i].phase)) << i;
        // Only the kind of the value is checked: a string where a device is named, otherwise not.
        EXPECT_EQ(j["update_from"].is_string(), cases[i].update_from) << i;
    }
}

TEST(SyncStatusRecord, ThisDeviceOutsideTheRosterAndRevoked) {
    LiveState live;
    // With an empty roster there is no entry to read, so the name comes from the inputs and the
    // status is unregistered.
    SyncStatus s = derive_sync_status(inputs(), live);
    EXPECT_EQ(s.device.status, RegistrationStatus::Unregistered);
    EXPECT_FALSE(s.device.online);
    EXPECT_EQ(s.device.last_seen, std::nullopt);
    EXPECT_EQ(s.device.name, "Mine");

    // Revocation hides the entry from the device list, yet the device's own field still reports
    // it.
    live.session.roster = {{k_own, "Mine", {}, sync::DeviceStatus::revoked, 6}};
    s = derive_sync_status(inputs(), live);
    EXPECT_EQ(s.device.status, RegistrationStatus::Revoked);
    EXPECT_TRUE(s.devices.empty());
}

}  // namespace
}  // namespace nt::sync_service
