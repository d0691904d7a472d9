#include "shell/app_core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/db_test_support.hpp"
#include "core/runtime_asio.hpp"
#include "shell/dispatch_support.hpp"
#include "shell/library_thread.hpp"
#include "shell/managed_states.hpp"
#include "store/library_copies.hpp"
#include "store/settings.hpp"

namespace nt::shell {
namespace {

namespace fs = std::filesystem;

// The events an application sent, in order.
class EventLog {
  public:
    EventSink sink() {
        return [this](std::string_view event, std::string_view payload) {
            const std::lock_guard lock(mutex_);
            events_.push_back(std::string(event) + " " + std::string(payload));
            changed_.notify_all();
        };
    }
    // Waits (with a generous guard against hanging) until n events have come.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return events_.size() >= n; });
    }
    std::vector<std::string> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

class LibraryThreadTest : public ::testing::Test {
  protected:
    db::testing::TempFolder folder;
    fs::path db_path = folder.file("noraltac.db");
    EventLog log;
    AppCore core{{2, 2}};

    void SetUp() override {
        core.services().set_event_sink(log.sink());
        register_startup_states(core.states());
        library = register_library(core.states(), db_path);
    }

    std::shared_ptr<Library> library;
};

TEST_F(LibraryThreadTest, FreshLibraryGoesFromOpeningToReady) {
    EXPECT_EQ(store::library_status_json(store::get_library_status(*library)),
              R"({"state":"opening"})");
    EXPECT_FALSE(core.states().has<DbState>());

    ASSERT_TRUE(spawn_library_open_thread(core.handle()).has_value());
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ(log.events(),
              std::vector<std::string>{
                  R"(library-status {"state":"ready","damaged":false,"moved_aside":null})"});

    const auto state = core.states().get<DbState>();
    ASSERT_NE(state, nullptr);
    // A new library stores no window settings: the defaults.
    EXPECT_TRUE(state->close_to_tray.load());
    EXPECT_FALSE(state->background_explained.load());
    EXPECT_TRUE(fs::exists(db_path));
}

// A feed followed or a list imported the moment the library says it is ready finds the feed
// cache there, so the feed's first fetch and the list's titles are not lost.
TEST_F(LibraryThreadTest, FeedCacheIsRegisteredBeforeTheLibraryIsReady) {
    std::atomic<int> cache_when_ready{-1};
    const EventSink logged = log.sink();
    core.services().set_event_sink([&, logged](std::string_view event, std::string_view payload) {
        if (event == "library-status" && payload.find("\"ready\"") != std::string_view::npos)
            cache_when_ready = core.states().has<FeedCache>() ? 1 : 0;
        logged(event, payload);
    });
    ASSERT_TRUE(spawn_library_open_thread(core.handle()).has_value());
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ(cache_when_ready.load(), 1);
}

// The first round of upkeep checks the file and, with no copy yet, writes the day's
// automatic copy, a library that opens on its own.
TEST_F(LibraryThreadTest, FirstRoundWritesTheAutomaticCopy) {
    ASSERT_TRUE(spawn_library_open_thread(core.handle()).has_value());
    ASSERT_TRUE(log.wait_for(1));
    const fs::path backups = library->backups_folder();
    std::optional<fs::path> copy;
    for (int i = 0; i < 600 && !copy; ++i) {
        std::error_code error;
        for (fs::directory_iterator it(backups, error), end; !error && it != end;
             it.increment(error)) {
            // The copy is written as "<name>.db.partial" first; only the renamed file is whole.
            const std::string name = it->path().filename().string();
            if (name.starts_with("noraltac.auto-") && name.ends_with(".db"))
                copy = it->path();
        }
        if (!copy)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(copy) << "no automatic copy in " << backups;
    auto opened = db::Connection::open(copy->string(), db::OpenFlags::read_only);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->query_row("PRAGMA application_id",
                                [](const db::Row& row) { return row.get<std::int64_t>(0); }),
              1314147394);
    EXPECT_FALSE(store::automatic_copy_due(backups, std::chrono::system_clock::now()));
}

TEST_F(LibraryThreadTest, FileThatIsNoDatabaseFailsAndRegistersNoState) {
    {
        std::ofstream out(db_path, std::ios::binary);
        out << std::string(600, 'x') << "\nthis is a text file, not a database\n";
    }
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(spawn_library_open_thread(core.handle()).has_value());
    const bool came = log.wait_for(1);
    // The line is written before the status changes.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(came);

    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with(
        R"(library-status {"state":"failed","code":"DB_NOT_DATABASE","detail":"file is not a database",)"))
        << events[0];
    EXPECT_EQ(err, "Cannot open the library (DB_NOT_DATABASE): file is not a database\n");
    EXPECT_FALSE(core.states().has<DbState>());
    EXPECT_TRUE(std::holds_alternative<store::LibraryFailed>(store::get_library_status(*library)));
}

// Commands on the library database are refused with the missing-state text until the
// library thread has registered it, and reach their bodies afterwards.
TEST_F(LibraryThreadTest, DatabaseCommandsWaitForTheOpenLibrary) {
    testing::Answers answers(&core.runtime());
    const auto answer_of = [&](std::string name, std::string_view args) {
        const std::size_t before = answers.count();
        EXPECT_TRUE(dispatch_command(
            Call{std::move(name), testing::args_from(args), answers.responder(), core.handle()}));
        EXPECT_TRUE(answers.wait_for(before + 1));
        return answers.received().back().answer;
    };
    EXPECT_EQ(testing::rejection_text(answer_of("get_bookmarks", R"({"query":{}})")),
              "state not managed for field `state` on command `get_bookmarks`. You must call "
              "`.manage()` before using this command");
    EXPECT_EQ(answer_of("get_library_status", "{}"), Answer::resolve(R"({"state":"opening"})"));

    ASSERT_TRUE(spawn_library_open_thread(core.handle()).has_value());
    ASSERT_TRUE(log.wait_for(1));
    const Answer page = answer_of("get_bookmarks", R"({"query":{}})");
    EXPECT_TRUE(page.resolved) << page.json;
    EXPECT_EQ(answer_of("get_library_status", "{}"),
              Answer::resolve(R"({"state":"ready","damaged":false,"moved_aside":null})"));
}

TEST(WindowCloseSettingsTest, StoredTextsGiveTheFlags) {
    struct Case {
        const char* close_to_tray;         // null: no row
        const char* background_explained;  // null: no row
        bool want_close;
        bool want_explained;
    };
    const Case cases[] = {
        {nullptr, nullptr, true, false},  {"true", "true", true, true},
        {"false", "false", false, false}, {"True", "TRUE", false, false},
        {"", "yes", false, false},
    };
    for (const Case& k : cases) {
        db::testing::TempFolder folder;
        auto c = db::testing::open_or_fail(folder.file("s.db"));
        ASSERT_TRUE(c.exec_batch("CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT)")
                        .has_value());
        if (k.close_to_tray) {
            ASSERT_TRUE(store::upsert_app_setting(c, "close_to_tray", k.close_to_tray));
        }
        if (k.background_explained) {
            ASSERT_TRUE(
                store::upsert_app_setting(c, "background_explained", k.background_explained));
        }
        const auto state = create_db_state(std::move(c));
        EXPECT_EQ(state->close_to_tray.load(), k.want_close) << k.close_to_tray;
        EXPECT_EQ(state->background_explained.load(), k.want_explained) << k.background_explained;
    }
}

TEST(WindowCloseSettingsTest, UnreadableSettingsKeepTheDefaults) {
    db::testing::TempFolder folder;
    // No app_settings table at all: both reads fail.
    const auto state = create_db_state(db::testing::open_or_fail(folder.file("s.db")));
    EXPECT_TRUE(state->close_to_tray.load());
    EXPECT_FALSE(state->background_explained.load());
}

TEST(LifecycleTest, WaitsReturnForTheCreatedValuesAndWithoutALifecycle) {
    const auto states = std::make_shared<StateRegistry>();
    Runtime runtime{1};
    const AppHandle app(states, runtime);
    // Without a registered lifecycle: closed switches holding the created values.
    EXPECT_TRUE(subscribe_lifecycle_running(app).closed());
    EXPECT_TRUE(subscribe_lifecycle_running(app).value());
    EXPECT_FALSE(subscribe_library_hold(app).value());
    block_until_lifecycle_running(subscribe_lifecycle_running(app));
    block_until_lifecycle_signal(subscribe_library_hold(app));

    register_startup_states(*states);
    const auto running = subscribe_lifecycle_running(app);
    const auto hold = subscribe_library_hold(app);
    EXPECT_FALSE(running.closed());
    EXPECT_TRUE(running.value());
    EXPECT_FALSE(hold.value());
    block_until_lifecycle_running(running);
    block_until_lifecycle_signal(hold);
}

TEST(LifecycleTest, GoneLifecycleReleasesAWaiterForAValueThatNeverComes) {
    auto lifecycle = std::make_unique<Lifecycle>();
    const WatchReceiver running = lifecycle->subscribe_running();
    std::thread waiter([&] { running.wait_for(false); });
    lifecycle.reset();
    waiter.join();
    EXPECT_TRUE(running.closed());
}

// A runtime task that keeps handing work to the pool, as the library's tasks do. Going away
// with it still running must stop the task before the pool goes: a pool destroyed first
// would take the task's next post into freed memory (the sanitizer build reports it).
boost::asio::awaitable<void> keep_posting_to(BlockingPool& pool, std::atomic<int>& rounds) {
    for (;;) {
        co_await run_blocking(pool, [&rounds] {
            ++rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
}

TEST(AppCoreShutdown, RuntimeStopsBeforeThePoolItPostsToGoesAway) {
    std::atomic<int> rounds{0};
    int rounds_at_end = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        {
            AppCore core(AppCoreOptions{.runtime_threads = 2, .pool_threads = 1});
            const int before = rounds.load();
            spawn(core.runtime(), keep_posting_to(core.blocking_pool(), rounds),
                  [](TaskResult<void>) {});
            while (rounds.load() < before + 3)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        rounds_at_end = rounds.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Nothing runs on after the core has gone.
        EXPECT_EQ(rounds.load(), rounds_at_end);
    }
}

}  // namespace
}  // namespace nt::shell
