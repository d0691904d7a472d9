/*
 * Checks that the feed list and the feeds-changed event carry cache state once a cache is managed,
 * and that the list still loads without one. The fixture records the events sent to its sink as
 * pairs of name and payload, and the test reads them back by name. Library rows come from
 * add_feed, while titles and unread counts come from posts stored in an in-memory cache.
 */
#include "feeds/feed_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/commands_fixture.hpp"
#include "core/runtime_asio.hpp"
#include "feeds/cache.hpp"

namespace nt::feeds {
namespace {

class FeedEvents : public commands::testing::CommandsFixture {
  protected:
    void SetUp() override {
        CommandsFixture::SetUp();
        // The sink gets views, so the pair stores its own copies; the mutex guards events_ between
        // the sink and the reading test.
        services->set_event_sink([this](std::string_view event, std::string_view payload) {
            const std::lock_guard lock(events_mutex_);
            events_.emplace_back(event, payload);
        });
    }
    std::vector<std::string> events(std::string_view name) {
        const std::lock_guard lock(events_mutex_);
        std::vector<std::string> payloads;
        for (const auto& [event, payload] : events_)
            if (event == name)
                payloads.push_back(payload);
        return payloads;
    }
    std::vector<FeedRow> load() {
        // Two results are nested here: the outer one says whether the spawned task finished, the
        // inner one whether loading worked. Either failure is reported and gives an empty list.
        auto done = spawn_future(runtime, load_feeds_with_state(app())).get();
        EXPECT_TRUE(done.has_value());
        EXPECT_TRUE(done->has_value()) << (*done ? "" : done->error().message);
        return done && *done ? **done : std::vector<FeedRow>{};
    }
    void add_feed(const std::string& url) {
        auto connection = db->connection.lock();
        ASSERT_TRUE(insert_feed_row(**connection, url, std::nullopt, FeedDestination::feeds).has_value());
    }

  private:
    std::mutex events_mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(FeedEvents, ListWithoutAndWithTheCache) {
    add_feed("https://a.example/feed");
    // The cache did not start: the rows come back without state.
    auto rows = load();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].feed_title, std::nullopt);

    auto cache = std::make_shared<FeedCache>("feeds.db", *open_memory_feed_cache());
    {
        auto guard = cache->connection.lock();
        ParsedFeed parsed;
        parsed.title = "A feed";
        parsed.posts.resize(1);
        parsed.posts[0].key = "k";
        ASSERT_TRUE(store_feed_posts(**guard, rows[0].uid, parsed, "2024-01-01T00:00:00.000Z").has_value());
    }
    // The cache is filled first and managed afterwards, so the next load is the first one that can
    // see its title and its one unread post.
    states->manage(cache);
    rows = load();
    EXPECT_EQ(rows[0].feed_title, "A feed");
    EXPECT_EQ(rows[0].unread, 1u);

    ASSERT_TRUE(spawn_future(runtime, notify_feeds_changed(app())).get().has_value());
    const auto changed = events("feeds-changed");
    ASSERT_EQ(changed.size(), 1u);
    const auto payload = nlohmann::json::parse(changed[0]);
    EXPECT_EQ(payload["feeds"][0]["feed_title"], "A feed");
    EXPECT_EQ(payload["feeds"][0]["unread"], 1);
}

}  // namespace
}  // namespace nt::feeds
