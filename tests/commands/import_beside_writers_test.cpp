// The writers outside the commands' jobs while a bookmark file import holds the database's
// write lock in its transaction: each waits for the import's commit, holding no lock, and then
// writes; none gives up after the busy timeout. The link check's run goes on through it.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "capture/capture_channel.hpp"
#include "capture/capture_server.hpp"
#include "capture/mcp_settings.hpp"
#include "commands/library_restore.hpp"
#include "commands_fixture.hpp"
#include "feeds/cache.hpp"
#include "feeds/feeds_table.hpp"
#include "feeds/save.hpp"
#include "platform/capture_socket.hpp"
#include "shell/managed_states.hpp"
#include "store/library_state.hpp"
#include "support/import_beside.hpp"
#include "sync/replica_id.hpp"
#include "sync_service/library_env.hpp"
#include "web/linkcheck/checker.hpp"

namespace nt::commands::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WritersBesideImport : public CommandsFixture {
  protected:
    std::int64_t number(std::string_view query) {
        auto connection = db->connection.lock();
        auto n = (*connection)->query_row(query, [](const db::Row& r) { return r.get<std::int64_t>(0); });
        EXPECT_TRUE(n) << query << ": " << (n ? "" : n.error().message);
        return n.value_or(-1);
    }
};

// One line to the capture socket and its answer.
std::string ask_capture_socket(const fs::path& socket_path, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "no socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        pollfd wait{fd, POLLIN, 0};
        char buffer[4096];
        while (::poll(&wait, 1, 60'000) == 1) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// Each kind of writer once while an import holds the write lock: what it writes, and what is
// in the library afterwards. The writers but the restore meet one import together, each on a
// thread of its own (an import holds the lock past the busy timeout, 7 s, for each round);
// the restore goes last, in an import of its own, as it puts another library in place.
TEST_F(WritersBesideImport, EachWaitsForTheCommitThenWritesAndNothingFails) {
    // The sync client: the version vector it raises after a batch.
    sync::ReplicaId library_id{};
    {
        auto connection = db->connection.lock();
        auto prepared = sync_service::prepare_library_for_sync(**connection);
        ASSERT_TRUE(prepared) << prepared.error().message();
        library_id = *prepared;
    }
    sync_service::LibraryEnvironment sync_env(sync_service::LibraryEnvironment::Parts{
        .key_path = folder / "sync-key.json",
        .account_id = "acct-1",
        .library = db,
        .library_replaced = std::make_shared<std::atomic<bool>>(false),
        .key_lost = std::make_shared<std::atomic<bool>>(false),
        .library_id = library_id,
        .protection = nullptr,
    });
    const auto peer = sync::parse_replica_id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    ASSERT_TRUE(peer);

    // The capture socket, in a runtime folder socket of this test's own name.
    ::setenv("NORALTAC_PIPE", ("nt-beside-" + std::to_string(::getpid())).c_str(), 1);
    auto channel = std::make_shared<capture::ChannelState>();
    capture::start_capture_pipe_server(app(), db, channel);
    const auto socket_paths = platform::capture_socket_paths();
    ASSERT_TRUE(socket_paths);
    // The assistants' tools on the same socket, allowed to add.
    {
        auto connection = db->connection.lock();
        ASSERT_TRUE(capture::save_mcp_access_setting(**connection, capture::Access::read_and_add));
    }

    // A feed delivered to the Inbox, its new post in the feed cache.
    auto cache_connection = feeds::open_memory_feed_cache();
    ASSERT_TRUE(cache_connection);
    auto cache = std::make_shared<shell::FeedCache>(folder / "feeds.db", std::move(*cache_connection));
    feeds::FeedRow feed;
    std::int64_t post_id = 0;
    {
        auto connection = db->connection.lock();
        auto row = feeds::insert_feed_row(**connection, "https://feed.example/rss", std::nullopt,
                                          records::FeedDestination::inbox);
        ASSERT_TRUE(row);
        feed = *row;
        auto guard = cache->connection.lock();
        ASSERT_TRUE((*guard)->execute("INSERT INTO feed_items (feed_uid, key, url, title, excerpt, fetched_at) "
                                      "VALUES (?1, 'p1', 'https://feed.example/post', 'Post', '', "
                                      "'2026-12-01T00:00:00.000Z')",
                                      feed.uid));
        post_id = (*guard)->last_insert_rowid();
    }

    // A backup copy of the library holding one bookmark only.
    add("https://in-the-copy.example/", "In the copy");
    const fs::path copy = folder / "copy.db";
    sql("VACUUM INTO '" + copy.string() + "'");

    fs::path before_restore;
    struct Writer {
        std::string name;
        std::function<std::string()> write;  // the failure's text, or empty
        std::function<void()> check;
    };
    const std::vector<Writer> writers = {
        {"sync",
         [&] {
             auto merged = sync_env.merge_vector({{*peer, 42}});
             return merged ? std::string() : merged.error().message();
         },
         [&] {
             auto vector = sync_env.load_vector();
             ASSERT_TRUE(vector);
             EXPECT_EQ(sync::vector_counter_of(*vector, *peer), 42u);
         }},
        {"capture socket",
         [&] {
             const std::string answer = ask_capture_socket(
                 socket_paths->socket,
                 R"({"caller":"chrome-extension://abc/","message":{"type":"capture","protocol":2,)"
                 R"("browser":"chrome","version":"3.1","request_id":"beside-1","url":"https://captured.example/a","title":"A"}})"
                 "\n");
             return answer.find("\"ok\":true") != std::string::npos ? std::string() : "answer: " + answer;
         },
         [&] { EXPECT_EQ(number("SELECT count(*) FROM bookmarks WHERE url = 'https://captured.example/a'"), 1); }},
        {"assistant tool",
         [&] {
             const std::string answer = ask_capture_socket(
                 socket_paths->socket,
                 R"({"caller":"mcp","message":{"type":"mcp","protocol":2,"client":"Claude","tool":"add_bookmark",)"
                 R"("arguments":{"url":"https://assistant.example/a","title":"A"}}})"
                 "\n");
             return answer.find("\"result\":") != std::string::npos ? std::string() : "answer: " + answer;
         },
         [&] { EXPECT_EQ(number("SELECT count(*) FROM bookmarks WHERE url = 'https://assistant.example/a'"), 1); }},
        {"feed delivery",
         [&] {
             const std::int64_t ids[] = {post_id};
             auto made = feeds::deliver_feed_items_to_inbox(*db, *cache, feed, ids, {});
             if (!made)
                 return made.error().message;
             return *made == 1 ? std::string() : "made " + std::to_string(*made);
         },
         [&] { EXPECT_EQ(number("SELECT count(*) FROM bookmarks WHERE url = 'https://feed.example/post'"), 1); }},
        {"restore from a file",
         [&] {
             const store::LibraryPaths paths{folder / "noraltac.db", folder / "backups"};
             auto restored = restore_library_from_file(app(), db, paths, copy);
             if (!restored)
                 return restored.error().message;
             if (!*restored)
                 return std::string("the restore was refused");
             before_restore = (*restored)->before_restore;
             return std::string();
         },
         [&] {
             // The library it replaced held the whole import: it came after the commit.
             auto replaced = db::Connection::open(before_restore.string(), db::OpenFlags::read_only);
             ASSERT_TRUE(replaced);
             auto imported = replaced->query_row(
                 "SELECT count(*) FROM bookmarks WHERE url LIKE 'https://import-4.example/%'",
                 [](const db::Row& r) { return r.get<std::int64_t>(0); });
             ASSERT_TRUE(imported);
             EXPECT_EQ(*imported, 1000);
             EXPECT_EQ(number("SELECT count(*) FROM bookmarks WHERE url = 'https://in-the-copy.example/'"), 1);
         }},
    };
    using Clock = std::chrono::steady_clock;
    const std::vector<std::vector<std::size_t>> rounds = {{0, 1, 2, 3}, {4}};
    ASSERT_EQ(writers.size(), 5u);
    for (const auto& round : rounds) {
        const std::string site = "import-" + std::to_string(round.front()) + ".example";
        std::vector<std::string> failures(round.size(), "not run");
        std::vector<Clock::time_point> returned(round.size());
        const auto outcome = nt::testing::write_beside_import(*db, [&] {
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < round.size(); ++i)
                threads.emplace_back([&, i] {
                    failures[i] = writers[round[i]].write();
                    returned[i] = Clock::now();
                });
            for (auto& thread : threads)
                thread.join();
        }, 1000, site);
        EXPECT_EQ(outcome.import_error, "") << site;
        EXPECT_EQ(outcome.added, 1000) << site;
        for (std::size_t i = 0; i < round.size(); ++i) {
            const Writer& writer = writers[round[i]];
            SCOPED_TRACE(writer.name);
            EXPECT_EQ(failures[i], "");
            EXPECT_TRUE(outcome.released != Clock::time_point{} && returned[i] >= outcome.released)
                << "the write did not wait for the import's commit";
            writer.check();
        }
    }
    std::error_code ignored;
    fs::remove(socket_paths->socket, ignored);
    fs::remove(socket_paths->lock, ignored);
    ::unsetenv("NORALTAC_PIPE");
}

TEST_F(WritersBesideImport, ALinkCheckRunGoesOnThroughAnImport) {
    constexpr int k_links = 40;
    for (int i = 0; i < k_links; ++i)
        add("https://site" + std::to_string(i) + ".test/page", "Site");
    web::LinkCheckSettings settings = web::LINK_CHECK_SETTINGS;
    settings.host_gap = 10ms;
    settings.hold_wait = 50ms;
    // The checks answer only once the import is writing, so that every result of the run
    // meets the import's open transaction however fast or slow either side is.
    auto import_writing = std::make_shared<std::atomic<bool>>(false);
    auto probe = [import_writing](url::Url address) -> boost::asio::awaitable<web::CheckOutcome> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < 12'000 && !import_writing->load(); ++i) {
            timer.expires_after(10ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        web::CheckOutcome o;
        o.kind = web::CheckOutcome::Kind::answer;
        o.status = 200;
        o.final_address = address;
        co_return o;
    };
    auto checker = std::make_shared<web::Checker>(settings, probe);
    states->manage(checker);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<nlohmann::json> events;
    services->set_event_sink([&](std::string_view event, std::string_view payload) {
        if (event != "link-check")
            return;
        const std::lock_guard lock(mutex);
        events.push_back(nlohmann::json::parse(payload));
        changed.notify_all();
    });
    const auto last_event = [&](std::chrono::seconds bound) {
        std::unique_lock lock(mutex);
        nlohmann::json last;
        changed.wait_for(lock, bound, [&] {
            for (const auto& e : events)
                if (e["state"] != "running") {
                    last = e;
                    return true;
                }
            return false;
        });
        return last;
    };

    EXPECT_EQ(ok("start_link_check", R"({"ids":null,"resume":false})"), nullptr);
    // The import holds its transaction open until the run ends or 7 s have passed; the run's
    // writer meets it with every result to write, and the run ends only after its commit.
    auto release_the_checks_and_wait_for_the_end = [&] {
        import_writing->store(true);
        last_event(120s);
    };
    const auto outcome = nt::testing::write_beside_import(*db, release_the_checks_and_wait_for_the_end, 1000);
    EXPECT_EQ(outcome.added, 1000);
    EXPECT_TRUE(outcome.writer_waited) << "the run ended before the import's commit";
    const auto last = last_event(120s);
    EXPECT_EQ(last["state"], "idle") << last.dump();
    EXPECT_EQ(last["error"], nullptr) << last.dump();
    EXPECT_EQ(last["done"], k_links);
    EXPECT_EQ(number("SELECT count(*) FROM link_checks WHERE outcome = 'ok'"), k_links);
    runtime.stop_and_join();
}

}  // namespace
}  // namespace nt::commands::testing
