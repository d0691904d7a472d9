// The status reducer: for each event, the lines it logs, the jobs it answers and what it
// changes in the live state.

#include <gtest/gtest.h>

#include "sync/replica_id.hpp"
#include "sync_service/reducer.hpp"

namespace nt::sync_service {
namespace {

using Clock = std::chrono::system_clock;
using sync::PhaseSummary;
namespace out = sync::output;
namespace ev = sync::client_event;

// Feeds client events to reduce_session_event on a LiveState and checks three results: the log
// lines, the jobs returned and the state left behind. Small builders wrap a phase, directory or
// pairing end as a ClientEvent, and EventRun applies it at a time the test picks, so no real clock
// is involved. State carries over from one event to the next within an EventRun, so the order of
// calls in a test is part of what it checks. The last two tests call the line buffer and the
// failure classifier directly.
sync::DeviceId id_of(std::string_view text) { return *sync::parse_replica_id(text); }

// The ids differ in their first eight characters, the part that log lines print, so a line naming
// the wrong device can't pass unnoticed.
const sync::DeviceId k_own = id_of("11111111-0000-4000-8000-000000000000");
const sync::DeviceId k_hub = id_of("22222222-0000-4000-8000-000000000000");
const sync::DeviceId k_new = id_of("33333333-0000-4000-8000-000000000000");
const sync::DeviceId k_old = id_of("44444444-0000-4000-8000-000000000000");

// In UTC this is 2023-11-14T22:13:20Z, the time RecentEventsKeepForty expects in front of its
// line.
const Clock::time_point k_t0 = Clock::time_point(std::chrono::seconds(1'700'000'000));

// Runs events one after another and keeps the texts of the lines (without their times).
struct EventRun {
    // Lives through the whole run, as does lines, while jobs holds just what the latest event
    // returned.
    LiveState live;
    std::vector<std::string> lines;
    std::vector<ClientJob> jobs;

    // The own id has to be there before the first event: directories and hellos are judged by
    // whether they speak of this device.
    EventRun() { live.session.own_id = k_own; }

    EventRun& at(Clock::time_point when, const sync::ClientEvent& event) {
        // Emptied before the event so that what is found afterwards came from this event alone;
        // otherwise the loop below would copy earlier lines a second time.
        live.recent_events.clear();
        jobs = reduce_session_event(live, event, when);
        // Each line is "<20-character time> <text>".
        for (const auto& line : live.recent_events)
            lines.push_back(line.substr(21));
        return *this;
    }
    // Events sent this way all happen at the same instant. Tests about elapsed time use at()
    // instead.
    EventRun& on(const sync::ClientEvent& event) { return at(k_t0, event); }
};

sync::ClientEvent phase(PhaseSummary::Kind kind, std::uint64_t done = 0, std::uint64_t total = 0) {
    return sync::SessionOutput(out::PhaseChanged{PhaseSummary{kind, done, total}});
}

// Who is online is a list of its own, apart from the devices, so by default a directory reports 0
// online even with active devices in it.
sync::ClientEvent directory(std::optional<sync::DeviceId> hub, std::vector<sync::DeviceInfo> devices,
                            std::vector<sync::DeviceId> online = {}) {
    return sync::SessionOutput(out::Directory{hub, std::move(devices), std::move(online)});
}

sync::DeviceInfo device(const sync::DeviceId& id, std::string name, sync::DeviceStatus status) {
    return {id, std::move(name), {}, status, 0};
}

sync::ClientEvent pairing_ended(sync::PairingEndReason reason) {
    sync::PairingEvent e;
    e.kind = sync::PairingEvent::Kind::Ended;
    e.device = k_hub;
    e.reason = reason;
    return sync::SessionOutput(e);
}

// Looks at the job's type alone; neither its contents nor how many there are is checked.
template <typename Job>
bool has_job(const std::vector<ClientJob>& jobs) {
    return std::ranges::any_of(jobs, [](const ClientJob& j) { return std::holds_alternative<Job>(j); });
}

// Goes through three sync rounds ending at 0 s, 30 s and 62 s. The first and third ask for the
// settings to be saved; the second, 30 s after a save, moves last_sync_at in memory without one.
TEST(SyncReducer, SyncingCountsAndRoundSaves) {
    EventRun r;
    r.on(phase(PhaseSummary::Kind::Syncing, 0, 10));
    r.on(phase(PhaseSummary::Kind::Syncing, 3, 10));
    // Two Syncing events give one line: the second changes only the done count, which the line
    // doesn't show.
    EXPECT_EQ(r.lines, std::vector<std::string>{"phase Syncing (about 10 changes)"});
    // Progress still reaches the live state although it was not logged.
    EXPECT_EQ(r.live.session.phase->done, 3u);
    r.at(k_t0, phase(PhaseSummary::Kind::Online));
    EXPECT_TRUE(has_job<job::SaveSettings>(r.jobs));
    EXPECT_EQ(r.live.last_sync_at, k_t0);
    r.at(k_t0 + std::chrono::seconds(10), phase(PhaseSummary::Kind::Syncing, 0, 1));
    r.at(k_t0 + std::chrono::seconds(30), phase(PhaseSummary::Kind::Online));
    EXPECT_FALSE(has_job<job::SaveSettings>(r.jobs));
    EXPECT_EQ(r.live.last_sync_at, k_t0 + std::chrono::seconds(30));
    // A new Syncing comes before the next Online so that this Online ends a round, 62 s after the
    // save at k_t0.
    r.at(k_t0 + std::chrono::seconds(61), phase(PhaseSummary::Kind::Syncing, 0, 1));
    r.at(k_t0 + std::chrono::seconds(62), phase(PhaseSummary::Kind::Online));
    EXPECT_TRUE(has_job<job::SaveSettings>(r.jobs));
    EXPECT_EQ(r.lines.back(), "phase Online");
}

TEST(SyncReducer, StartedOverOncePerEpoch) {
    EventRun r;
    // The name ends in U+202E, an invisible character that reverses text direction. It must not
    // reach the notice, so "Desk" is expected below.
    r.on(sync::SessionOutput(out::StartedOver{5, k_hub, 1'700'000'000'000, "Desk\u202E"}));
    EXPECT_TRUE(has_job<job::SaveNotices>(r.jobs));
    ASSERT_EQ(r.live.notices.list.size(), 1u);
    const auto& n = std::get<StartedOver>(r.live.notices.list[0]);
    EXPECT_EQ(n.id, "started-over-5");
    EXPECT_EQ(n.by_name, "Desk");
    EXPECT_EQ(n.at, *time_from_unix_millis(1'700'000'000'000));
    // Epoch 5 again, now without time or name: the notice already made stays as it is and nothing
    // is saved.
    r.on(sync::SessionOutput(out::StartedOver{5, k_hub, 0, std::nullopt}));
    EXPECT_TRUE(r.jobs.empty());
    // An older epoch, 4 after 5, makes no notice either, but its line is still logged.
    r.on(sync::SessionOutput(out::StartedOver{4, k_hub, 0, std::nullopt}));
    EXPECT_TRUE(r.jobs.empty());
    EXPECT_EQ(r.live.notices.list.size(), 1u);
    EXPECT_EQ(r.lines.back(), "started over by 22222222 to epoch 4");
    // A time the calendar cannot hold falls back to now.
    r.on(sync::SessionOutput(out::StartedOver{6, k_hub, ~std::uint64_t{0}, std::nullopt}));
    // 2^64 - 1 milliseconds is out of range, and on() passes k_t0 as now. The notice of epoch 6 is
    // found at index 0, where that of epoch 5 was.
    EXPECT_EQ(std::get<StartedOver>(r.live.notices.list[0]).at, k_t0);
}

TEST(SyncReducer, DirectoryKnownDevicesAndNotices) {
    EventRun r;
    const auto hub = device(k_hub, "Hub", sync::DeviceStatus::active);
    const auto mine = device(k_own, "Mine", sync::DeviceStatus::active);
    // The first directory sets the baseline: its devices become known without a notice, or a fresh
    // install would announce devices that were there before it.
    r.on(directory(k_hub, {hub, mine}));
    EXPECT_TRUE(r.live.notices.list.empty());
    // This device is left out of the known set, though it is in the list.
    EXPECT_EQ(r.live.notices.known, (std::set{k_hub}));
    EXPECT_TRUE(has_job<job::SaveNotices>(r.jobs));
    EXPECT_EQ(r.lines.back(), "directory: 2 active, 0 pending, 0 removed, 0 online, hub 22222222, this device Active");
    // The same list again: no line, no save.
    const auto lines = r.lines.size();
    r.on(directory(k_hub, {hub, mine}));
    EXPECT_EQ(r.lines.size(), lines);
    EXPECT_TRUE(r.jobs.empty());
    // The hex escape ends at the space, which is no hex digit, so the name holds one control
    // character. The notice drops it and keeps the space.
    r.on(directory(k_hub, {hub, mine, device(k_new, "New\x07 one", sync::DeviceStatus::active)}));
    ASSERT_EQ(r.live.notices.list.size(), 1u);
    const auto& added = std::get<DeviceAdded>(r.live.notices.list[0]);
    EXPECT_EQ(added.id, "device-added-" + sync::uuid_text(k_new));
    EXPECT_EQ(added.name, "New one");
    // The adder's name is that of the hub, as given in the same directory.
    EXPECT_EQ(added.by_name, "Hub");

    // On the hub no notice is made.
    EventRun h;
    // Now this device is the hub itself. The new device still becomes known, but no notice tells
    // the hub about it.
    h.live.session.own_id = k_hub;
    h.on(directory(k_hub, {hub}));
    h.on(directory(k_hub, {hub, device(k_new, "New", sync::DeviceStatus::active)}));
    EXPECT_TRUE(h.live.notices.list.empty());
    EXPECT_EQ(h.live.notices.known, (std::set{k_new}));
}

// Facts go for two different reasons: k_old is missing from the list, and k_new is listed but
// revoked. Since this device isn't in the list, the line ends in "unlisted".
TEST(SyncReducer, DirectoryDropsFactsOfDevicesThatLeft) {
    EventRun r;
    r.live.device_facts[k_old] = PeerFacts{"linux", "1", std::nullopt};
    r.live.device_facts[k_new] = PeerFacts{"linux", "1", std::nullopt};
    r.on(directory(k_hub, {device(k_hub, "Hub", sync::DeviceStatus::active),
                           device(k_new, "New", sync::DeviceStatus::revoked)}));
    EXPECT_TRUE(r.live.device_facts.empty());
    EXPECT_TRUE(has_job<job::SaveDeviceFacts>(r.jobs));
    EXPECT_EQ(r.lines.back(), "directory: 1 active, 0 pending, 1 removed, 0 online, hub 22222222, this device unlisted");
}

TEST(SyncReducer, PairingBusyRetriesRejectedEndsRejoining) {
    EventRun r;
    // While rejoining, the device asks the hub to pair by itself. The steps below show which
    // endings let it go on asking.
    r.live.rejoining = true;
    r.on(phase(PhaseSummary::Kind::Pending));
    EXPECT_TRUE(has_job<job::PairWithHub>(r.jobs));
    // The hub is online and this device is still pending, the situation in which a directory can
    // set off another pairing request.
    const auto pending_dir = directory(k_hub, {device(k_hub, "Hub", sync::DeviceStatus::active),
                                               device(k_own, "Mine", sync::DeviceStatus::pending)},
                                       {k_hub});
    // Busy is a passing refusal: the error is shown, rejoining stays on with nothing to save, and
    // the next directory asks again.
    r.on(pairing_ended(sync::PairingEndReason::Busy));
    EXPECT_EQ(r.live.status_error, SyncErrorCode::PairingBusy);
    EXPECT_TRUE(r.live.rejoining);
    EXPECT_FALSE(has_job<job::SaveSettings>(r.jobs));
    r.on(pending_dir);
    EXPECT_TRUE(has_job<job::PairWithHub>(r.jobs));
    EXPECT_EQ(r.lines.back().substr(0, 10), "directory:");

    // Rejected is a final answer: rejoining ends, and that has to be saved so it isn't taken up
    // again later.
    r.on(pairing_ended(sync::PairingEndReason::Rejected));
    EXPECT_FALSE(r.live.rejoining);
    EXPECT_TRUE(has_job<job::SaveSettings>(r.jobs));
    EXPECT_EQ(r.lines.back(), "pairing: failed with 22222222: Rejected");
    // Without this the same list would count as old news, and the missing job below would say
    // nothing about the refusal.
    r.live.session.last_directory_line.reset();
    r.on(pending_dir);
    EXPECT_FALSE(has_job<job::PairWithHub>(r.jobs));
    // A new entry into Pending still asks.
    r.on(phase(PhaseSummary::Kind::Online));
    // The phase was Pending since the start of the test; Online in between makes this a new entry
    // and not a repeat.
    r.on(phase(PhaseSummary::Kind::Pending));
    EXPECT_TRUE(has_job<job::PairWithHub>(r.jobs));
    // Waiting for the hub forgets the refusal.
    sync::PairingEvent waiting;
    waiting.kind = sync::PairingEvent::Kind::WaitingForHub;
    waiting.device = k_hub;
    waiting.name = "Hub";
    r.on(sync::SessionOutput(waiting));
    EXPECT_EQ(r.live.status_error, std::nullopt);
    ASSERT_TRUE(r.live.session.pairing);
    // The state keeps the full id, where the log lines show its first eight characters.
    EXPECT_EQ(r.live.session.pairing->peer, sync::uuid_text(k_hub));
}

TEST(SyncReducer, ErrorLinesAndCodes) {
    // A case without a code is an error that is logged but not shown as the status error, such as
    // a refused connection or a peer's ClockSkew.
    struct Case {
        out::Error error;
        std::string line;
        std::optional<SyncErrorCode> code;
    };
    using K = sync::SessionErrorKind;
    const Case cases[] = {
        {{K::RelayError, "stale_sign_in"}, "error: relay stale_sign_in", SyncErrorCode::StaleSignIn},
        {{K::RelayError, "forbidden"}, "error: relay forbidden", SyncErrorCode::RelayRefused},
        {{K::RelayError, "unavailable"}, "error: relay unavailable", SyncErrorCode::StartOverUnavailable},
        {{K::RelayError, "connect: Connection refused"}, "error: connect: refused", std::nullopt},
        {{K::RelayError, "HTTP error: 503 while upgrading"}, "error: connect: http 503", std::nullopt},
        {{K::LibraryFailed, "disk I/O error"}, "error: library failed: disk I/O error",
         SyncErrorCode::LibraryFailed},
        {{K::LibraryFailed, ""}, "error: library failed", SyncErrorCode::LibraryFailed},
        {{K::PeerError, "", k_hub, sync::PeerErrorCode::ClockSkew}, "error: peer 22222222 ClockSkew",
         std::nullopt},
        {{K::PeerError, "", k_hub, sync::PeerErrorCode::Busy}, "error: peer 22222222 Busy",
         SyncErrorCode::PeerError},
        {{K::UntrustedHub, "", k_hub}, "error: untrusted hub 22222222", SyncErrorCode::UntrustedHub},
        {{K::NotAllowed, "only the hub removes devices"},
         "error: not allowed: only the hub removes devices", SyncErrorCode::NotAllowed},
    };
    // Each case gets a fresh run, so an error code left by one can't show up in the next, which
    // matters for those that expect none.
    for (const auto& c : cases) {
        EventRun r;
        r.on(sync::SessionOutput(c.error));
        EXPECT_EQ(r.lines, std::vector<std::string>{c.line});
        EXPECT_EQ(r.live.status_error, c.code) << c.line;
    }
}

TEST(SyncReducer, ConnectionReports) {
    EventRun r;
    r.on(ev::ConnectionClosed{});
    r.on(ev::ConnectionClosed{4008, "device_limit"});
    // The reason "Bye" is logged as "other", while "device_limit" is logged as it came. With no
    // code at all the line reads "closed: none " and keeps its last space.
    r.on(ev::ConnectionClosed{1000, "Bye"});
    // 2700 ms is logged as 2 s: the part below a second is cut off, not rounded.
    r.on(ev::ReconnectScheduled{std::chrono::milliseconds(2700)});
    EXPECT_EQ(r.lines, (std::vector<std::string>{"closed: none ", "closed: 4008 device_limit",
                                                 "closed: 1000 other", "retrying in 2 s"}));
    // Set by hand so that the stop below has a phase and an online list to clear.
    r.live.session.phase = PhaseSummary{PhaseSummary::Kind::Online};
    r.live.session.online = {k_hub};
    r.on(ev::ClientStopped{StopReason::Shutdown});
    EXPECT_EQ(r.lines.back(), "stopped: Shutdown");
    // A shutdown is logged but not kept as a stop reason; Revoked below is kept.
    EXPECT_EQ(r.live.stop_reason, std::nullopt);
    EXPECT_FALSE(r.live.session.phase);
    EXPECT_TRUE(r.live.session.online.empty());
    r.on(ev::ClientStopped{StopReason::Revoked});
    EXPECT_EQ(r.live.stop_reason, StopReason::Revoked);
}

TEST(SyncReducer, KeyEpochHelloAndSynced) {
    EventRun r;
    r.live.status_error = SyncErrorCode::KeyLost;
    // Having no key must not clear KeyLost. Only the event with a key does, two lines on.
    r.on(sync::SessionOutput(out::KeyEpoch{false, 0}));
    EXPECT_EQ(r.live.status_error, SyncErrorCode::KeyLost);
    r.on(sync::SessionOutput(out::KeyEpoch{true, 7}));
    EXPECT_EQ(r.live.status_error, std::nullopt);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"key epoch None", "key epoch Some(7)"}));
    // A new key epoch while rejoining means the device is in again: rejoining ends, and the old
    // last sync time no longer counts.
    r.live.rejoining = true;
    r.live.last_sync_at = k_t0;
    r.on(sync::SessionOutput(out::KeyEpoch{true, 8}));
    EXPECT_FALSE(r.live.rejoining);
    EXPECT_EQ(r.live.last_sync_at, std::nullopt);
    EXPECT_TRUE(has_job<job::SaveSettings>(r.jobs));

    // What another device says about itself is kept in the form the lines show.
    r.on(sync::SessionOutput(out::PeerHello{k_hub, "linux", "2.0.1"}));
    EXPECT_EQ(r.lines.back(), "hello from 22222222: linux 2.0.1");
    EXPECT_TRUE(has_job<job::SaveDeviceFacts>(r.jobs));
    r.on(sync::SessionOutput(out::PeerHello{k_hub, "linux", "2.0.1"}));
    EXPECT_TRUE(r.jobs.empty());
    // A platform of 5000 characters and an app version with a space in it are both stored as
    // "other", not cut short or kept raw.
    r.on(sync::SessionOutput(out::PeerHello{k_hub, std::string(5000, 'x'), "2.0 beta"}));
    EXPECT_EQ(r.live.device_facts[k_hub].platform, "other");
    EXPECT_EQ(r.live.device_facts[k_hub].app, "other");
    r.on(sync::SessionOutput(out::PeerHello{k_own, "linux", "1"}));
    // Asked with contains, since operator[] would add the very entry that must not be there.
    EXPECT_FALSE(r.live.device_facts.contains(k_own));

    r.at(k_t0, sync::SessionOutput(out::PeerSynced{k_hub}));
    EXPECT_TRUE(has_job<job::SaveDeviceFacts>(r.jobs));
    // 30 s after the saved sync the new time is kept in memory, but no job asks to save it.
    r.at(k_t0 + std::chrono::seconds(30), sync::SessionOutput(out::PeerSynced{k_hub}));
    EXPECT_TRUE(r.jobs.empty());
    EXPECT_EQ(r.live.device_facts[k_hub].last_sync_at, k_t0 + std::chrono::seconds(30));
}

TEST(SyncReducer, RecentEventsKeepForty) {
    LiveState live;
    for (int i = 0; i < 45; ++i)
        push_event_line(live, k_t0, "line " + std::to_string(i));
    ASSERT_EQ(live.recent_events.size(), k_recent_events);
    EXPECT_EQ(live.recent_events.front(), "2023-11-14T22:13:20Z line 5");
}

TEST(SyncReducer, ConnectionFailureClasses) {
    // Letter case doesn't matter, and some classes win over others: a timeout of the account
    // service is "account service failed", not "timeout". A status needs exactly three digits, so
    // 5030 is none, but the rest of that text can still give "reset".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"the account changed", "account changed"},
        {"no account credentials", "no credentials"},
        {"the account service: request timed out", "account service failed"},
        {"Upgrade: HTTP Error: 503 Service Unavailable", "http 503"},
        {"http error: 5030", "other"},
        {"http error: 5030 connection reset", "reset"},
        {"tls handshake failed: certificate verify failed: certificate has expired", "tls"},
        {"resolve: Host not found", "dns"},
        {"connect: Connection refused", "refused"},
        {"the operation timed out", "timeout"},
        {"Connection reset by peer", "reset"},
        {"", "other"},
    };
    for (const auto& [text, cls] : cases)
        EXPECT_EQ(classify_connection_failure(text), cls) << text;
}

}  // namespace
}  // namespace nt::sync_service
