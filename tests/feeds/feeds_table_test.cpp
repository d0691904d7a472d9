/*
 * Tests the library side of feeds against a real database in a temporary folder: checking
 * addresses, inserting, updating, moving and unfollowing rows, and reading the refresh interval.
 * The Library fixture opens a migrated database for each test and closes it before it deletes the
 * folder. Listing is tested with and without a cache, for which the connection is lent to a mutex
 * and taken back. The helpers for list URLs and preview errors need no database and stand outside
 * the fixture.
 */
#include "feeds/feeds_table.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "feeds/cache.hpp"
#include "feeds/post_store.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"

namespace nt::feeds {
namespace {

namespace fs = std::filesystem;

class Library : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nt-feeds-table-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, so it needs a writable string; the path is
        // copied from it before the pattern goes out of scope.
        dir_ = ::mkdtemp(pattern.data());
        auto opened = store::open_library({dir_ / "noraltac.db", dir_ / "backups"}, store::library_migrations(), 15,
                                          store::library_sql_hooks());
        ASSERT_TRUE(opened.has_value());
        c_ = std::move(opened->connection);
    }
    void TearDown() override {
        // Assigning an empty connection drops the open one, so the database is closed before its
        // files are deleted.
        c_ = db::Connection();
        std::error_code ignored;
        // The error_code form does not throw on a failed removal, which would otherwise turn a
        // leftover folder into a test failure.
        fs::remove_all(dir_, ignored);
    }
    // Wraps the query as a scalar subquery, so a count, a text, NULL or no row at all comes back
    // as one string. NULL and no row both give "NULL"; a failed query gives "error" and fails the
    // test.
    std::string text(const std::string& sql) {
        const auto value = c_.query_row("SELECT CAST((" + sql + ") AS TEXT)",
                                        [](const db::Row& row) { return row.get<std::optional<std::string>>(0); });
        EXPECT_TRUE(value.has_value()) << sql;
        return value ? value->value_or("NULL") : "error";
    }
    fs::path dir_;
    db::Connection c_;
};

TEST(FeedAddress, Checks) {
    // Spaces around the address go, the host becomes lower case and an empty path becomes a slash.
    EXPECT_EQ(validate_feed_url("  https://EXAMPLE.org  ")->href(), "https://example.org/");
    const struct {
        const char* text;
        const char* message;
    } refused[] = {
        {"example.org/feed", "Not a valid link"},
        {"ftp://example.org/feed", "Only HTTP and HTTPS feeds are followed"},
        {"http://localhost/feed", "Feeds on this computer or the local network are not followed"},
        {"http://localhost:8080/feed", "Feeds on this computer or the local network are not followed"},
        {"http://printer.local/feed", "Feeds on this computer or the local network are not followed"},
        {"http://10.1.2.3/", "Feeds on this computer or the local network are not followed"},
        {"http://127.0.0.1/", "Feeds on this computer or the local network are not followed"},
        {"http://172.20.0.1/", "Feeds on this computer or the local network are not followed"},
        {"http://192.168.1.1/", "Feeds on this computer or the local network are not followed"},
    };
    // The port does not help a local host through, and 172.20 is refused because it lies in the
    // private block from 172.16 to 172.31.
    for (const auto& r : refused) {
        const auto checked = validate_feed_url(r.text);
        ASSERT_FALSE(checked.has_value()) << r.text;
        EXPECT_EQ(checked.error().message, r.message);
        EXPECT_EQ(checked.error().code, ErrorCode::invalid_request);
    }
    // The detail separates text that is no URL from a URL whose scheme is not supported, although
    // both carry the code invalid_request.
    EXPECT_EQ(validate_feed_url("nope").error().detail, ErrorReason::invalid_url);
    EXPECT_EQ(validate_feed_url("ftp://x.org/").error().detail, ErrorReason::unsupported_url);
}

TEST_F(Library, InsertTwiceGivesTheSameFeed) {
    // A title of nothing but spaces is stored as no title.
    const auto first = insert_feed_row(c_, "https://example.org/feed", "  ", FeedDestination::inbox);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->title, std::nullopt);
    EXPECT_EQ(first->destination, FeedDestination::inbox);
    // A second insert of the same URL returns the existing row and ignores the new title and
    // destination, so following again cannot overwrite what the user set.
    const auto second = insert_feed_row(c_, "https://example.org/feed", "Other", FeedDestination::notify);
    EXPECT_EQ(second->uid, first->uid);
    EXPECT_EQ(second->destination, FeedDestination::inbox);
    EXPECT_EQ(text("SELECT count(*) FROM feeds"), "1");
    EXPECT_EQ(first->uid.size(), 36u);
}

TEST_F(Library, UpdateChangesOnlyWhatDiffers) {
    const auto feed = *insert_feed_row(c_, "https://example.org/feed", "Mine", FeedDestination::feeds);
    // The marker 'then' is no timestamp a write would produce, so its survival shows that an
    // update left the row alone.
    ASSERT_TRUE(c_.execute("UPDATE feeds SET updated_at = 'then'").has_value());
    // The title is trimmed before it is compared, so " Mine " equals the stored one and nothing is
    // written.
    EXPECT_EQ(update_feed_title_and_destination(c_, feed.uid, " Mine ", FeedDestination::feeds)->title, "Mine");
    EXPECT_EQ(text("SELECT updated_at FROM feeds"), "then");
    // nullopt leaves a field as it is, while the empty title further down clears it; mixing the
    // two up would erase titles.
    EXPECT_EQ(update_feed_title_and_destination(c_, feed.uid, std::nullopt, FeedDestination::inbox)->title, "Mine");
    EXPECT_NE(text("SELECT updated_at FROM feeds"), "then");
    EXPECT_EQ(update_feed_title_and_destination(c_, feed.uid, "", std::nullopt)->title, std::nullopt);
    EXPECT_EQ(update_feed_title_and_destination(c_, "nope", "x", std::nullopt).error().kind, DbError::Kind::no_row);
    // A destination written by a newer device lists as feeds.
    ASSERT_TRUE(c_.execute("UPDATE feeds SET destination = 'later'").has_value());
    EXPECT_EQ(load_feed_by_uid(c_, feed.uid)->destination, FeedDestination::feeds);
}

TEST_F(Library, MoveAndUnfollow) {
    const auto a = *insert_feed_row(c_, "https://a.example.org/feed", std::nullopt, FeedDestination::feeds);
    const auto b = *insert_feed_row(c_, "https://b.example.org/feed", std::nullopt, FeedDestination::feeds);
    ASSERT_TRUE(c_.execute("UPDATE feeds SET updated_at = 'then'").has_value());
    // Moving a feed to its own address succeeds without touching updated_at.
    EXPECT_TRUE(move_feed_to_new_url(c_, a.uid, "https://a.example.org/feed").has_value());
    EXPECT_EQ(text("SELECT updated_at FROM feeds WHERE uid = '" + a.uid + "'"), "then");
    // The new address is normalised before the search for duplicates: with the space gone and the
    // capital B lowered it equals the other feed's URL.
    EXPECT_EQ(move_feed_to_new_url(c_, a.uid, " https://B.example.org/feed").error().message,
              "The new address is already followed");
    EXPECT_EQ(move_feed_to_new_url(c_, a.uid, "https://c.example.org/new")->url, "https://c.example.org/new");
    EXPECT_EQ(move_feed_to_new_url(c_, "nope", "https://d.example.org/").error().code, ErrorCode::not_found);

    // An unknown uid must leave no tombstone behind, which the count of zero proves.
    EXPECT_EQ(unsubscribe_feed_in_library(c_, "nope").error().kind, DbError::Kind::no_row);
    EXPECT_EQ(text("SELECT count(*) FROM tombstones"), "0");
    ASSERT_TRUE(unsubscribe_feed_in_library(c_, b.uid).has_value());
    EXPECT_EQ(text("SELECT kind FROM tombstones WHERE uid = '" + b.uid + "'"), "feed");
    // The first call deleted the row, so repeating it fails like an unknown uid.
    EXPECT_FALSE(unsubscribe_feed_in_library(c_, b.uid).has_value());
}

TEST_F(Library, ListingOrderAndState) {
    // This feed's URL sorts last, but its title puts it first; the other feed has no title and is
    // sorted by its URL.
    const auto z = *insert_feed_row(c_, "https://z.example.org/", "Alpha", FeedDestination::feeds);
    const auto a = *insert_feed_row(c_, "https://a.example.org/", std::nullopt, FeedDestination::feeds);
    const auto listed = list_library_feeds(c_);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].uid, z.uid);  // "Alpha" < "https://a..."

    // The listing wants a connection inside a mutex, so c_ is moved away here. Until it is moved
    // back at the end of the test, text() and c_ must not be used.
    PoisonableMutex<db::Connection> library(std::move(c_));
    // Without a cache the rows still come back, with their counts at zero.
    const auto bare = list_feeds_with_state(library, nullptr, FeedClock());
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ((*bare)[1].total, 0u);

    FeedCache cache("feeds.db", *open_memory_feed_cache());
    {
        // The guard ends with this block, before the listing is handed the same cache.
        auto guard = cache.connection.lock();
        ParsedFeed parsed;
        parsed.title = "Own title";
        parsed.posts.resize(2);
        parsed.posts[0].key = "1";
        parsed.posts[1].key = "2";
        ASSERT_TRUE(store_feed_posts(**guard, a.uid, parsed, "2024-01-01T00:00:00.000Z").has_value());
    }
    const auto filled = list_feeds_with_state(library, &cache, FeedClock());
    ASSERT_TRUE(filled.has_value());
    EXPECT_EQ((*filled)[1].feed_title, "Own title");
    EXPECT_EQ((*filled)[1].total, 2u);
    EXPECT_EQ((*filled)[1].unread, 2u);
    c_ = std::move(**library.lock());
}

TEST_F(Library, RefreshMinutes) {
    // Digits with an optional plus are accepted; empty text, a lone plus, a minus or a leading
    // space fall back to 60. Zero is kept as a value of its own. 4294967295 is the largest 32-bit
    // number, and one more falls back instead of wrapping to 0.
    const struct {
        std::optional<const char*> stored;
        std::uint32_t minutes;
    } cases[] = {{std::nullopt, 60}, {"", 60},   {"+", 60},  {"-5", 60},         {" 30", 60},
                 {"4294967296", 60}, {"+30", 30}, {"0", 0},   {"4294967295", 4294967295u}};
    for (const auto& c : cases) {
        // Each case starts without the row, so the insert cannot meet the previous case's key and
        // nullopt really tests a setting that is not there.
        ASSERT_TRUE(c_.execute("DELETE FROM app_settings WHERE key = 'feeds_refresh_minutes'").has_value());
        if (c.stored) {
            ASSERT_TRUE(c_.execute("INSERT INTO app_settings (key, value) VALUES ('feeds_refresh_minutes', ?1)",
                                   std::string(*c.stored))
                            .has_value());
        }
        EXPECT_EQ(read_feeds_refresh_minutes(c_), c.minutes) << c.stored.value_or("missing");
    }
}

TEST(FeedHelpers, NormalisedListUrlsAndPreviewErrors) {
    // The set starts filled to show that collecting adds to it. The text that is no URL is passed
    // over, and port 80 disappears because it is the default for http.
    std::set<std::string> urls{"https://kept.example/"};
    const std::string texts[] = {" HTTPS://Example.org ", "not a url", "http://example.org:80/a"};
    collect_normalized_list_urls(texts, urls);
    EXPECT_EQ(urls, (std::set<std::string>{"https://example.org/", "http://example.org/a", "https://kept.example/"}));
    EXPECT_EQ(link_preview_error(0).message, "Pages on this computer or the local network are not requested");
    EXPECT_EQ(link_preview_error(1).code, ErrorCode::network);
    EXPECT_EQ(link_preview_error(1).detail, ErrorReason::service_failed);
    EXPECT_EQ(link_preview_error(7).message, "The page could not be read");
    EXPECT_EQ(link_preview_error(7).detail, ErrorReason::no_connection);
}

}  // namespace
}  // namespace nt::feeds
