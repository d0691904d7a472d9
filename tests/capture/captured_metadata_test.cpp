// The metadata task of a newly saved link: the feed-discovery cache first, the page fetch
// otherwise, and the write of what was found.

#include "capture/captured_metadata.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "commands/commands_fixture.hpp"
#include "core/runtime_asio.hpp"
#include "feeds/discover.hpp"
#include "web/metadata.hpp"

namespace nt::capture {
namespace {

// Loopback addresses: a fetch is refused before anything is sent, so a title can only have
// come from the cache.
records::LinkPreview preview_of(std::string url, bool is_feed) {
    web::PageMetadata metadata;
    metadata.title = "Cached title";
    metadata.description = "Cached description";
    metadata.image_url = "https://cdn.example/cached.jpg";
    metadata.site_name = "Cached site";
    metadata.domain = "127.0.0.1";
    // The serializer writes a named field, which is only valid JSON inside an object. So an object
    // is wrapped around it, parsed, and the text of its "metadata" member alone is what the
    // preview carries.
    json::JsonWriter w;
    w.begin_object();
    web::serialize_page_metadata_field(w, metadata);
    w.end_object();
    const auto whole = nlohmann::json::parse(w.take());
    records::LinkPreview preview;
    preview.url = std::move(url);
    preview.metadata = whole["metadata"].dump();
    preview.is_feed = is_feed;
    return preview;
}

// Adds to the command fixture a way to wait for the task's write. The event sink hands the payload
// over under mutex_, and the test waits on changed_ until it is there.
class CapturedMetadata : public commands::testing::CommandsFixture {
  protected:
    void SetUp() override {
        CommandsFixture::SetUp();
        // Each event wakes the waiter, but only "bookmark-changed" fills the payload, so other
        // events send it back to waiting. The payload is a view, so it is copied into a string
        // that outlives the call.
        services->set_event_sink([this](std::string_view event, std::string_view payload) {
            const std::lock_guard lock(mutex_);
            if (event == "bookmark-changed") changed_payload_ = std::string(payload);
            changed_.notify_all();
        });
    }
    // Blocks until the task ends. A failed task is reported here and gives empty metadata, so a
    // row that expects no title can't pass quietly on an error.
    web::PageMetadata found(const std::string& url) {
        auto done = spawn_future(runtime, captured_page_metadata(url)).get();
        EXPECT_TRUE(done);
        return done ? *done : web::PageMetadata{};
    }
    // The predicate is checked before sleeping, so an event that came before this call isn't lost.
    // After 20 seconds without one the result is empty. The payload isn't cleared, so a second
    // call would return the first one at once.
    std::optional<std::string> wait_for_change() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return changed_payload_.has_value(); });
        return changed_payload_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> changed_payload_;
};

TEST_F(CapturedMetadata, TakesAPagePreviewFromTheCacheAndFetchesOtherwise) {
    const auto now = feeds::DiscoveryClock::now();
    feeds::put_cached_discovery("http://127.0.0.1:9/page", preview_of("http://127.0.0.1:9/page", false), now);
    feeds::put_cached_discovery("http://127.0.0.1:9/feed.xml", preview_of("http://127.0.0.1:9/feed.xml", true), now);
    // Stored one second past the lifetime, so the entry is already stale at lookup, however fast
    // the test runs.
    feeds::put_cached_discovery("http://127.0.0.1:9/old", preview_of("http://127.0.0.1:9/old", false),
                                now - feeds::k_discovery_lifetime - std::chrono::seconds(1));
    struct Row {
        const char* url;
        bool from_cache;
    };
    for (const Row& row : {Row{"http://127.0.0.1:9/page", true},
                           // The cache key is the parsed address without its fragment.
                           Row{" http://127.0.0.1:9/page#top ", true},
                           Row{"http://127.0.0.1:9/feed.xml", false},
                           Row{"http://127.0.0.1:9/old", false},
                           Row{"http://127.0.0.1:9/never-previewed", false}}) {
        SCOPED_TRACE(row.url);
        const web::PageMetadata got = found(row.url);
        if (row.from_cache) {
            EXPECT_EQ(got.title, "Cached title");
            EXPECT_EQ(got.description, "Cached description");
            EXPECT_EQ(got.image_url, "https://cdn.example/cached.jpg");
            EXPECT_EQ(got.site_name, "Cached site");
        } else {
            // The feed entry is cached and fresh, yet its title must not be used, because a feed's
            // preview doesn't describe a page. The refused fetch still ends as a success with
            // empty fields, as found() has already checked.
            EXPECT_EQ(got.title, std::nullopt);
            EXPECT_EQ(got.description, std::nullopt);
        }
    }
}

TEST_F(CapturedMetadata, TheTaskWritesTheCachedMetadataToTheNewBookmark) {
    const std::string url = "http://127.0.0.1:9/saved";
    feeds::put_cached_discovery(url, preview_of(url, false), feeds::DiscoveryClock::now());
    const std::int64_t id = add(url, "");
    // The revision before the task is passed to it and is also the base for the check at the end.
    std::int64_t revision = 0;
    {
        // The block gives the connection back before the task starts, so the lock isn't held while
        // the test waits for the write.
        auto connection = db->connection.lock();
        ASSERT_TRUE(connection);
        revision = (*connection)
                       ->query_row("SELECT revision FROM bookmarks WHERE id = ?1",
                                   [](const db::Row& r) { return r.get<std::int64_t>(0); }, id)
                       .value();
    }
    fill_captured_metadata(app(), url, id, revision);
    const auto payload = wait_for_change();
    ASSERT_TRUE(payload);
    auto connection = db->connection.lock();
    ASSERT_TRUE(connection);
    const auto row = (*connection)->query_row(
        "SELECT title, description, image_url, revision FROM bookmarks WHERE id = ?1",
        [](const db::Row& r) -> db::DbResult<std::tuple<std::string, std::string, std::string, std::int64_t>> {
            return std::tuple{NT_TRY(r.get<std::string>(0)), NT_TRY(r.get<std::string>(1)),
                              NT_TRY(r.get<std::string>(2)), NT_TRY(r.get<std::int64_t>(3))};
        },
        id);
    ASSERT_TRUE(row) << row.error().message;
    // Three columns are filled but the revision rises by one, so they go in as a single change.
    EXPECT_EQ(*row, std::tuple(std::string("Cached title"), std::string("Cached description"),
                               std::string("https://cdn.example/cached.jpg"), revision + 1));
}

}  // namespace
}  // namespace nt::capture
