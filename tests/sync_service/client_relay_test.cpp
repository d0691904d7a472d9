// Two applications, each on a data folder of its own and signed in to one account, run the
// real sync client through the test relay on 127.0.0.1: the second pairs with the first, an
// edit on either reaches the other as a bookmark event, the library key is kept only in each
// folder's key file, and a library swapped in under a running client stops it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "account/session.hpp"
#include "library_fixture.hpp"
#include "core/time.hpp"
#include "feeds/feeds_table.hpp"
#include "feeds/post_store.hpp"
#include "shell/managed_states.hpp"
#include "records/base64.hpp"
#include "sync/baseline.hpp"
#include "sync/relay_process.hpp"
#include "sync/sync_library_support.hpp"
#include "sync/values.hpp"
#include "sync_service/client.hpp"
#include "sync_service/files.hpp"
#include "sync_service/library_env.hpp"
#include "sync_service_support.hpp"
#include "account_stand_in.hpp"
#include "recorded_events.hpp"

namespace nt::sync_service {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::string_view k_account = "acct-e2e";

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

struct Device : SyncApp {
    std::shared_ptr<shell::DbState> db;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> emitted;
    std::uint64_t number = 0;
    // The started client's flag: the client may take itself out of the slot (a replaced
    // library), and its tasks must still have ended before the runtime goes.
    std::shared_ptr<std::atomic<bool>> started_finished;

    std::string account_id{k_account};

    // Signed in with a token the relay was given, and an account service that never answers;
    // or signed in with a session of the account service stand-in.
    Device(std::string_view name, std::string relay, AccountStandIn* stand_in = nullptr)
        : SyncApp(fresh_folder(name), std::move(relay)) {
        account::AccountRecord record;
        account::AccountService service;
        service.base_address = "https://127.0.0.1:1";
        if (stand_in) {
            record.session = stand_in->issue(core->runtime(), "ann@example.com");
            account_id = account_id_from_token(record.session->access_token).value_or("");
            service = stand_in->service();
        } else {
            record.session = account::Session{token_of(k_account), "refresh",
                                              account::account_now_seconds() + 3600, "a@example.com"};
        }
        write_file(folder / "account.json", account::serialize_account_file(record));
        account::load_account_at_start(core->states(), folder / "noraltac.db", service, nullptr);
        db = open_library();
        core->services().set_event_sink([this](std::string_view event, std::string_view payload) {
            std::lock_guard hold(mutex);
            emitted.emplace_back(std::string(event), std::string(payload));
        });
    }
    ~Device() { stop(); }

    // What the start task does once it decided a client should run.
    void start() {
        auto prepared = prepare_library_job(db, *state);
        ASSERT_TRUE(prepared);
        auto identity = ensure_device_identity(*state);
        ASSERT_TRUE(identity);
        std::lock_guard hold(state->client_mutex);
        number = ++state->client_counter;
        {
            std::lock_guard live(state->live_mutex);
            clear_session_facts(state->live);
            state->live.session.own_id = identity->device_id;
        }
        auto handle = start_sync_client(app(), std::string(state->relay_address()), state->key_path, *identity,
                                        account_id, db, prepared->id, prepared->own_counter, number);
        started_finished = handle->finished;
        state->client = ClientSlot{std::move(handle), number};
    }
    void stop() {
        {
            std::lock_guard hold(state->client_mutex);
            state->client.reset();
        }
        if (started_finished) {
            EXPECT_TRUE(wait_for([&] { return started_finished->load(); }, 30s));
        }
    }
    void act(sync::SessionAction action) {
        auto sender = state->running_client();
        ASSERT_TRUE(sender);
        sync::send_sync_command(*sender, std::move(action));
    }

    std::optional<sync::PhaseSummary::Kind> phase() {
        std::lock_guard hold(state->live_mutex);
        if (!state->live.session.phase)
            return std::nullopt;
        return state->live.session.phase->kind;
    }
    std::optional<PairingProgress> pairing() {
        std::lock_guard hold(state->live_mutex);
        return state->live.session.pairing;
    }
    bool emitted_with(std::string_view event, std::string_view part) {
        std::lock_guard hold(mutex);
        for (const auto& [name, payload] : emitted)
            if (name == event && payload.find(part) != std::string::npos)
                return true;
        return false;
    }
    bool logged(std::string_view text) {
        for (const auto& line : state->sync_log->ring())
            if (line.ends_with(text))
                return true;
        return false;
    }
    std::optional<std::string> logged_line_with(std::string_view text) {
        for (const auto& line : state->sync_log->ring())
            if (line.find(text) != std::string::npos)
                return line;
        return std::nullopt;
    }
    std::int64_t rows_of(std::string_view table) {
        auto c = db->connection.lock();
        auto n = (**c).query_row("SELECT COUNT(*) FROM " + std::string(table),
                                 [](const db::Row& r) { return r.get<std::int64_t>(0); });
        return n ? *n : -1;
    }
    void add(int n) {
        auto c = db->connection.lock();
        sync::testing::add_bookmark(**c, n);
    }
    std::int64_t count(std::string_view url) {
        auto c = db->connection.lock();
        auto n = (**c).query_row("SELECT COUNT(*) FROM bookmarks WHERE url = ?1",
                                 [](const db::Row& r) { return r.get<std::int64_t>(0); }, std::string(url));
        return n ? *n : -1;
    }
    std::optional<sync::LibraryKey> file_key() {
        auto read = read_key_file(state->key_path, account_id, *state->protection);
        if (!read || !read->key)
            return std::nullopt;
        return read->key;
    }
};

// Pairs b with the hub a, both started, until b is online and has a's rows (by default the
// one bookmark of https://example.com/1).
void pair_on_the_relay(Device& a, Device& b, std::function<bool()> has_rows = {},
                       std::chrono::seconds rows_within = 60s) {
    a.start();
    ASSERT_TRUE(wait_for([&] { return a.phase() == sync::PhaseSummary::Kind::Online; }, 60s));
    b.start();
    ASSERT_TRUE(wait_for(
        [&] {
            auto asking = b.pairing();
            auto hub = a.pairing();
            return asking && hub && asking->code && hub->code && asking->code == hub->code;
        },
        60s));
    a.act(sync::action::Approve{peek_device_identity(*b.state).device_id});
    ASSERT_TRUE(wait_for([&] { return b.phase() == sync::PhaseSummary::Kind::Online; }, 60s));
    if (!has_rows)
        has_rows = [&] { return b.count("https://example.com/1") == 1; };
    ASSERT_TRUE(wait_for(has_rows, rows_within));
}

TEST(SyncClientOverTheRelay, PairEditAndNoticeAReplacedLibrary) {
    nt::test::TempDir dir;
    sync::testing::RelayProcess relay(dir.path(), {.tokens = {{token_of(k_account), std::string(k_account)}}});
    Device a("relay-a", relay.url());
    Device b("relay-b", relay.url());
    a.add(1);
    b.add(2);

    // The same code on both sides, then the person approves on the hub.
    ASSERT_NO_FATAL_FAILURE(pair_on_the_relay(a, b));
    EXPECT_TRUE(a.logged("credentials: ok"));
    ASSERT_TRUE(wait_for([&] { return a.count("https://example.com/2") == 1 && b.count("https://example.com/1") == 1; },
                         60s));

    // An edit on either side reaches the other as one bookmark event.
    a.add(3);
    ASSERT_TRUE(wait_for([&] { return b.emitted_with("bookmark-changed", "https://example.com/3"); }, 30s));
    b.add(4);
    ASSERT_TRUE(wait_for([&] { return a.emitted_with("bookmark-changed", "https://example.com/4"); }, 30s));

    // Both keep the group's key in their key file, and only there.
    auto key_a = a.file_key();
    auto key_b = b.file_key();
    ASSERT_TRUE(key_a && key_b);
    EXPECT_EQ(*key_a, *key_b);
    for (Device* d : {&a, &b}) {
        auto c = d->db->connection.lock();
        auto row = sync::read_sync_meta_value(**c, "library_key");
        ASSERT_TRUE(row);
        EXPECT_FALSE(*row);
    }
    for (const auto& folder : {a.folder, b.folder})
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file())
                continue;
            const std::string bytes = read_file(entry.path());
            EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(key_a->key.data()), 32)), std::string::npos)
                << entry.path();
            EXPECT_EQ(bytes.find(sync::encode_fixed_bytes(key_a->key)), std::string::npos) << entry.path();
        }

    // A restore gives b's library another replica id: its client stops at the next library
    // access, which a local edit brings.
    {
        // As the restore leaves it: the sync tables started afresh for a new replica.
        auto c = b.db->connection.lock();
        ASSERT_TRUE((**c).exec_batch(std::string("BEGIN;") + std::string(sync::k_clear_sync_state_sql)));
        ASSERT_TRUE(sync::install_sync_replica(**c, sync::new_random_replica_id()));
        ASSERT_TRUE(sync::run_sync_baseline(**c));
        ASSERT_TRUE((**c).exec_batch("COMMIT"));
    }
    b.add(5);
    ASSERT_TRUE(wait_for([&] { return b.logged("client 1 stopped: the library was replaced"); }, 30s));
    // The line comes first; the error and the start task's wake-up follow it.
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard hold(b.state->live_mutex);
        return b.state->live.status_error == SyncErrorCode::LibraryReplaced;
    }, 10s));
    EXPECT_TRUE(wait_for([&] { return b.state->wake.take(); }, 10s));
}

// The library the benchmarks and the test-library tool generate, sent whole to a newly paired
// device: every uid it writes is one sync can send (the hub refused a library holding a uid of
// another form as damaged, and the new device waited for it for good). 1,000 rows, or
// NT_SYNC_GENERATED_ROWS (3,000 under the label long).
TEST(SyncClientOverTheRelay, AGeneratedLibraryReachesANewDeviceWhole) {
    nt::test::TempDir dir;
    sync::testing::RelayProcess relay(dir.path(), {.tokens = {{token_of(k_account), std::string(k_account)}}});
    Device a("relay-generated-a", relay.url());
    Device b("relay-generated-b", relay.url());
    nt::bench::LibraryShape shape;
    shape.rows = 1000;
    if (const char* rows = std::getenv("NT_SYNC_GENERATED_ROWS"); rows && std::atoi(rows) > 0)
        shape.rows = std::atoi(rows);
    shape.nested_collections = true;
    {
        auto c = a.db->connection.lock();
        nt::bench::generate(**c, shape);
    }
    const std::vector<std::pair<std::string, std::int64_t>> tables = {
        {"bookmarks", a.rows_of("bookmarks")},
        {"collections", a.rows_of("collections")},
        {"tags", a.rows_of("tags")},
        {"bookmark_tags", a.rows_of("bookmark_tags")}};
    ASSERT_EQ(tables[0].second, shape.rows);
    const auto all_there = [&] {
        return std::all_of(tables.begin(), tables.end(),
                           [&](const auto& t) { return b.rows_of(t.first) == t.second; });
    };
    // A failing hub says so at once; the wait stops there rather than at its bound.
    ASSERT_NO_FATAL_FAILURE(pair_on_the_relay(
        a, b, [&] { return all_there() || a.logged_line_with("library failed").has_value(); }, 120s));
    EXPECT_EQ(a.logged_line_with("library failed"), std::nullopt);
    for (const auto& [table, rows] : tables)
        EXPECT_EQ(b.rows_of(table), rows) << table;
}

// A feed followed on a, and read there, then unfollowed on b: once the removal comes over the
// relay, a's feed cache holds none of its posts and a's feed list is told again.
TEST(SyncClientOverTheRelay, AFeedUnfollowedOnOneLeavesTheOthersFeedCache) {
    nt::test::TempDir dir;
    sync::testing::RelayProcess relay(dir.path(), {.tokens = {{token_of(k_account), std::string(k_account)}}});
    Device a("relay-feed-a", relay.url());
    Device b("relay-feed-b", relay.url());
    a.add(1);
    std::string uid;
    {
        auto c = a.db->connection.lock();
        auto row = feeds::insert_feed_row(**c, "https://feeds.example/news.xml", "News", feeds::FeedDestination::feeds);
        ASSERT_TRUE(row);
        uid = row->uid;
    }
    auto cache = feeds::start_feed_cache(
        a.folder, [&]() -> std::expected<std::vector<std::string>, std::string> { return std::vector<std::string>{uid}; },
        now_timestamp_text());
    ASSERT_TRUE(cache);
    a.core->states().manage(cache);
    const auto rows_of = [&](const char* table) {
        auto c = cache->connection.lock();
        auto n = (**c).query_row(std::string("SELECT COUNT(*) FROM ") + table + " WHERE feed_uid = ?1",
                                 [](const db::Row& r) { return r.get<std::int64_t>(0); }, uid);
        return n ? *n : -1;
    };
    {
        auto c = cache->connection.lock();
        ASSERT_TRUE((**c).execute("INSERT INTO feed_state (feed_uid, fetched_at) VALUES (?1, '2024-01-01T00:00:00.000Z')", uid));
        for (const char* key : {"k1", "k2"})
            ASSERT_TRUE((**c).execute("INSERT INTO feed_items (feed_uid, key, fetched_at) VALUES (?1, ?2, "
                                      "'2024-01-01T00:00:00.000Z')",
                                      uid, std::string(key)));
    }
    ASSERT_EQ(rows_of("feed_items"), 2);

    ASSERT_NO_FATAL_FAILURE(pair_on_the_relay(a, b));
    const auto followed_on_b = [&] {
        auto c = b.db->connection.lock();
        auto listed = feeds::list_library_feeds(**c);
        return listed && listed->size() == 1 && (*listed)[0].uid == uid;
    };
    ASSERT_TRUE(wait_for(followed_on_b, 60s));
    ASSERT_EQ(rows_of("feed_items"), 2);
    {
        std::lock_guard hold(a.mutex);
        a.emitted.clear();
    }

    {
        auto c = b.db->connection.lock();
        ASSERT_TRUE(feeds::unsubscribe_feed_in_library(**c, uid));
    }
    ASSERT_TRUE(wait_for([&] { return rows_of("feed_items") == 0 && rows_of("feed_state") == 0; }, 60s));
    EXPECT_TRUE(wait_for([&] { return a.emitted_with("feeds-changed", "[]"); }, 10s));
    auto c = a.db->connection.lock();
    auto left = feeds::list_library_feeds(**c);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
}

// ---- Sessions recorded for the reducer's replay ------------------------------------------

// Keeps every event a device's reducer took, with its time and lines.
struct Recording {
    std::mutex mutex;
    nlohmann::json events = nlohmann::json::array();
    std::string own_id;

    explicit Recording(Device& device) {
        own_id = sync::replica_id_text(peek_device_identity(*device.state).device_id);
        device.state->event_tap = [this](const sync::ClientEvent& event, std::chrono::system_clock::time_point at,
                                         const std::vector<std::string>& lines) {
            std::lock_guard hold(mutex);
            events.push_back({{"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count()},
                              {"event", event_to_json(event)},
                              {"lines", lines}});
        };
    }
    nlohmann::json take(std::string_view name) {
        std::lock_guard hold(mutex);
        return {{"device", name}, {"own_id", own_id}, {"events", events}};
    }
};

void save_session(const fs::path& folder, std::string_view session, nlohmann::json devices) {
    write_file(folder / (std::string(session) + ".json"),
               nlohmann::json{{"session", session}, {"devices", std::move(devices)}}.dump(1) + "\n");
}

// Records three sessions on the test relay into the folder that NT_RECORD_SYNC_EVENTS names
// (tests/fixtures/sync_service/events holds the checked-in copy): a pairing and a cut, a
// removal, and the relay's refusals (4008 for a device over the limit, 4001 once and then
// twice in a row). Skipped unless that folder is named.
TEST(SyncClientOverTheRelay, RecordSessionsForReplay) {
    const char* into = std::getenv("NT_RECORD_SYNC_EVENTS");
    if (!into)
        GTEST_SKIP() << "NT_RECORD_SYNC_EVENTS names no folder";
    const fs::path folder(into);
    fs::create_directories(folder);

    {
        nt::test::TempDir dir;
        sync::testing::RelayProcess relay(dir.path(), {.tokens = {{token_of(k_account), std::string(k_account)}}});
        Device a("record-pair-a", relay.url());
        Device b("record-pair-b", relay.url());
        Recording ra(a), rb(b);
        a.add(1);
        ASSERT_NO_FATAL_FAILURE(pair_on_the_relay(a, b));
        // A cut without a close frame; b comes back by itself.
        const auto before = rb.take("b")["events"].size();
        relay.control({{"op", "close"}, {"device", rb.own_id}});
        ASSERT_TRUE(wait_for([&] { return rb.take("b")["events"].size() > before + 2 &&
                                          b.phase() == sync::PhaseSummary::Kind::Online; }, 60s));
        b.add(2);
        ASSERT_TRUE(wait_for([&] { return a.count("https://example.com/2") == 1; }, 60s));
        b.stop();
        a.stop();
        save_session(folder, "pairing_and_cut", {ra.take("a"), rb.take("b")});
    }
    {
        nt::test::TempDir dir;
        sync::testing::RelayProcess relay(dir.path(), {.tokens = {{token_of(k_account), std::string(k_account)}}});
        Device a("record-remove-a", relay.url());
        Device b("record-remove-b", relay.url());
        Recording ra(a), rb(b);
        a.add(1);
        ASSERT_NO_FATAL_FAILURE(pair_on_the_relay(a, b));
        const auto epoch = [&] {
            std::lock_guard hold(a.state->live_mutex);
            return a.state->live.session.key_epoch.value_or(0);
        };
        const auto first = epoch();
        a.act(sync::action::Remove{peek_device_identity(*b.state).device_id});
        ASSERT_TRUE(wait_for([&] { return b.started_finished->load(); }, 60s));
        ASSERT_TRUE(wait_for([&] { return epoch() > first; }, 60s));
        a.stop();
        save_session(folder, "removal", {ra.take("a"), rb.take("b")});
    }
    {
        nt::test::TempDir dir;
        AccountStandIn service(dir.path() / "service", "recorded-sessions");
        sync::testing::RelayProcess relay(
            dir.path(), {.device_limit = 1, .extra_args = {"--jwt-secret", "recorded-sessions"}});
        Device a("record-refused-a", relay.url(), &service);
        Device b("record-refused-b", relay.url(), &service);
        Recording ra(a), rb(b);
        a.start();
        ASSERT_TRUE(wait_for([&] { return a.phase() == sync::PhaseSummary::Kind::Online; }, 60s));
        // Over the account's limit of one device.
        b.start();
        ASSERT_TRUE(wait_for([&] { return b.started_finished->load(); }, 60s));
        // A token the relay turns down once: a renewed one is let in.
        relay.fault({{"kind", "close"}, {"stage", "open"}, {"code", 4001}, {"reason", "token_expired"}, {"count", 1}});
        relay.control({{"op", "close"}, {"device", ra.own_id}});
        ASSERT_TRUE(wait_for([&] { return a.logged("credentials refreshed: ok") &&
                                          a.phase() == sync::PhaseSummary::Kind::Online; }, 60s));
        // Turned down twice in a row: the client stops.
        relay.fault({{"kind", "close"}, {"stage", "open"}, {"code", 4001}, {"reason", "token_expired"}, {"count", 2}});
        relay.control({{"op", "close"}, {"device", ra.own_id}});
        ASSERT_TRUE(wait_for([&] { return a.started_finished->load(); }, 60s));
        save_session(folder, "refusals", {ra.take("a"), rb.take("b")});
    }
}

}  // namespace
}  // namespace nt::sync_service
