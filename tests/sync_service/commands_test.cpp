// The sync commands against a client of their own: what reaches the client's command channel,
// what they change in the sync state and its files, and what they refuse.

#include <chrono>
#include <future>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime_asio.hpp"
#include "shell/desktop.hpp"
#include "sync/replica_id.hpp"
#include "sync_service/commands.hpp"
#include "sync_service/identity.hpp"
#include "sync_service_support.hpp"

namespace nt::sync_service {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Runs the sync commands on an application made in a fresh folder, with a hand-made client in the
// client slot, and checks their effects where they land. A command finds the slot in the sync
// state, sends through the handle's channel, and the test drains the other end. What it changes is
// then read from the live state, the JSON files, the log, the wake signal and the status event.
// The tests set that shared state up under its mutexes, in small blocks that end before a command
// is called, because the commands work on the same state.
constexpr std::string_view k_other = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b";

// A client registered as the start task registers one; the test holds its channel's end.
struct FakeClient {
    sync::CommandReceiver commands;
    std::shared_ptr<std::atomic<bool>> finished;

    // Drains the channel without waiting, so a second call returns just what was sent since the
    // first. The tests rely on this to show with an empty result that a later command sent
    // nothing.
    std::vector<sync::SyncCommand> received() {
        std::vector<sync::SyncCommand> all;
        while (auto item = commands.try_receive())
            all.push_back(std::move(*item));
        return all;
    }
};

// Puts a new client in the slot, replacing one that is already there, and hands the receiving end
// to the test. The number becomes both the slot's number and the counter, and it turns up in log
// lines such as "client 3 stopped".
FakeClient register_client(SyncState& state, std::uint64_t number) {
    auto [sender, receiver] = sync::make_command_channel();
    auto handle = std::make_unique<SyncClientHandle>();
    handle->account_id = "acct";
    handle->commands = std::move(sender);
    // The finished flag is copied out here because the handle is moved into the slot two steps
    // later and would be null by then.
    FakeClient client{std::move(receiver), handle->finished};
    // The slot and the counter change under one lock, so another thread can't see the new client
    // with the old counter.
    std::lock_guard hold(state.client_mutex);
    state.client = ClientSlot{std::move(handle), number};
    state.client_counter = number;
    return client;
}

// Called before the SyncApp is made, so that the application starts with these settings already on
// disk.
void write_settings(const fs::path& folder, std::string_view text) { write_file(folder / "sync.json", text); }

// A file write into `name` fails: a folder with something in it stands where its temporary copy goes.
void block_writes_of(const fs::path& folder, std::string_view name) {
    fs::path tmp = folder / name;
    // Replacing the extension turns "sync.json" into "sync.json.tmp", since ".json" is swapped for
    // ".json.tmp".
    tmp.replace_extension("json.tmp");
    // The inner folder keeps the outer one from being empty, so it can't be removed or replaced as
    // an empty folder could. Removing the whole tree lifts the block again, as the disable test
    // does.
    fs::create_directories(tmp / "in-the-way");
}

// Flushes before reading, so that lines still waiting to be written are in the text. Log lines
// start with a time, which is why the callers compare endings.
std::string log_text(SyncApp& app) {
    flush_sync_log(*app.state->sync_log);
    return read_file(app.folder / "sync.log");
}

struct EventCount {
    // Shared with the listener, which holds its own copy of the pointer, so an event that arrives
    // after this object is gone still has a valid counter. It is atomic because an event may be
    // raised on another thread.
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    explicit EventCount(SyncApp& app) {
        app.app().services().listen_app_event("sync-status",
                                              [count = count](std::string_view) { ++*count; });
    }
    int operator()() const { return count->load(); }
};

// Takes each action through three stages: no client, a client with a closed channel, and a running
// one. The first two must give the same refusal and leave the state alone, so a command may clear
// the error only after its send has succeeded.
TEST(SyncCommands, DeviceActionsReachTheClientAndClearTheErrorOnlyOnceSent) {
    SyncApp app(fresh_folder("actions"));
    auto& state = *app.state;
    const auto other = *sync::parse_replica_id(k_other);
    struct Case {
        std::string_view name;
        // The commands differ in their arguments, so each row wraps its call in a lambda that
        // needs just the application handle.
        std::function<SyncCommandResult<SyncStatus>(const shell::AppHandle&)> run;
        sync::SessionAction expected;
    };
    const Case cases[] = {
        {"approve", [](auto& a) { return approve_device(a, k_other); }, sync::action::Approve{other}},
        {"reject", [](auto& a) { return reject_device(a, k_other); }, sync::action::Reject{other}},
        {"remove", [](auto& a) { return remove_device(a, k_other); }, sync::action::Remove{other}},
        {"request_main", [](auto& a) { return request_main(a); }, sync::action::AskToBeHub{}},
        {"answer yes", [](auto& a) { return answer_main_request(a, true); },
         sync::action::AnswerHubRequest{true}},
        {"answer no", [](auto& a) { return answer_main_request(a, false); },
         sync::action::AnswerHubRequest{false}},
        {"join again", [](auto& a) { return join_sync_again(a); }, sync::action::JoinAgain{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // No client: refused, and the last error stays.
        {
            std::lock_guard hold(state.client_mutex);
            // The row before left its client registered, so the slot has to be emptied again for
            // the first stage.
            state.client.reset();
        }
        {
            std::lock_guard hold(state.live_mutex);
            // An error is planted so that both outcomes can be seen: it must survive the two
            // refusals and be gone after the successful send.
            state.live.status_error = SyncErrorCode::HubOffline;
        }
        auto refused = c.run(app.app());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), invalid_request_error("Sync is not running"));
        // A client whose channel closed meanwhile: the same, nothing changed.
        auto gone = register_client(state, 4);
        // The slot still holds this client, so the command finds one and fails only when it sends.
        // That is a different path from the empty slot, with the same answer.
        gone.commands.close();
        refused = c.run(app.app());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), invalid_request_error("Sync is not running"));
        {
            std::lock_guard hold(state.live_mutex);
            EXPECT_EQ(state.live.status_error, SyncErrorCode::HubOffline);
            // Matters for the "join again" row: setting the flag before the send would leave sync
            // rejoining although no client had been asked.
            EXPECT_FALSE(state.live.rejoining);
        }
        // A running client gets the action; the error is cleared.
        auto client = register_client(state, 5);
        auto answered = c.run(app.app());
        ASSERT_TRUE(answered) << answered.error().message;
        EXPECT_EQ(answered->error, std::nullopt);
        const auto got = client.received();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<sync::SessionAction>(got[0]));
        // The index tells only which action was sent. The two checks below compare the content of
        // Approve and AnswerHubRequest, where yes and no share one index.
        EXPECT_EQ(std::get<sync::SessionAction>(got[0]).index(), c.expected.index());
        const auto& action = std::get<sync::SessionAction>(got[0]);
        if (const auto* a = std::get_if<sync::action::Approve>(&action)) {
            EXPECT_EQ(a->device, other);
        }
        if (const auto* a = std::get_if<sync::action::AnswerHubRequest>(&action)) {
            EXPECT_EQ(a->allow, std::get<sync::action::AnswerHubRequest>(c.expected).allow);
        }
        std::lock_guard hold(state.live_mutex);
        // The "join again" action sets this flag, and the refusal stage expects it to be false, so
        // a row placed after that one would fail without the reset.
        state.live.rejoining = false;
    }
}

TEST(SyncCommands, DeviceIdsAndNamesAreCheckedBeforeAnythingIsTouched) {
    SyncApp app(fresh_folder("ids"));
    // With a client registered, a command that got past the checks would leave something in the
    // channel, which the last line of the test would find.
    auto client = register_client(*app.state, 1);
    const auto not_an_id = invalid_request_error("Not a device id");
    // The third text is the valid id with its last digit cut off, and the fourth is its first
    // group alone, so a near match must be refused too.
    for (std::string_view text : {"", "not-a-uuid", "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5", "0190a0b1"}) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(approve_device(app.app(), text).error(), not_an_id);
        EXPECT_EQ(reject_device(app.app(), text).error(), not_an_id);
        EXPECT_EQ(remove_device(app.app(), text).error(), not_an_id);
        // The name is valid here, so the refusal can come only from the id. The loop below turns
        // this round, with a valid id and names that are blank once trimmed.
        EXPECT_EQ(rename_device(app.app(), text, "Name").error(), not_an_id);
    }
    for (std::string_view blank : {"", "   ", "\t\n"})
        EXPECT_EQ(rename_device(app.app(), k_other, blank).error(),
                  invalid_request_error("A device needs a name"));
    EXPECT_TRUE(client.received().empty());
}

TEST(SyncCommands, RenameDevice) {
    SyncApp app(fresh_folder("rename"));
    auto& state = *app.state;
    const DeviceIdentity own = peek_device_identity(state);
    const std::string own_id = sync::uuid_text(own.device_id);

    // This device with sync off: the stored identity is renamed, the status answered.
    auto renamed = rename_device(app.app(), own_id, "  Desk top  ");
    ASSERT_TRUE(renamed) << renamed.error().message;
    // Spaces are trimmed at the ends only: "  Desk top  " becomes "Desk top" with its inner space
    // kept.
    EXPECT_EQ(renamed->device.name, "Desk top");
    EXPECT_EQ(peek_device_identity(state).name, "Desk top");
    EXPECT_TRUE(fs::exists(app.folder / "sync-device.json"));
    // Another device without a client: nothing to send it to.
    EXPECT_EQ(rename_device(app.app(), k_other, "Other").error(), invalid_request_error("Sync is not running"));

    // With a client: the clipped name goes out, for this device and for another.
    auto client = register_client(state, 2);
    // The name is 200 bytes but 199 units, because bytes 126 and 127 form one character. A clip
    // that counted bytes would keep 128 of them, while the expected name has 129, so the two ways
    // of counting give different results.
    std::string long_name(200, 'x');
    long_name[126] = '\xc3';  // "é" across the 128-unit edge: both bytes go
    long_name[127] = '\xa9';
    ASSERT_TRUE(rename_device(app.app(), own_id, long_name));
    ASSERT_TRUE(rename_device(app.app(), k_other, "Other"));
    const auto got = client.received();
    ASSERT_EQ(got.size(), 2u);
    const auto& first = std::get<sync::action::Rename>(std::get<sync::SessionAction>(got[0]));
    EXPECT_EQ(first.device, own.device_id);
    // 126 units, the two-byte one, one more: 128 units in 129 bytes.
    EXPECT_EQ(first.name, long_name.substr(0, 129));
    // Renaming this device both stores the name and sends it, and the two must be clipped alike.
    EXPECT_EQ(peek_device_identity(state).name, long_name.substr(0, 129));
    const auto& second = std::get<sync::action::Rename>(std::get<sync::SessionAction>(got[1]));
    EXPECT_EQ(second.name, "Other");

    // The identity cannot be written: the error, and nothing is sent.
    block_writes_of(app.folder, "sync-device.json");
    auto failed = rename_device(app.app(), own_id, "Laptop");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::internal);
    // The two earlier renames were drained above, so an empty channel means this one was not sent.
    // The identity is therefore written first, and the other devices never hear a name that this
    // one failed to keep.
    EXPECT_TRUE(client.received().empty());
}

// Covers the ways the command can go: refused while sync is off, one of two actions to a running
// client depending on its phase, and a fresh identity after a revocation.
TEST(SyncCommands, SyncNow) {
    SyncApp app(fresh_folder("now"));
    auto& state = *app.state;
    EXPECT_EQ(sync_now(app.app()).error(), invalid_request_error("Sync is off"));
    // The first argument turns sync on, which gets the later calls past the refusal above.
    ASSERT_TRUE(state.write_sync_settings(true, false));

    // A client waiting to be paired offers the pairing again; otherwise a round.
    auto client = register_client(state, 1);
    {
        std::lock_guard hold(state.live_mutex);
        state.live.session.phase = sync::PhaseSummary{.kind = sync::PhaseSummary::Kind::Pending};
    }
    ASSERT_TRUE(sync_now(app.app()));
    {
        std::lock_guard hold(state.live_mutex);
        state.live.session.phase = sync::PhaseSummary{.kind = sync::PhaseSummary::Kind::Online};
    }
    ASSERT_TRUE(sync_now(app.app()));
    const auto got = client.received();
    // Both actions are drained together, and their order ties them to the phases: pairing was
    // asked for while Pending, the round while Online.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<sync::action::PairWithHub>(std::get<sync::SessionAction>(got[0])));
    EXPECT_TRUE(std::holds_alternative<sync::action::SyncNow>(std::get<sync::SessionAction>(got[1])));

    // Revoked, no client: a new id under the same name, the pause cleared, the start task woken.
    {
        std::lock_guard hold(state.client_mutex);
        state.client.reset();
    }
    // Makes sure an identity is stored before the command runs, so that there is an old id and
    // name to compare with.
    const DeviceIdentity before = *ensure_device_identity(state);
    {
        std::lock_guard hold(state.live_mutex);
        state.live.stop_reason = StopReason::Revoked;
        state.live.status_error = SyncErrorCode::NotAllowed;
    }
    // Takes any wake left over from the steps before, so that the one found after the command must
    // come from it.
    static_cast<void>(state.wake.take());
    auto answered = sync_now(app.app());
    ASSERT_TRUE(answered) << answered.error().message;
    const DeviceIdentity after = peek_device_identity(state);
    EXPECT_NE(after.device_id, before.device_id);
    EXPECT_EQ(after.name, before.name);
    // The answer has to carry the new id, so the status is built after the identity was replaced.
    EXPECT_EQ(answered->device.id, sync::uuid_text(after.device_id));
    EXPECT_TRUE(state.wake.take());
    std::lock_guard hold(state.live_mutex);
    EXPECT_EQ(state.live.stop_reason, std::nullopt);
    EXPECT_EQ(state.live.status_error, std::nullopt);
}

TEST(SyncCommands, DismissNotice) {
    const auto folder = fresh_folder("dismiss");
    // Written before the application is made, which loads the notices as it starts; the count of
    // two below confirms it.
    write_file(folder / "sync-notices.json", R"({"list":[
        {"kind":"started_over","id":"a","by":"0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b","at":"2024-01-01T00:00:00.000Z"},
        {"kind":"started_over","id":"b","by":"0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b","at":"2024-01-02T00:00:00.000Z"}]})");
    SyncApp app(folder);
    auto& state = *app.state;
    {
        std::lock_guard hold(state.live_mutex);
        ASSERT_EQ(state.live.notices.list.size(), 2u);
    }
    // The time is kept as well as the text, because rewriting the file with the same content would
    // leave the text equal. The id "A" differs from "a" only in case and must not match, yet the
    // command still succeeds.
    const auto before = fs::last_write_time(folder / "sync-notices.json");
    const std::string text_before = read_file(folder / "sync-notices.json");
    // Nothing matches: no write.
    ASSERT_TRUE(dismiss_sync_notice(app.app(), "A"));
    EXPECT_EQ(read_file(folder / "sync-notices.json"), text_before);
    EXPECT_EQ(fs::last_write_time(folder / "sync-notices.json"), before);
    // One matches: gone from memory and file, the other kept.
    ASSERT_TRUE(dismiss_sync_notice(app.app(), "a"));
    const auto saved = nlohmann::json::parse(read_file(folder / "sync-notices.json"));
    ASSERT_EQ(saved["list"].size(), 1u);
    EXPECT_EQ(saved["list"][0]["id"], "b");
    // The file cannot be written: the error, the notice gone in memory all the same.
    block_writes_of(folder, "sync-notices.json");
    // The list in memory is changed before the file is written, and a failed write does not put
    // the notice back.
    auto failed = dismiss_sync_notice(app.app(), "b");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::internal);
    std::lock_guard hold(state.live_mutex);
    EXPECT_TRUE(state.live.notices.list.empty());
}

// Joining again removes the started_over notice and keeps the device_added one, both in the answer
// and in the file. The rejoining flag is written to sync.json too, so it outlasts the process.
TEST(SyncCommands, JoinAgainSetsRejoiningAndDropsStartedOverNotices) {
    const auto folder = fresh_folder("join");
    write_settings(folder, R"({"enabled":true})");
    write_file(folder / "sync-notices.json", R"({"list":[
        {"kind":"started_over","id":"s","by":"0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b","at":"2024-01-01T00:00:00.000Z"},
        {"kind":"device_added","id":"d","device":"0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b","name":"B","at":"2024-01-02T00:00:00.000Z"}]})");
    SyncApp app(folder);
    auto& state = *app.state;
    // Without a client the command would be refused and neither the flag nor the notices would
    // change.
    auto client = register_client(state, 1);
    auto answered = join_sync_again(app.app());
    ASSERT_TRUE(answered) << answered.error().message;
    ASSERT_EQ(answered->notices.size(), 1u);
    EXPECT_EQ(notice_id(answered->notices[0]), "d");
    EXPECT_EQ(nlohmann::json::parse(read_file(folder / "sync.json"))["rejoining"], true);
    EXPECT_EQ(nlohmann::json::parse(read_file(folder / "sync-notices.json"))["list"].size(), 1u);
    EXPECT_TRUE(log_text(app).ends_with(" join again: asked to pair with the main computer\n"));
    EXPECT_EQ(client.received().size(), 1u);
}

// Tries the command first with sync.json blocked, then for real. The settings must be written
// before the client is stopped, otherwise a failed write would leave sync enabled with its client
// gone.
TEST(SyncCommands, DisableStopsTheClientAndForgetsTheSession) {
    const auto folder = fresh_folder("disable");
    write_settings(folder, R"({"enabled":true,"last_sync_at":"2024-01-01T00:00:00.000Z"})");
    SyncApp app(folder);
    auto& state = *app.state;
    auto client = register_client(state, 7);
    // The live time is newer than the saved one: it is the one written.
    const auto live_time = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 12h;
    {
        std::lock_guard hold(state.live_mutex);
        state.live.last_sync_at = live_time;
        // These fields are filled so that the checks at the end have something to see cleared;
        // left at their defaults, they would pass even if the command forgot nothing.
        state.live.rejoining = true;
        state.live.status_error = SyncErrorCode::HubOffline;
        state.live.session.phase = sync::PhaseSummary{.kind = sync::PhaseSummary::Kind::Online};
        state.live.session.paired = true;
    }
    {
        std::lock_guard hold(state.start_over_mutex);
        state.pending_start_over = PendingStartOver{"token", std::chrono::steady_clock::now()};
    }

    // sync.json cannot be written: the error, and the client goes on.
    block_writes_of(folder, "sync.json");
    auto failed = disable_sync(app.app());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::internal);
    EXPECT_TRUE(state.sync_enabled());
    EXPECT_TRUE(state.running_client());
    EXPECT_TRUE(client.received().empty());
    // Clears the way for the second attempt, which runs on the same state the failed one left
    // untouched.
    fs::remove_all(folder / "sync.json.tmp");

    static_cast<void>(state.wake.take());
    auto answered = disable_sync(app.app());
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_FALSE(answered->enabled);
    EXPECT_EQ(answered->phase.state, SyncPhase::State::Off);
    EXPECT_FALSE(state.running_client());
    const auto got = client.received();
    // Exactly one command in total: the failed attempt sent none, and the successful one sends a
    // single stop.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<sync::StopCommand>(got[0]));
    EXPECT_TRUE(state.wake.take());
    const auto saved = nlohmann::json::parse(read_file(folder / "sync.json"));
    EXPECT_EQ(saved["enabled"], false);
    EXPECT_EQ(saved["rejoining"], false);
    // This is 1 March 2024 plus 12 hours, the live time, and not the January time saved before.
    // Whole seconds are written without a fraction.
    EXPECT_EQ(saved["last_sync_at"], "2024-03-01T12:00:00Z");
    {
        std::lock_guard hold(state.start_over_mutex);
        EXPECT_FALSE(state.pending_start_over);
    }
    std::lock_guard hold(state.live_mutex);
    EXPECT_FALSE(state.live.session.phase);
    EXPECT_FALSE(state.live.session.paired);
    EXPECT_FALSE(state.live.status_error);
    EXPECT_FALSE(state.live.rejoining);
    EXPECT_TRUE(log_text(app).ends_with(" sync turned off\n"));
}

TEST(SyncCommands, StartOverSignInIsHandedOverOrExpires) {
    SyncApp app(fresh_folder("deliver"));
    auto& state = *app.state;
    EventCount emitted(app);
    // Stores a sign-in that looks as old as the given age by moving its time stamp back, so the
    // expiry can be tested without waiting.
    const auto keep = [&](std::chrono::steady_clock::duration age) {
        std::lock_guard hold(state.start_over_mutex);
        state.pending_start_over = PendingStartOver{"fresh-token", std::chrono::steady_clock::now() - age};
    };
    const auto pending = [&] {
        std::lock_guard hold(state.start_over_mutex);
        return state.pending_start_over.has_value();
    };
    // No client: it waits.
    keep(539s);
    // At 539 seconds the sign-in is still within the limit of 540, with a second to spare for the
    // time that passes between storing it and this call.
    deliver_start_over_sign_in(app.app(), state);
    EXPECT_TRUE(pending());
    // A client: it gets the token.
    auto client = register_client(state, 1);
    deliver_start_over_sign_in(app.app(), state);
    EXPECT_FALSE(pending());
    auto got = client.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<sync::action::StartOver>(std::get<sync::SessionAction>(got[0])).token, "fresh-token");
    EXPECT_TRUE(log_text(app).ends_with(" start over: the sign-in went to the client\n"));
    // Just over 540 seconds old: dropped, even with a client there, and the status says so.
    const int before = emitted();
    keep(540s + 1ms);
    deliver_start_over_sign_in(app.app(), state);
    EXPECT_FALSE(pending());
    EXPECT_TRUE(client.received().empty());
    EXPECT_EQ(emitted(), before + 1);
    {
        std::lock_guard hold(state.live_mutex);
        EXPECT_EQ(state.live.status_error, SyncErrorCode::StaleSignIn);
        // The kept events have no line break at the end, unlike the text read from the log file.
        EXPECT_TRUE(state.live.recent_events.back().ends_with(
            " start over: the sign-in grew too old before sync connected"));
    }
    // The client went meanwhile: the token is lost, and the log says so.
    keep(1s);
    client.commands.close();
    auto [sender, receiver] = sync::make_command_channel();
    receiver.close();
    {
        std::lock_guard hold(state.client_mutex);
        // The slot gets a sender whose receiver is already closed, while the handle itself stays
        // in place. The delivery therefore finds a client and fails at the send.
        state.client->handle->commands = sender;
    }
    // running_client still names it (its finished flag is not set yet).
    deliver_start_over_sign_in(app.app(), state);
    // The sign-in is dropped even though the send failed, so it is not offered to a later client.
    EXPECT_FALSE(pending());
    EXPECT_TRUE(log_text(app).ends_with(" start over: the client stopped before it got the sign-in\n"));
}

// Runs a task on the application's runtime and waits for it from the test's thread. The wrapper
// around the result is checked here, while an error inside T is left for the caller to judge.
template <typename T>
T run_on(SyncApp& app, boost::asio::awaitable<T> task) {
    auto future = spawn_future(app.app().runtime(), std::move(task));
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    auto result = future.get();
    EXPECT_TRUE(result);
    return std::move(*result);
}

TEST(SyncCommands, StartOverRefusesBeforeAnyCodeIsChecked) {
    SyncApp app(fresh_folder("start-over"));
    auto& state = *app.state;
    auto off = run_on(app, start_over(app.app(), "123456"));
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), invalid_request_error("Sync is off"));
    ASSERT_TRUE(state.write_sync_settings(true, false));
    // Each of these reasons must be refused although sync is on, so being enabled is not enough to
    // start over.
    for (auto reason : {StopReason::UpdateNeeded, StopReason::DeviceLimit, StopReason::Replaced}) {
        {
            std::lock_guard hold(state.live_mutex);
            state.live.stop_reason = reason;
        }
        auto refused = run_on(app, start_over(app.app(), "123456"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  invalid_request_error("Sync is paused for a reason starting over doesn't change"));
    }
    // Any other reason goes on to the account, which this application has none of.
    {
        std::lock_guard hold(state.live_mutex);
        state.live.stop_reason = StopReason::Auth;
    }
    auto asked = run_on(app, start_over(app.app(), "123456"));
    ASSERT_FALSE(asked);
    // Only the pause refusal is ruled out, since the failure itself comes from the account side
    // and its wording is not this test's concern.
    EXPECT_NE(asked.error().message, "Sync is paused for a reason starting over doesn't change");
}

// Signing out sends the client a stop, empties the slot, clears the session, wakes the start task
// and raises exactly one status event.
TEST(SyncCommands, SignOutTakesTheClientOut) {
    SyncApp app(fresh_folder("sign-out"));
    auto& state = *app.state;
    EventCount emitted(app);
    auto client = register_client(state, 3);
    {
        std::lock_guard hold(state.live_mutex);
        state.live.session.phase = sync::PhaseSummary{.kind = sync::PhaseSummary::Kind::Online};
        // One device is put online so that clearing the list can be seen.
        state.live.session.online.insert(*sync::parse_replica_id(k_other));
    }
    static_cast<void>(state.wake.take());
    stop_sync_after_sign_out(app.app());
    EXPECT_FALSE(state.running_client());
    const auto got = client.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<sync::StopCommand>(got[0]));
    EXPECT_TRUE(state.wake.take());
    EXPECT_EQ(emitted(), 1);
    EXPECT_TRUE(log_text(app).ends_with(" client 3 stopped: signed out\n"));
    std::lock_guard hold(state.live_mutex);
    EXPECT_FALSE(state.live.session.phase);
    EXPECT_TRUE(state.live.session.online.empty());
}

// Stands in for the desktop and records what it was asked to open, in order. A call is recorded
// even when it is then refused.
struct OpenerLog final : shell::Desktop {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::optional<bool> main_window_decorated() override { return std::nullopt; }
    void show_and_focus_main_window() override {}
    bool request_exit(int) override { return false; }
    std::expected<void, std::string> set_tray_texts(const shell::TrayLabels&) override { return {}; }
    std::expected<void, std::string> open_folder(const fs::path& folder) override {
        std::lock_guard hold(mutex);
        calls.push_back("folder " + folder.string());
        return {};
    }
    std::expected<void, std::string> show_file_selected(const fs::path& file) override {
        std::lock_guard hold(mutex);
        calls.push_back("file " + file.string());
        // A file named "refuse" beside the log makes this call fail, so a test can switch the
        // failure on from the folder without touching this object.
        if (file.filename() == "sync.log" && fs::exists(file.parent_path() / "refuse"))
            return std::unexpected(std::string("no file manager answered"));
        return {};
    }
};

TEST(SyncCommands, RevealLog) {
    SyncApp app(fresh_folder("reveal"));
    auto opener = std::make_shared<OpenerLog>();
    // The test keeps its own pointer to the same object, so it can read the calls after the
    // commands have run.
    app.app().services().set_desktop(opener);
    // The start line is flushed first, so the file is there and shown selected.
    ASSERT_TRUE(reveal_sync_log(app.app()));
    // Removed by the person: the folder is opened instead, made again when missing.
    fs::remove(app.folder / "sync.log");
    ASSERT_TRUE(reveal_sync_log(app.app()));
    // Now the folder is missing as well as the log, so the command has to create it before it can
    // be opened.
    fs::remove_all(app.folder);
    ASSERT_TRUE(reveal_sync_log(app.app()));
    EXPECT_TRUE(fs::is_directory(app.folder));
    {
        std::lock_guard hold(opener->mutex);
        EXPECT_EQ(opener->calls, (std::vector<std::string>{"file " + (app.folder / "sync.log").string(),
                                                            "folder " + app.folder.string(),
                                                            "folder " + app.folder.string()}));
    }
    // The opener's failure is the answer.
    log_sync_line(*app.state, "a line to write");
    // The folder exists again after the call before, and the line logged above brings sync.log
    // back once it is flushed. The command therefore asks for the file, where the refusal is, and
    // not for the folder.
    write_file(app.folder / "refuse", "");
    auto failed = reveal_sync_log(app.app());
    ASSERT_FALSE(failed);
    // The desktop's plain text comes back unchanged as the message of an internal error.
    EXPECT_EQ(failed.error(), internal_error("no file manager answered"));
}

}  // namespace
}  // namespace nt::sync_service
