// The start task round after round on a real data folder: which client runs, when one is
// replaced or stopped and why, and what the status says meanwhile. The clients try a relay
// address on this computer that nobody listens on.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/session.hpp"
#include "records/base64.hpp"
#include "store/library_state.hpp"
#include "sync_service/identity.hpp"
#include "sync_service/start_task.hpp"
#include "sync_service/status.hpp"
#include "sync_service_support.hpp"

namespace nt::sync_service {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::string_view k_nobody = "ws://127.0.0.1:1/v1/sync";

std::string token_for(std::string_view account) {
    const std::string claims = R"({"sub":")" + std::string(account) + R"("})";
    std::string payload = records::encode_base64(std::span(
        reinterpret_cast<const unsigned char*>(claims.data()), claims.size()));
    for (char& c : payload)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (payload.ends_with('='))
        payload.pop_back();
    return "eyJhbGciOiJIUzI1NiJ9." + payload + ".c2ln";
}

// An application as the programs set it up: library, account, then sync with its start task.
struct StartApp {
    fs::path folder;
    std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
    std::unique_ptr<shell::AppCore> core;
    std::shared_ptr<account::AccountState> account;
    std::shared_ptr<SyncState> state;
    std::shared_ptr<std::atomic<int>> statuses = std::make_shared<std::atomic<int>>(0);

    StartApp(fs::path data_folder, std::optional<std::string> account_id, bool open_library = true,
             std::string_view settings = R"({"enabled":true})")
        : folder(std::move(data_folder)) {
        write_file(folder / "sync.json", settings);
        if (account_id) {
            account::AccountRecord record;
            record.session = account::Session{token_for(*account_id), "refresh", 4'000'000'000, "ann@example.com"};
            write_file(folder / "account.json", account::serialize_account_file(record));
        }
        core = std::make_unique<shell::AppCore>(shell::AppCoreOptions{2, 2});
        shell::register_library(core->states(), folder / "noraltac.db");
        if (open_library)
            this->open_library();
        account::AccountService service;
        service.base_address = "https://127.0.0.1:1";
        service.app_version = "1.2.3";
        account = account::load_account_at_start(core->states(), folder / "noraltac.db", service, nullptr);
        core->services().listen_app_event("sync-status", [count = statuses](std::string_view) { ++*count; });
        SyncServiceOptions options;
        options.relay_address = std::string(k_nobody);
        options.app_version = "1.2.3";
        options.protection = make_sync_protection(keys, {});
        init_sync_state(core->handle(), std::move(options));
        state = sync_state_of(core->handle());
    }
    // A client still running at the end is stopped, and every client started is let finish
    // first (also those the start task took out, which end on their own a little later):
    // their tasks wait on each other's channels, which a stopped runtime would never release.
    ~StartApp() {
        {
            std::lock_guard hold(state->settings_mutex);
            state->saved_settings.enabled = false;
        }
        std::optional<ClientSlot> last;
        {
            std::lock_guard hold(state->client_mutex);
            last = std::exchange(state->client, std::nullopt);
        }
        last.reset();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (state->client_tasks->load() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(state->client_tasks->load(), 0) << "a client's tasks still run";
        core->runtime().stop_and_join();
    }
    shell::AppHandle app() const { return core->handle(); }

    void open_library() {
        store::Library library(folder / "noraltac.db");
        auto opened = store::open_current_library(library);
        ASSERT_TRUE(opened) << opened.error().detail;
        core->states().manage(shell::create_db_state(std::move(opened->connection)));
    }

    // Waits until the log holds a line with `text` after the first `after` lines.
    std::size_t wait_for_line(std::string_view text, std::size_t after = 0, std::chrono::seconds wait = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto lines = state->sync_log->ring();
            for (std::size_t i = after; i < lines.size(); ++i)
                if (lines[i].find(text) != std::string::npos)
                    return i + 1;
            if (std::chrono::steady_clock::now() > deadline) {
                std::string all;
                for (const auto& line : lines)
                    all += line + "\n";
                ADD_FAILURE() << "no line \"" << text << "\" in:\n" << all;
                return lines.size();
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    std::size_t lines() { return state->sync_log->ring().size(); }

    SyncStatus status() { return build_sync_status(*state, app()); }

    void sign_in_as(std::optional<std::string> account_id) {
        auto changed = account->change_on_pool([&](account::AccountRecord& record) {
            if (account_id)
                record.session = account::Session{token_for(*account_id), "refresh", 4'000'000'000, "ann@example.com"};
            else
                record.session.reset();
        });
        ASSERT_TRUE(changed) << changed.error().message;
    }

    SyncClientHandle* running() {
        std::lock_guard hold(state->client_mutex);
        return state->client ? state->client->handle.get() : nullptr;
    }
};

std::string short_own_id(SyncState& state) { return short_device_id(peek_device_identity(state).device_id); }

TEST(SyncStartTask, SyncOffThenTheLibraryThenTheAccount) {
    {
        StartApp app(fresh_folder("off"), std::nullopt, true, "{}");
        app.wait_for_line(" supervisor: sync off");
        EXPECT_TRUE(app.state->library_ready.load());
        EXPECT_EQ(app.running(), nullptr);
    }
    StartApp app(fresh_folder("no-library"), std::nullopt, false);
    app.wait_for_line(" supervisor: no library ready");
    EXPECT_FALSE(app.state->library_ready.load());
    EXPECT_EQ(app.status().phase.unavailable, UnavailableReason::LibraryNotReady);
    // The library opens: its event wakes the task, and the account is what is missing now.
    app.open_library();
    app.app().emit(std::string(store::k_library_status_event), "null");
    app.wait_for_line(" supervisor: no account token");
    EXPECT_TRUE(app.state->library_ready.load());
    EXPECT_EQ(app.status().phase, (SyncPhase{.state = SyncPhase::State::Paused, .paused = SyncPauseReason::SignedOut}));
}

TEST(SyncStartTask, ClientsAreStartedReplacedAndStopped) {
    StartApp app(fresh_folder("clients"), "acct-1");
    const std::string own = short_own_id(*app.state);
    // The first client after launch is number 1.
    auto at = app.wait_for_line(" client 1 started for device " + own);
    ASSERT_NE(app.running(), nullptr);
    EXPECT_EQ(app.running()->account_id, "acct-1");
    EXPECT_EQ(app.status().device.id, sync::uuid_text(peek_device_identity(*app.state).device_id));
    EXPECT_TRUE(fs::exists(app.folder / "sync-device.json"));

    // Whichever notices first takes it out: the worker at the client's next event, or the
    // round.
    app.running()->library_replaced->store(true);
    app.state->wake_sync_start();
    at = app.wait_for_line(" client 1 stopped: ", at);
    at = app.wait_for_line(" client 2 started for device " + own, at);

    app.running()->finished->store(true);
    app.state->wake_sync_start();
    at = app.wait_for_line(" client 2 stopped: it had finished", at);
    at = app.wait_for_line(" client 3 started for device " + own, at);

    // Stopped for something only the person can resolve: nothing starts until it is cleared.
    {
        std::lock_guard hold(app.state->live_mutex);
        app.state->live.stop_reason = StopReason::DeviceLimit;
    }
    app.state->wake_sync_start();
    at = app.wait_for_line(" client 3 stopped: stopped until the person acts", at);
    EXPECT_EQ(app.running(), nullptr);
    app.state->clear_sync_pause();
    app.state->wake_sync_start();
    at = app.wait_for_line(" client 4 started for device " + own, at);

    // A client still registered while sync is off goes at the next round.
    {
        std::lock_guard hold(app.state->settings_mutex);
        app.state->saved_settings.enabled = false;
    }
    app.state->wake_sync_start();
    app.wait_for_line(" client 4 stopped: sync off", at);
    EXPECT_EQ(app.running(), nullptr);
}

TEST(SyncStartTask, AnotherAccountReplacesTheClient) {
    StartApp app(fresh_folder("another-account"), "acct-1");
    auto at = app.wait_for_line(" client 1 started for device ");
    // Signed in as someone else without a sign-out in between (as a renewal could find it):
    // the next round replaces the client, and the new one runs for the new account.
    app.sign_in_as("acct-2");
    app.state->wake_sync_start();
    at = app.wait_for_line(" client 1 stopped: another account", at);
    app.wait_for_line(" client 2 started for device ", at);
    ASSERT_NE(app.running(), nullptr);
    EXPECT_EQ(app.running()->account_id, "acct-2");
}

TEST(SyncStartTask, ClientsStartedOneAfterAnotherNeverHoldTheRounds) {
    // Each new client's tasks start while the round holds the client lock; a task that ran
    // there up to its first status would take that lock again and stall the start task (and
    // every command after it) for good. Many quick replacements give each race its chance:
    // 12 clients, or NT_SYNC_CLIENTS (40 under the label long).
    int clients = 12;
    if (const char* count = std::getenv("NT_SYNC_CLIENTS"); count && std::atoi(count) > 1)
        clients = std::atoi(count);
    StartApp app(fresh_folder("many-clients"), "acct-1");
    auto at = app.wait_for_line(" client 1 started for device ");
    for (int n = 2; n <= clients; ++n) {
        {
            // A round stuck under the lock would hold this test for good too.
            std::unique_lock hold(app.state->client_mutex, std::defer_lock);
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!hold.try_lock()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    std::fprintf(stderr, "the start task kept the client lock after client %d\n", n - 1);
                    std::abort();
                }
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_TRUE(app.state->client);
            app.state->client->handle->finished->store(true);
        }
        app.state->wake_sync_start();
        at = app.wait_for_line(" client " + std::to_string(n) + " started for device ", at);
        if (HasFailure())
            return;
    }
}

TEST(SyncStartTask, SignedOutStopsTheRunningClient) {
    StartApp app(fresh_folder("signed-out"), "acct-1");
    auto at = app.wait_for_line(" client 1 started for device ");
    // A sign-out: the session-ended listener takes the client out at once.
    app.sign_in_as(std::nullopt);
    const auto told = std::chrono::steady_clock::now();
    app.account->tell_session_ended(app.app());
    EXPECT_EQ(app.running(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - told, 1s);
    at = app.wait_for_line(" client 1 stopped: signed out", at);
    at = app.wait_for_line(" supervisor: no account token", at);
    EXPECT_EQ(app.status().phase, (SyncPhase{.state = SyncPhase::State::Paused, .paused = SyncPauseReason::SignedOut}));

    // Signed in again: a new client.
    app.sign_in_as("acct-1");
    app.state->wake_sync_start();
    at = app.wait_for_line(" client 2 started for device ", at);

    // The session went without anyone being told: the next round still stops the client.
    app.sign_in_as(std::nullopt);
    app.state->wake_sync_start();
    app.wait_for_line(" client 2 stopped: no account token", at);
    EXPECT_EQ(app.running(), nullptr);
}

TEST(SyncStartTask, AnIdentityThatCannotBeKeptIsShown) {
    const auto folder = fresh_folder("identity");
    fs::create_directories(folder / "sync-device.json.tmp" / "in-the-way");
    std::atomic<bool> shown{false};
    StartApp app(folder, "acct-1");
    // The status sent while the round's text is the identity's failure.
    app.core->services().listen_app_event("sync-status", [&](std::string_view) {
        std::lock_guard hold(app.state->start_state_mutex);
        if (app.state->start_state_text == k_start_no_identity)
            shown = true;
    });
    app.state->wake_sync_start();
    app.wait_for_line(" supervisor: this device's identity can't be kept");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        app.state->wake_sync_start();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(shown);
    EXPECT_EQ(app.running(), nullptr);
}

TEST(SyncStartTask, AKeptStartOverSignInGoesToTheNextClient) {
    const auto folder = fresh_folder("start-over");
    StartApp app(folder, std::nullopt);
    app.wait_for_line(" supervisor: no account token");
    {
        std::lock_guard hold(app.state->start_over_mutex);
        app.state->pending_start_over = PendingStartOver{"fresh", std::chrono::steady_clock::now()};
    }
    app.sign_in_as("acct-1");
    app.state->wake_sync_start();
    auto at = app.wait_for_line(" client 1 started for device ");
    app.wait_for_line(" start over: the sign-in went to the client", at);
    std::lock_guard hold(app.state->start_over_mutex);
    EXPECT_FALSE(app.state->pending_start_over);
}

}  // namespace
}  // namespace nt::sync_service
