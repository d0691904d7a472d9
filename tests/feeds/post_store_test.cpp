/*
 * Checks the post store's rules one by one on small hand-made feeds in an in-memory cache. Helpers
 * build the posts and express every time as an offset in days from one fixed fetch time, so the
 * expected texts can be written out exactly. A test stores a feed, sometimes adds rows by SQL to
 * reach a state directly, and reads the outcome back through the store's functions or a count
 * query. Each test opens its own cache and can run alone, but the steps inside a test build on one
 * another and cannot be reordered.
 */
#include "feeds/post_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/time.hpp"
#include "feeds/cache.hpp"

namespace nt::feeds {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

const system_clock::time_point k_fetch = *parse_timestamp_text("2024-06-10T12:00:00.000Z");

// Negative values lie before the fetch: at_days(-8) is noon on 2 June 2024.
std::string at_days(double days) {
    return format_timestamp_text(k_fetch + std::chrono::duration_cast<system_clock::duration>(
                                               std::chrono::duration<double, std::ratio<86400>>(days)));
}

// Title and excerpt are derived from the key, and without a second argument the post is undated.
ParsedPost post(const std::string& key, std::optional<std::string> published = std::nullopt) {
    ParsedPost p;
    p.key = key;
    p.title = "Title " + key;
    p.excerpt = "Excerpt of " + key;
    p.published_at = std::move(published);
    return p;
}

// The connection is moved out to the caller, so the in-memory data lasts as long as the test's own
// variable.
db::Connection memory_cache() {
    auto c = open_memory_feed_cache();
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

// Returns the first column as an integer. A comparison in the SELECT yields 1 or 0, so the same
// helper also checks single values.
std::int64_t count(db::Connection& c, const std::string& sql) {
    return *c.query_row(sql, [](const db::Row& row) { return row.get<std::int64_t>(0); });
}

// The feed has 15 posts up to 5.2 days old, 15 that are 8 to 22 days old and 5 undated ones. The
// newest 20 are all the recent posts and old0 to old4. The other ten old posts and the five
// undated ones become the 15 seen keys.
TEST(PostStore, FirstFetchKeepsTwentyAndReadsOldOnes) {
    auto c = memory_cache();
    ParsedFeed feed;
    feed.title = "Feed";
    for (int i = 0; i < 15; ++i)
        feed.posts.push_back(post("recent" + std::to_string(i), at_days(-1 - i * 0.3)));
    for (int i = 0; i < 15; ++i)
        feed.posts.push_back(post("old" + std::to_string(i), at_days(-8 - i)));
    for (int i = 0; i < 5; ++i)
        feed.posts.push_back(post("undated" + std::to_string(i)));
    const std::string fetched = format_timestamp_text(k_fetch);
    const auto ids = store_feed_posts(c, "f", feed, fetched);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->size(), 20u);
    EXPECT_EQ(count(c, "SELECT count(*) FROM feed_items WHERE key LIKE 'recent%' AND read_at IS NULL"), 15);
    EXPECT_EQ(count(c, "SELECT count(*) FROM feed_items WHERE key IN ('old0','old1','old2','old3','old4') AND "
                       "read_at = '" + fetched + "'"),
              5);
    EXPECT_EQ(count(c, "SELECT count(*) FROM feed_seen WHERE until = '" + at_days(90) + "'"), 15);

    // The second fetch: the same posts and one new post two months old.
    feed.posts.push_back(post("new", at_days(-60)));
    feed.posts[0].title = "Changed";
    // The next listing gives no date for this post, and the check further down expects the stored
    // date to survive.
    feed.posts[1].published_at.reset();
    const std::string later = at_days(1);
    const auto second = store_feed_posts(c, "f", feed, later);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->size(), 1u);
    // Marking old posts as read belongs to the first fetch only, so a post dated two months back
    // is still unread when it appears later.
    EXPECT_EQ(count(c, "SELECT read_at IS NULL FROM feed_items WHERE key = 'new'"), 1);
    EXPECT_EQ(count(c, "SELECT count(*) FROM feed_items"), 21);
    // The 15 keys were listed again one day later, so their 90 days now count from that day and
    // end at day 91.
    EXPECT_EQ(count(c, "SELECT count(*) FROM feed_seen WHERE until = '" + at_days(91) + "'"), 15);
    EXPECT_EQ(count(c, "SELECT title = 'Changed' FROM feed_items WHERE key = 'recent0'"), 1);
    EXPECT_EQ(count(c, "SELECT published_at IS NOT NULL FROM feed_items WHERE key = 'recent1'"), 1);
    EXPECT_EQ(count(c, "SELECT fetched_at = '" + fetched + "' FROM feed_items WHERE key = 'recent0'"), 1);

    // Exactly twenty posts is the boundary: all are kept and no key is set aside. Feed g counts as
    // a first fetch although the cache already holds posts of f.
    ParsedFeed twenty;
    for (int i = 0; i < 20; ++i)
        twenty.posts.push_back(post("t" + std::to_string(i)));
    EXPECT_EQ(store_feed_posts(c, "g", twenty, fetched)->size(), 20u);
    EXPECT_EQ(count(c, "SELECT count(*) FROM feed_seen WHERE feed_uid = 'g'"), 0);
}

// Neither fetch lists any posts, and the unreadable fetch time is accepted. The second fetch has
// no title, and the stored one must remain.
TEST(PostStore, FeedStateKeepsWhatANewFetchLeavesOut) {
    auto c = memory_cache();
    ParsedFeed feed;
    feed.title = "One";
    feed.language = "en";
    ASSERT_TRUE(store_feed_posts(c, "f", feed, "not a time").has_value());
    feed.title.reset();
    feed.site_url = "https://example.org/";
    ASSERT_TRUE(store_feed_posts(c, "f", feed, "not a time").has_value());
    EXPECT_EQ(read_feed_title(c, "f").value(), "One");
    // A remembered title only fills a gap: f keeps the title from its fetch, while h, which has
    // none, takes the imported one.
    const std::pair<std::string, std::string> titles[] = {{"f", "Imported"}, {"h", "Imported"}};
    ASSERT_TRUE(remember_feed_title(c, titles).has_value());
    EXPECT_EQ(read_feed_title(c, "f").value(), "One");
    EXPECT_EQ(read_feed_title(c, "h").value(), "Imported");
    // A feed the cache does not know gives an empty title and not an error.
    EXPECT_EQ(read_feed_title(c, "none").value(), std::nullopt);
    const std::string some[] = {"f", "h"};
    const std::string more[] = {"f", "x"};
    // Remembering a title was enough to give h a state, so nothing is missing here. In the second
    // list the unknown x alone makes the answer true.
    EXPECT_FALSE(any_feed_without_state(c, some).value());
    EXPECT_TRUE(any_feed_without_state(c, more).value());
}

TEST(PostStore, CursorsAndPageSizes) {
    EXPECT_EQ(read_feed_cursor("2024-05-01T10:00:00.000Z|17"),
              (std::pair<std::string, std::int64_t>("2024-05-01T10:00:00.000Z", 17)));
    // The cursor is split at its last bar, so the sort key in front may itself contain one.
    EXPECT_EQ(read_feed_cursor("a|b|17"), (std::pair<std::string, std::int64_t>("a|b", 17)));
    EXPECT_EQ(read_feed_cursor("x|+5"), (std::pair<std::string, std::int64_t>("x", 5)));
    EXPECT_EQ(read_feed_cursor("x|-5"), (std::pair<std::string, std::int64_t>("x", -5)));
    // In turn: no bar, no number, a letter before the digit, a sign alone, two signs, and a number
    // too large for 64 bits. Each gives no cursor, not a partly read one.
    for (const char* bad : {"abc", "abc|", "abc|x1", "abc|+", "abc|+-1", "abc|99999999999999999999"})
        EXPECT_EQ(read_feed_cursor(bad), std::nullopt) << bad;

    auto c = memory_cache();
    ParsedFeed feed;
    // The posts are 0.001 days, or 86.4 seconds, apart, so no two of them share a sort key.
    for (int i = 0; i < 600; ++i)
        feed.posts.push_back(post("p" + std::to_string(i), at_days(-i * 0.001)));
    // Not a first fetch: keep them all.
    ASSERT_TRUE(c.execute("INSERT INTO feed_items (feed_uid, key, fetched_at) VALUES ('f', 'seed', 'x')").has_value());
    ASSERT_TRUE(store_feed_posts(c, "f", feed, format_timestamp_text(k_fetch)).has_value());
    records::FeedItemQuery q;
    EXPECT_EQ(query_feed_items(c, q)->items.size(), 50u);
    // A limit above 500 is cut to 500, and the query above without a limit gives 50.
    q.limit = 1000;
    EXPECT_EQ(query_feed_items(c, q)->items.size(), 500u);
    q.limit = 500;
    const auto first = query_feed_items(c, q);
    ASSERT_TRUE(first->next.has_value());
    q.after = first->next;
    const auto rest = query_feed_items(c, q);
    // The seed and 600 posts make 601, which leaves 101 after a page of 500. The second page has
    // no next cursor, as the list ends there.
    EXPECT_EQ(rest->items.size(), 101u);
    EXPECT_EQ(rest->next, std::nullopt);
    EXPECT_GT(first->items.back().sort_key, rest->items.front().sort_key);
    // An unreadable cursor makes the query fail; it does not quietly start again from the first
    // page.
    q.after = "abc|x1";
    EXPECT_FALSE(query_feed_items(c, q).has_value());
}

TEST(PostStore, SearchNeedsEveryWordInTitleOrExcerpt) {
    auto c = memory_cache();
    ParsedFeed feed;
    feed.posts.push_back(post("a"));
    feed.posts.back().title = "Apple cake";
    feed.posts.back().excerpt = "a pie recipe";
    feed.posts.push_back(post("b"));
    feed.posts.back().title = "Apple";
    feed.posts.back().excerpt = "crumble";
    ASSERT_TRUE(store_feed_posts(c, "f", feed, format_timestamp_text(k_fetch)).has_value());
    records::FeedItemQuery q;
    // The first post has apple in its title and pie in its excerpt, which is enough. The second
    // has no pie anywhere and drops out.
    q.search = "  apple   pie ";
    const auto page = query_feed_items(c, q);
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].title, "Apple cake");
    // Only white space means no words at all, and a search without words filters nothing.
    q.search = " \t ";
    EXPECT_EQ(query_feed_items(c, q)->items.size(), 2u);

    // A search of thousands of words, or of one a megabyte long, is answered like any other
    // (as many conditions would pass what one statement may hold).
    std::string many;
    for (int i = 0; i < 5000; ++i)
        many += "apple ";
    q.search = many;
    const auto repeated = query_feed_items(c, q);
    ASSERT_TRUE(repeated.has_value()) << repeated.error().message;
    EXPECT_EQ(repeated->items.size(), 2u);
    many.clear();
    // Here all 5000 words differ, so dropping repeats would not make the search shorter. None of
    // them occurs in the two posts, and the answer is an empty page, not an error.
    for (int i = 0; i < 5000; ++i)
        many += "w" + std::to_string(i) + " ";
    q.search = many;
    const auto different = query_feed_items(c, q);
    ASSERT_TRUE(different.has_value()) << different.error().message;
    EXPECT_TRUE(different->items.empty());
    // A single word of 1,048,576 letters must match as a whole, so the p in both titles does not
    // count as a hit.
    q.search = std::string(1 << 20, 'p');
    const auto long_word = query_feed_items(c, q);
    ASSERT_TRUE(long_word.has_value()) << long_word.error().message;
    EXPECT_TRUE(long_word->items.empty());

    // Control characters are dropped from the words, as in the library's search.
    struct Case {
        // Strings with a zero byte are built with an explicit length, because a plain literal
        // would end at that byte. The 12 bytes of the second case become "apple pie" and find one
        // post. In the third, the bytes C2 9F are one control character in UTF-8 and are dropped
        // too. The last has nothing left but a space, so both posts are listed.
        std::string search;
        std::size_t hits;
    } cases[] = {
        {std::string("ap\0ple", 6), 2},
        {std::string("ap\0ple\x01 p\x7Fie", 12), 1},
        {"cr\x1B" "umble\xC2\x9F", 1},
        {std::string("\0\0\0 \x02", 5), 2},
    };
    for (const auto& k : cases) {
        q.search = k.search;
        const auto hits = query_feed_items(c, q);
        ASSERT_TRUE(hits.has_value()) << hits.error().message;
        EXPECT_EQ(hits->items.size(), k.hits) << k.search;
    }
}

TEST(PostStore, HealthRules) {
    const std::string now = format_timestamp_text(k_fetch);
    // With status:503 and the fourth value eight days back, the feed is failing since that time.
    FeedStateFacts failing{"status:503", std::nullopt, 3, at_days(-8), at_days(-1)};
    EXPECT_EQ(compute_feed_health(failing, now), records::FeedHealth::failing(at_days(-8), "status:503"));
    // Six days back is not yet enough to count as failing, so the new address decides and the feed
    // is shown as moved.
    FeedStateFacts recent{"status:503", "https://example.org/new", 3, at_days(-6), at_days(-1)};
    EXPECT_EQ(compute_feed_health(recent, now), records::FeedHealth::moved("https://example.org/new"));
    // A blocked feed is failing at once, without the wait. It has no fourth value, so the fifth
    // one is reported as the start.
    FeedStateFacts blocked{"blocked", std::nullopt, 1, std::nullopt, at_days(-1)};
    EXPECT_EQ(compute_feed_health(blocked, now), records::FeedHealth::failing(at_days(-1), "blocked"));
    EXPECT_EQ(compute_feed_health({"offline", {}, 1, {}, {}}, now).state, records::FeedHealthState::offline);
    EXPECT_EQ(compute_feed_health({"status:410", {}, 1, {}, {}}, now).state, records::FeedHealthState::gone);
    EXPECT_EQ(compute_feed_health({}, now), records::FeedHealth{});

    auto c = memory_cache();
    std::vector<records::FollowedFeed> feeds(2);
    feeds[0].uid = "known";
    feeds[1].uid = "unknown";
    ParsedFeed feed;
    feed.title = "Known";
    feed.posts = {post("a"), post("b")};
    ASSERT_TRUE(store_feed_posts(c, "known", feed, now).has_value());
    const std::int64_t first_id = *c.query_row("SELECT min(id) FROM feed_items", [](const db::Row& r) { return r.get<std::int64_t>(0); });
    const std::int64_t ids[] = {first_id};
    // The return value counts changed posts, and this leaves one of the two unread for the summary
    // below.
    ASSERT_EQ(set_feed_items_read_state(c, ids, true, now).value(), 1);
    ASSERT_TRUE(load_feed_summaries(c, feeds, now).has_value());
    EXPECT_EQ(feeds[0].feed_title, "Known");
    EXPECT_EQ(feeds[0].total, 2u);
    EXPECT_EQ(feeds[0].unread, 1u);
    // Both posts are undated, so the newest time is the time of the fetch.
    EXPECT_EQ(feeds[0].newest_at, now);
    EXPECT_EQ(feeds[1].total, 0u);
    EXPECT_EQ(feeds[1].health, records::FeedHealth{});
}

TEST(PostStore, SweepAgesTrimsAndForgetsUnfollowed) {
    auto c = memory_cache();
    const std::string now = format_timestamp_text(k_fetch);
    // A feed that already holds a post is past its first fetch, so all 600 posts below are stored
    // and not just 20.
    ASSERT_TRUE(c.execute("INSERT INTO feed_items (feed_uid, key, fetched_at) VALUES ('f', 'seed', ?1)", now).has_value());
    ParsedFeed feed;
    for (int i = 0; i < 600; ++i)
        feed.posts.push_back(post("p" + std::to_string(i), at_days(-1)));
    ASSERT_TRUE(store_feed_posts(c, "f", feed, now).has_value());
    // Inserted by SQL because its fetch time must lie 31 days back, past the age limit, while the
    // rest of the feed was fetched now.
    ASSERT_TRUE(c.execute("INSERT INTO feed_items (feed_uid, key, fetched_at) VALUES ('f', 'aged', ?1)", at_days(-31)).has_value());
    ASSERT_TRUE(c.execute("INSERT INTO feed_seen VALUES ('f', 'expired', ?1)", at_days(-1)).has_value());
    ASSERT_TRUE(c.execute("INSERT INTO feed_items (feed_uid, key, fetched_at) VALUES ('gone', 'x', ?1)", now).has_value());
    const std::string followed[] = {"f"};
    const auto report = sweep_feed_posts(c, followed, now);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->aged, 1);
    // 601 posts (600 dated, the seed undated but fetched now, so newest) keep 500.
    EXPECT_EQ(report->trimmed, 101);
    EXPECT_EQ(report->unfollowed, 1);
    EXPECT_EQ(count(c, "SELECT count(*) FROM feed_items"), 500);
    // Equal sort keys: the lower ids go first.
    EXPECT_EQ(count(c, "SELECT count(*) FROM feed_items WHERE key IN ('p100', 'p101')"), 1);
    EXPECT_EQ(count(c, "SELECT count(*) FROM feed_items WHERE key = 'p101'"), 1);
    EXPECT_EQ(count(c, "SELECT count(*) FROM feed_seen WHERE key = 'expired'"), 0);
    // The 101 trimmed posts and the aged one each leave a seen key that lasts 90 days from the
    // sweep.
    EXPECT_EQ(count(c, "SELECT count(*) FROM feed_seen WHERE until = '" + at_days(90) + "'"), 102);

    // An empty list means that no feed is followed, so everything goes. The count covers rows of
    // all three tables: 500 posts, 102 seen keys and the one state row of f.
    const auto emptied = sweep_feed_posts(c, {}, now);
    ASSERT_TRUE(emptied.has_value());
    EXPECT_EQ(emptied->unfollowed, 500 + 102 + 1);
    EXPECT_EQ(count(c, "SELECT count(*) FROM feed_items") + count(c, "SELECT count(*) FROM feed_state"), 0);
}

TEST(PostStore, ReadMarksAndArticle) {
    auto c = memory_cache();
    const std::string now = format_timestamp_text(k_fetch);
    ParsedFeed feed;
    feed.language = "de";
    feed.posts = {post("a"), post("b"), post("c")};
    feed.posts[0].content_html = "<p>x</p>";
    ASSERT_TRUE(store_feed_posts(c, "f", feed, now).has_value());
    ParsedFeed other;
    other.posts = {post("z")};
    ASSERT_TRUE(store_feed_posts(c, "g", other, at_days(1)).has_value());
    // Undated posts get their ids in listing order, so ids[0] to ids[3] are a, b, c and z.
    const auto ids = *c.prepare("SELECT id FROM feed_items ORDER BY id")->query_all([](const db::Row& r) { return r.get<std::int64_t>(0); });
    const std::int64_t first[] = {ids[0]};
    ASSERT_EQ(set_feed_items_read_state(c, first, true, at_days(-5)).value(), 1);
    const std::int64_t two[] = {ids[0], ids[1]};
    // The first post is already read, so only the second changes. The next check shows that the
    // earlier read time was not overwritten.
    EXPECT_EQ(set_feed_items_read_state(c, two, true, now).value(), 1);
    EXPECT_EQ(count(c, "SELECT read_at = '" + at_days(-5) + "' FROM feed_items WHERE id = " + std::to_string(ids[0])), 1);
    // In f only c is still unread, and after that only z in g is left for the call over all feeds.
    EXPECT_EQ(mark_feed_posts_read(c, "f", std::nullopt, now).value(), 1);
    EXPECT_EQ(mark_feed_posts_read(c, std::nullopt, std::nullopt, now).value(), 1);
    EXPECT_EQ(set_feed_items_read_state(c, two, false, now).value(), 2);
    // The two posts just made unread sort at now, which is later than the given bound of one day
    // before, so neither is marked.
    EXPECT_EQ(mark_feed_posts_read(c, std::nullopt, at_days(-1), now).value(), 0);

    const auto article = read_feed_article(c, ids[0]);
    ASSERT_TRUE(article.has_value());
    EXPECT_EQ(article->content_html, "<p>x</p>");
    // The language was given for the feed and not for the post, and the article carries it.
    EXPECT_EQ(article->language, "de");
    EXPECT_EQ(read_feed_article(c, 99999).error().kind, DbError::Kind::no_row);

    EXPECT_EQ(link_post_to_bookmark(c, ids[1], "bm", now).value(), 1);
    // The unknown id in the middle is left out and does not make the call fail, so z comes second
    // in the result.
    const std::int64_t wanted[] = {ids[1], 99999, ids[3]};
    const auto saving = read_posts_for_saving(c, wanted);
    ASSERT_EQ(saving->size(), 2u);
    EXPECT_EQ((*saving)[0].bookmark_uid, "bm");
    EXPECT_EQ((*saving)[1].feed_uid, "g");

    ASSERT_TRUE(c.execute("UPDATE feed_state SET moved_to = 'https://n.example/' WHERE feed_uid = 'f'").has_value());
    EXPECT_EQ(read_feed_moved_to(c, "f").value(), "https://n.example/");
    EXPECT_EQ(clear_feed_moved_to(c, "f").value(), 1);
    EXPECT_EQ(read_feed_moved_to(c, "f").value(), std::nullopt);

    // The cache takes over the connection, so c must not be used after this line and later reads
    // go through the lock.
    FeedCache cache("feeds.db", std::move(c));
    forget_feed_posts(&cache, "f");
    auto guard = cache.connection.lock();
    // Only z of feed g is left, which shows that forgetting f did not touch the other feed.
    EXPECT_EQ(count(**guard, "SELECT count(*) FROM feed_items"), 1);
    EXPECT_EQ(count(**guard, "SELECT count(*) FROM feed_state WHERE feed_uid = 'f'"), 0);
}

}  // namespace
}  // namespace nt::feeds
