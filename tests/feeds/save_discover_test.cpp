/*
 * Checks how feed posts become bookmarks, and how feeds are named, discovered, labelled and
 * previewed. The database tests share a fixture that builds a fresh library and cache for each
 * test; they seed both with raw SQL, run one delivery or lookup, then count rows on both sides,
 * since a delivery writes to the library and marks the cached post too. The other tests need no
 * database and mostly run tables of inputs against expected answers. The discovery cache test
 * passes in its own times, so expiry is checked without waiting.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "feeds/cache.hpp"
#include "feeds/discover.hpp"
#include "feeds/feeds_table.hpp"
#include "feeds/post_store.hpp"
#include "feeds/preview.hpp"
#include "feeds/save.hpp"
#include "store/url_key.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"

namespace nt::feeds {
namespace {

namespace fs = std::filesystem;

// A library file and an in-memory feed cache, as the running application holds them.
class Saving : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the pattern must be a writable string
        // and not a literal. A new directory for each test keeps rows from leaking between tests.
        std::string pattern = (fs::temp_directory_path() / "nt-feeds-save-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        auto opened = store::open_library({dir_ / "noraltac.db", dir_ / "backups"}, store::library_migrations(), 15,
                                          store::library_sql_hooks());
        // A fatal failure here makes gtest skip the test body but still run TearDown, which
        // therefore has to cope with library_ or cache_ being null.
        ASSERT_TRUE(opened.has_value());
        library_ = std::make_unique<shell::DbState>(std::move(opened->connection));
        auto cache = open_memory_feed_cache();
        ASSERT_TRUE(cache.has_value());
        cache_ = std::make_unique<FeedCache>(dir_ / "feeds.db", std::move(*cache));
    }
    void TearDown() override {
        // Both holders go before the directory does, so no database file is still open when it is
        // deleted. The error_code overload keeps a failed removal from throwing out of TearDown.
        library_.reset();
        cache_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    db::Connection& lib() { return **library_->connection.lock(); }
    db::Connection& cache() { return **cache_->connection.lock(); }
    // Adds one cached post and returns its row id, the handle that delivery takes. A missing url
    // is stored as NULL, and bookmark_uid and read_at are left unset, so the post starts unsaved
    // and unread.
    std::int64_t post(const std::string& feed, const std::string& key, std::optional<std::string> url,
                      const std::string& title = "Title") {
        EXPECT_TRUE(cache()
                        .execute("INSERT INTO feed_items (feed_uid, key, url, title, excerpt, fetched_at) "
                                 "VALUES (?1, ?2, ?3, ?4, '', '2026-12-01T00:00:00.000Z')",
                                 feed, key, url, title)
                        .has_value());
        return cache().last_insert_rowid();
    }
    // The result is dereferenced unchecked, so the query must yield a row; count(*) does so even
    // when nothing matches.
    std::int64_t number(db::Connection& c, const std::string& sql) {
        return *c.query_row(sql, [](const db::Row& row) { return row.get<std::int64_t>(0); });
    }
    FeedRow follow(const std::string& url, FeedDestination destination) {
        auto row = insert_feed_row(lib(), url, std::nullopt, destination);
        EXPECT_TRUE(row.has_value());
        return *row;
    }

    fs::path dir_;
    std::unique_ptr<shell::DbState> library_;
    std::unique_ptr<FeedCache> cache_;
};

TEST_F(Saving, InboxDeliveryLooksAtTwentyAndSkipsKnownLinks) {
    FeedRow feed = follow("https://inbox.test/feed", FeedDestination::inbox);
    // The name goes into the cache's feed_state, not into the library row. The source_name check
    // further down expects it on each new bookmark, so delivery has to read the cache to find it.
    ASSERT_TRUE(cache().execute("INSERT INTO feed_state (feed_uid, title) VALUES (?1, 'Inbox Feed')", feed.uid));
    // In the library already: one by exact link (in the trash), one by an equivalent link.
    ASSERT_TRUE(lib().execute("INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at, "
                              "url_key) VALUES ('u1', 'https://inbox.test/p1', 't', 'inbox.test', "
                              "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', '2026-01-02T00:00:00.000Z', ?1)",
                              store::compute_url_key("https://inbox.test/p1")));
    // The stored text differs from the post's link only in the case of the host, so comparing the
    // raw text would miss it; the url_key column holds the form meant for matching.
    ASSERT_TRUE(lib().execute("INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, url_key) "
                              "VALUES ('u2', 'https://INBOX.test/p2', 't', 'inbox.test', "
                              "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', ?1)",
                              store::compute_url_key("https://INBOX.test/p2")));
    // Order matters: delivery reads from the front. The first twenty ids are the four special
    // posts and n0 to n15, which leaves n16 to n25 unread by it.
    std::vector<std::int64_t> ids;
    const std::int64_t saved_before = post(feed.uid, "saved", "https://inbox.test/saved");
    // No bookmark has the uid 'elsewhere'. A non-null bookmark_uid alone marks the post as saved.
    ASSERT_TRUE(cache().execute("UPDATE feed_items SET bookmark_uid = 'elsewhere' WHERE id = ?1", saved_before));
    ids.push_back(saved_before);                                       // already saved: not counted
    ids.push_back(post(feed.uid, "p1", "https://inbox.test/p1"));     // trashed link
    ids.push_back(post(feed.uid, "p2", "https://inbox.test/p2"));     // equivalent link
    ids.push_back(post(feed.uid, "nolink", std::nullopt));            // counts, makes nothing
    for (int i = 0; i < 26; ++i)
        ids.push_back(post(feed.uid, "n" + std::to_string(i), "https://inbox.test/n" + std::to_string(i)));
    ASSERT_EQ(ids.size(), 30u);

    std::vector<std::string> announced;
    const auto announce = [&](const store::Bookmark& b) { announced.push_back(b.url); };
    auto made = deliver_feed_items_to_inbox(*library_, *cache_, feed, ids, announce);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    // Twenty ids read; the saved one passes without counting, so 19 are looked at, and
    // the trashed, the equivalent and the linkless one make nothing.
    EXPECT_EQ(*made, 16u);
    ASSERT_EQ(announced.size(), 16u);
    EXPECT_EQ(announced.front(), "https://inbox.test/n0");
    EXPECT_EQ(announced.back(), "https://inbox.test/n15");
    EXPECT_EQ(number(lib(), "SELECT count(*) FROM bookmarks WHERE source = 'feed' AND triaged_at IS NULL AND "
                            "deleted_at IS NULL AND source_name = 'Inbox Feed'"),
              16);
    // The post marked 'elsewhere' also has a bookmark_uid, but its read_at is still null, so it
    // stays out of the count. Only the sixteen delivered posts have both.
    EXPECT_EQ(number(cache(), "SELECT count(*) FROM feed_items WHERE bookmark_uid IS NOT NULL AND read_at IS NOT NULL"),
              16);
    // Finding a link already in the library does not tie the post to that bookmark or mark it
    // read.
    EXPECT_EQ(number(cache(), "SELECT count(*) FROM feed_items WHERE key IN ('p1','p2','nolink') AND "
                              "bookmark_uid IS NULL AND read_at IS NULL"),
              3);
    // None twice.
    auto again = deliver_feed_items_to_inbox(*library_, *cache_, feed, ids, announce);
    // The same thirty ids give nothing although n16 to n25 are still unsaved: the limit applies to
    // ids read, so posts already saved use up their places and later ones do not move forward.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(announced.size(), 16u);
}

TEST_F(Saving, DeliveryOnlyForInboxFeeds) {
    for (auto destination : {FeedDestination::feeds, FeedDestination::notify}) {
        // The destination's name goes into the address so that the two turns follow different
        // feeds.
        FeedRow feed = follow("https://other.test/" + std::string(records::feed_destination_name(destination)),
                              destination);
        const std::int64_t ids[] = {post(feed.uid, "k", "https://other.test/p")};
        auto made = deliver_feed_items_to_inbox(*library_, *cache_, feed, ids, {});
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(*made, 0u);
    }
    EXPECT_EQ(number(lib(), "SELECT count(*) FROM bookmarks"), 0);
}

TEST_F(Saving, UidsMapToLiveBookmarksOnly) {
    ASSERT_TRUE(lib().execute("INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at) "
                              "VALUES ('live', 'https://m.test/1', 't', 'm.test', '2026-01-01T00:00:00.000Z', "
                              "'2026-01-01T00:00:00.000Z', NULL), ('gone', 'https://m.test/2', 't', 'm.test', "
                              "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', '2026-01-02T00:00:00.000Z')"));
    // One live, one in the trash, one that never existed, and one with both kinds of quote, which
    // would break a query that pasted uids in as text.
    const std::string uids[] = {"live", "gone", "never", "it's \"odd\""};
    auto map = map_bookmark_uids_to_ids(lib(), uids);
    ASSERT_TRUE(map.has_value());
    ASSERT_EQ(map->size(), 1u);
    EXPECT_TRUE(map->contains("live"));
    // An empty list is a valid question with an empty answer, not an error.
    auto empty = map_bookmark_uids_to_ids(lib(), {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(SourceName, FromNameTitleHostOrAddress) {
    struct Case {
        std::optional<std::string> title, feed_title;
        std::string url, expected;
    };
    // A title that is present decides the branch even when blank: "   " leads straight to the host
    // and never to "Cached". Only a null title lets the feed's own title be tried. Titles are kept
    // untrimmed, the host loses its port, and an address that does not parse is returned as it
    // stands.
    const Case cases[] = {
        {" Own ", "Cached", "https://a.test/f", " Own "},
        {"   ", "Cached", "https://a.test/f", "a.test"},
        {std::nullopt, "Cached", "https://a.test/f", "Cached"},
        {std::nullopt, " ", "https://b.test:8080/f", "b.test"},
        {std::nullopt, std::nullopt, "not a url", "not a url"},
        {std::nullopt, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        FeedRow feed;
        feed.title = c.title;
        feed.feed_title = c.feed_title;
        feed.url = c.url;
        EXPECT_EQ(source_name_for_feed(feed), c.expected) << c.url;
    }
}

TEST(Discovery, SiteRootsAndFeedLikePaths) {
    // A null root means the address is already its site's root. A fragment does not change that,
    // but a query does. User info, port and IPv6 brackets survive in the root.
    const std::pair<const char*, const char*> roots[] = {
        {"https://a.test/", nullptr},
        {"https://a.test/#frag", nullptr},
        {"https://a.test/?q=1", "https://a.test/"},
        {"https://u:p@a.test:8443/x/y?z#f", "https://u:p@a.test:8443/"},
        {"http://[2001:db8::1]/blog", "http://[2001:db8::1]/"},
    };
    for (const auto& [text, root] : roots) {
        const auto found = site_root_url(*url::parse_url(text));
        if (root == nullptr) {
            EXPECT_FALSE(found) << text;
        } else {
            ASSERT_TRUE(found) << text;
            EXPECT_EQ(found->href(), root);
        }
    }
    // Only the last non-empty path segment counts, in any letter case: "/feed/" passes, while
    // "/feed.rss/more" fails because "more" comes last. The query is ignored, so "/rss?x=feed"
    // passes on its path alone.
    const std::pair<const char*, bool> paths[] = {
        {"https://a.test/feed/", true},   {"https://a.test/blog/index.XML", true}, {"https://a.test/rss2", true},
        {"https://a.test/x.atom", true},  {"https://a.test/FEEDS", true},         {"https://a.test/feeds.html", false},
        {"https://a.test/", false},       {"https://a.test//", false},            {"https://a.test/rss?x=feed", true},
        {"https://a.test/feed.rss/more", false},
    };
    for (const auto& [text, feedlike] : paths)
        EXPECT_EQ(url_path_looks_like_feed(*url::parse_url(text)), feedlike) << text;
}

TEST(Discovery, FormatLabels) {
    struct Case {
        std::string body;
        std::optional<std::string_view> type;
        std::string_view label;
    };
    // The label comes from a text search, not from parsing: "<rss" inside a comment beats a real
    // <feed> root. A JSON content type outranks the body. Five thousand blanks push <feed> beyond
    // the part examined, which gives the fallback "rss", as garbage does.
    const Case cases[] = {
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"items\":[]}", std::nullopt, "json"},
        {"<rss/>", "Application/Feed+JSON", "json"},
        {"<FEED xmlns=\"http://www.w3.org/2005/Atom\">", "text/xml", "atom"},
        {"<feed><!-- <rss --></feed>", std::nullopt, "rss"},
        {std::string(5000, ' ') + "<feed>", std::nullopt, "rss"},
        {"garbage", std::nullopt, "rss"},
        {"\xFF\xFE<feed>", std::nullopt, "atom"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(feed_format_label(c.body, c.type), c.label) << c.body;
}

TEST(Discovery, CacheLivesTenMinutesUnderBothAddresses) {
    records::LinkPreview preview;
    preview.url = "https://final.test/page";
    preview.metadata = "{}";
    // Set only to show that the cache drops it: hits must come back without a subscription.
    preview.subscribed_uid = "never stored";
    const auto t0 = DiscoveryClock::now();
    put_cached_discovery(" https://typed.test/x#one ", preview, t0);
    // Spaces around the address and any fragment are ignored, both when storing and when asking.
    // The third address was never typed; it is found through preview.url.
    for (const char* asked : {"https://typed.test/x", "https://typed.test/x#two", "https://final.test/page#z"}) {
        auto hit = get_cached_discovery(asked, t0 + std::chrono::seconds(599));
        ASSERT_TRUE(hit) << asked;
        EXPECT_EQ(hit->url, preview.url);
        EXPECT_FALSE(hit->subscribed_uid);
    }
    EXPECT_FALSE(get_cached_discovery("https://typed.test/x", t0 + std::chrono::seconds(600)));
    EXPECT_FALSE(get_cached_discovery("no address", t0));
    // A later store sweeps out what has expired.
    records::LinkPreview other = preview;
    other.url = "https://other.test/";
    put_cached_discovery("https://other.test/", other, t0 + std::chrono::seconds(700));
    // Asks for a moment when the first entry was still within its ten minutes, so a miss shows
    // that the entry is gone and not merely too old.
    EXPECT_FALSE(get_cached_discovery("https://typed.test/x", t0 + std::chrono::seconds(100)));
}

TEST(FeedPreview, PostingRate) {
    // Makes count posts whose dates lie step seconds apart, from a fixed start.
    const auto spread = [](int count, std::int64_t step) {
        ParsedFeed feed;
        for (int i = 0; i < count; ++i) {
            ParsedPost p;
            p.published_at = format_instant_timestamp({1'780'000'000 + i * step, 0});
            feed.posts.push_back(p);
        }
        return summarise_feed_preview(feed);
    };
    // The rate is the gaps between dates divided by the days they span, with a span under one day
    // taken as one day. Here 10 gaps of 43200 s make 5 days, so 2 a day; 10 gaps of 360 s make an
    // hour, so 10; 14 gaps of 60 s give 14.
    EXPECT_EQ(spread(11, 43200).posts_per_day, 2.0f);   // 11 dates over 5 days
    EXPECT_EQ(spread(11, 360).posts_per_day, 10.0f);    // within one hour
    EXPECT_EQ(spread(15, 60).posts_per_day, 14.0f);     // within one day
    // A single date has no gap to measure, so there is no rate, but it still counts as the last
    // post.
    const auto one = spread(1, 0);
    EXPECT_FALSE(one.posts_per_day);
    EXPECT_EQ(one.last_post_at, format_instant_timestamp({1'780'000'000, 0}));
    ParsedFeed undated;
    undated.posts.resize(3);
    // A date that cannot be read is treated like a missing one.
    undated.posts[1].published_at = "yesterday";
    const auto none = summarise_feed_preview(undated);
    EXPECT_FALSE(none.posts_per_day);
    EXPECT_FALSE(none.last_post_at);
}

}  // namespace
}  // namespace nt::feeds
