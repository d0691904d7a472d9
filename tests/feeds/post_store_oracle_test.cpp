// The post store against a brute-force model of the same rules: 20,000 posts in 200 feeds
// under random fetch sequences and sweeps. After every step the cache holds exactly the
// model's posts and seen keys; no post comes back as new while its feed keeps listing it;
// and for every filter, paging through the list gives each match once, in order.
// Each of the 60 rounds fetches 50 feeds at random, which still reaches every feed every few
// days of the run (each lists a month's posts); NT_POST_ORACLE_LONG=1 fetches 150 a round.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/time.hpp"
#include "feeds/cache.hpp"
#include "feeds/post_store.hpp"

namespace nt::feeds {
namespace {

using std::chrono::system_clock;

const system_clock::time_point k_start = *parse_timestamp_text("2024-01-01T00:00:00.000Z");

// Turns fractional days after k_start into timestamp text, so day_text(1.5) is noon on 2 January
// 2024. The model compares such texts with < as plain strings, which works only while the format
// sorts in time order.
std::string day_text(double days) {
    return format_timestamp_text(k_start + std::chrono::duration_cast<system_clock::duration>(
                                               std::chrono::duration<double, std::ratio<86400>>(days)));
}

// Words the titles are made of; each comes in several cases so that the search must fold.
const char* const k_words[] = {"Ёлка", "ЕЛКА", "ёлка", "λόγος", "ΛΌΓΟΣ", "Λόγος", "東京", "大阪", "news", "NEWS"};

struct ModelPost {
    std::int64_t id;
    std::string feed;
    std::string key;
    std::string title;
    std::optional<std::string> published;
    std::string fetched;
    std::optional<std::string> read;
    // An undated post sorts by the time it was fetched. Sweeping, paging and the since filter
    // below all use this one key.
    std::string sort_key() const { return published.value_or(fetched); }
};

// The reference rules, kept in plain containers. New posts are appended with rising ids, seen maps
// a feed and key to the time text until which that key is remembered, and index holds positions in
// posts. Those positions go stale once something is erased from posts, so sweep ends with reindex.
struct Model {
    std::vector<ModelPost> posts;
    std::map<std::pair<std::string, std::string>, std::string> seen;
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    std::set<std::string> feeds_with_posts;
    std::int64_t max_id = 0;

    void reindex() {
        index.clear();
        feeds_with_posts.clear();
        // Starting again from zero lets max_id fall when the newest posts were removed. The next
        // post then reuses a freed id, and the cache must hand out the same number, because the
        // test compares ids exactly.
        max_id = 0;
        for (std::size_t i = 0; i < posts.size(); ++i) {
            index[{posts[i].feed, posts[i].key}] = i;
            feeds_with_posts.insert(posts[i].feed);
            max_id = std::max(max_id, posts[i].id);
        }
    }

    // The pointer leads into the posts vector and is valid only until the next push_back or erase.
    // The caller in store finishes with it before it adds anything.
    ModelPost* find(const std::string& feed, const std::string& key) {
        const auto it = index.find({feed, key});
        return it == index.end() ? nullptr : &posts[it->second];
    }

    std::vector<std::int64_t> store(const std::string& feed, const std::vector<ParsedPost>& parsed,
                                    const std::string& fetched) {
        const auto reference = *parse_timestamp_text(fetched);
        const std::string until = format_timestamp_text(reference + std::chrono::seconds(k_seen_key_lifetime_secs));
        const std::string old = format_timestamp_text(reference - std::chrono::seconds(k_first_fetch_old_secs));
        // A first fetch means that the feed holds no posts now, not that it was never fetched. A
        // feed whose posts have all been swept away counts as first again.
        const bool first = !feeds_with_posts.contains(feed);
        std::vector<ParsedPost> order = parsed;
        // Newest first, with undated posts after all dated ones. Two undated or equally dated
        // posts compare as equal, so the stable sort keeps them in listing order. That order
        // decides both which posts survive the cut to 20 and which id each one gets.
        std::stable_sort(order.begin(), order.end(), [](const ParsedPost& a, const ParsedPost& b) {
            if (a.published_at && b.published_at)
                return *a.published_at > *b.published_at;
            return a.published_at.has_value() && !b.published_at.has_value();
        });
        std::size_t kept = order.size();
        // On a first fetch only the first 20 in this order become posts, and the rest are
        // remembered as seen. With 35 listed, 15 keys go into seen and cannot turn up as new at
        // the next fetch.
        if (first && kept > 20) {
            for (std::size_t i = 20; i < order.size(); ++i)
                seen[{feed, order[i].key}] = until;
            kept = 20;
        }
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < kept; ++i) {
            const ParsedPost& p = order[i];
            // A post that is still held is updated in place and keeps its id, fetch time and read
            // mark. A listing that no longer carries a date leaves the stored date alone.
            if (ModelPost* existing = find(feed, p.key)) {
                existing->title = p.title;
                if (p.published_at)
                    existing->published = p.published_at;
                continue;
            }
            // A remembered key is not stored again, but its time is pushed forward from this
            // fetch. A key that keeps being listed therefore does not expire, however long ago its
            // post was removed.
            if (auto it = seen.find({feed, p.key}); it != seen.end()) {
                it->second = until;
                continue;
            }
            const std::int64_t id = max_id + 1;
            std::optional<std::string> read;
            // Only a first fetch marks posts as read, and only those dated strictly before the
            // limit. Undated posts stay unread, as do old posts that appear in a later fetch.
            if (first && p.published_at && *p.published_at < old)
                read = fetched;
            posts.push_back({id, feed, p.key, p.title, p.published_at, fetched, read});
            index[{feed, p.key}] = posts.size() - 1;
            feeds_with_posts.insert(feed);
            max_id = id;
            ids.push_back(id);
        }
        return ids;
    }

    // The order of the steps matters. Old seen keys expire first, then unfollowed feeds lose their
    // posts without leaving keys behind, and only then do ageing and trimming turn the remaining
    // posts into fresh seen keys.
    void sweep(const std::set<std::string>& followed, const std::string& now_text) {
        const auto now = *parse_timestamp_text(now_text);
        const std::string until = format_timestamp_text(now + std::chrono::seconds(k_seen_key_lifetime_secs));
        const std::string age = format_timestamp_text(now - std::chrono::seconds(k_post_max_age_secs));
        // A key whose time equals now is still kept, since only strictly earlier times are
        // dropped. Keys of unfollowed feeds go whatever their time.
        std::erase_if(seen, [&](const auto& s) { return s.second < now_text || !followed.contains(s.first.first); });
        std::erase_if(posts, [&](const ModelPost& p) { return !followed.contains(p.feed); });
        std::erase_if(posts, [&](const ModelPost& p) {
            // Age counts from the fetch, not from the publication date, so an old article fetched
            // yesterday stays. The key is remembered before the post goes, or a feed that still
            // lists it would bring it back as new.
            if (p.fetched >= age)
                return false;
            seen[{p.feed, p.key}] = until;
            return true;
        });
        // These pointers lead into posts, so nothing may be erased while they are in use. The ids
        // to drop are collected first and erased together after the loop.
        std::map<std::string, std::vector<ModelPost*>> by_feed;
        for (auto& p : posts)
            by_feed[p.feed].push_back(&p);
        std::set<std::int64_t> drop;
        for (auto& [feed, list] : by_feed) {
            // Newest first, and on equal sort keys the higher id comes first, so the lower ids are
            // the ones trimmed.
            std::sort(list.begin(), list.end(), [](const ModelPost* a, const ModelPost* b) {
                return std::tuple(a->sort_key(), a->id) > std::tuple(b->sort_key(), b->id);
            });
            for (std::size_t i = k_posts_kept_per_feed; i < list.size(); ++i) {
                seen[{list[i]->feed, list[i]->key}] = until;
                drop.insert(list[i]->id);
            }
        }
        std::erase_if(posts, [&](const ModelPost& p) { return drop.contains(p.id); });
        reindex();
    }
};

using PostRow = std::tuple<std::int64_t, std::string, std::string, std::string, std::optional<std::string>,
                           std::string, std::optional<std::string>>;

std::vector<PostRow> cache_posts(db::Connection& c) {
    auto st = c.prepare("SELECT id, feed_uid, key, title, published_at, fetched_at, read_at FROM feed_items ORDER BY id");
    return *st->query_all([](const db::Row& r) -> db::DbResult<PostRow> {
        // The column order of the SELECT, of PostRow and of model_posts must stay the same, since
        // rows are compared as tuples by position.
        return PostRow{*r.get<std::int64_t>(0), *r.get<std::string>(1), *r.get<std::string>(2),
                       *r.get<std::string>(3), *r.get<std::optional<std::string>>(4), *r.get<std::string>(5),
                       *r.get<std::optional<std::string>>(6)};
    });
}

std::vector<PostRow> model_posts(const Model& m) {
    std::vector<PostRow> rows;
    for (const auto& p : m.posts)
        rows.emplace_back(p.id, p.feed, p.key, p.title, p.published, p.fetched, p.read);
    // The id is the first member of the tuple, so this sort matches the ORDER BY id of
    // cache_posts.
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::map<std::pair<std::string, std::string>, std::string> cache_seen(db::Connection& c) {
    std::map<std::pair<std::string, std::string>, std::string> seen;
    auto st = c.prepare("SELECT feed_uid, key, until FROM feed_seen");
    (void)st->for_each_row([&](const db::Row& r) {
        seen[{*r.get<std::string>(0), *r.get<std::string>(1)}] = *r.get<std::string>(2);
    });
    return seen;
}

// One feed's posts: 130 keys with dates spread over the run; a fetch lists a window of them.
struct SourceFeed {
    std::string uid;
    std::vector<ParsedPost> pool;
};

TEST(PostStoreOracle, RandomFetchesAndSweeps) {
    auto opened = open_memory_feed_cache();
    ASSERT_TRUE(opened.has_value());
    db::Connection& c = *opened;
    // A fixed seed makes a failing round come back on the next run of the same build.
    std::mt19937 random(2024);
    std::vector<SourceFeed> feeds(200);
    for (std::size_t f = 0; f < feeds.size(); ++f) {
        feeds[f].uid = "feed-" + std::to_string(f);
        for (int i = 0; i < 130; ++i) {
            ParsedPost p;
            p.key = "k" + std::to_string(i);
            // The feed and post numbers at the end make each title unique, while the two words
            // before them are shared by many posts and give the searches something to find.
            p.title = std::string(k_words[random() % std::size(k_words)]) + " " + k_words[random() % std::size(k_words)] +
                      " " + std::to_string(f) + "/" + std::to_string(i);
            p.excerpt = k_words[random() % std::size(k_words)];
            // About one post in five has no date. For the others, key i is dated between i * 1.1
            // and i * 1.1 + 0.99 days, which is before the next key's earliest date, so dates rise
            // with the key number.
            if (random() % 5 != 0)
                p.published_at = day_text(i * 1.1 + static_cast<double>(random() % 100) / 100.0);
            feeds[f].pool.push_back(std::move(p));
        }
    }
    Model model;
    std::set<std::string> followed;
    for (const auto& f : feeds)
        followed.insert(f.uid);
    // When each post was last listed, to check that none comes back while listed.
    std::map<std::pair<std::string, std::string>, double> last_listed;
    double day = 0;
    std::size_t stored_total = 0;
    const char* long_form = std::getenv("NT_POST_ORACLE_LONG");
    // Only the exact value 1 selects the long run; an unset variable or any other value leaves it
    // at 50.
    const int fetches = long_form != nullptr && std::string_view(long_form) == "1" ? 150 : 50;
    for (int round = 0; round < 60; ++round) {
        // Each round moves the clock by 1.0 to 3.9 days, so 60 rounds cover roughly 150 days. That
        // is long enough for posts to age out and for seen keys to reach their end.
        day += 1.0 + static_cast<double>(random() % 30) / 10.0;
        const std::string now = day_text(day);
        for (int fetch = 0; fetch < fetches; ++fetch) {
            // The same feed may be drawn twice in a round and is then fetched twice at the same
            // time. A feed dropped from followed is never added back, which matters because its
            // seen keys are swept away and its posts would count as new.
            const SourceFeed& source = feeds[random() % feeds.size()];
            // Only followed feeds are fetched.
            if (!followed.contains(source.uid))
                continue;
            // The window moves with time: the feed lists what it published lately.
            const int end = std::min(130, static_cast<int>(day / 1.1) + 20);
            const int start = std::max(0, end - 30 - static_cast<int>(random() % 10));
            std::vector<ParsedPost> listed(source.pool.begin() + start, source.pool.begin() + end);
            // Shuffling keeps the store from relying on a listing that is already in date order.
            std::shuffle(listed.begin(), listed.end(), random);
            ParsedFeed parsed;
            parsed.title = source.uid;
            parsed.posts = listed;
            const auto ids = store_feed_posts(c, source.uid, parsed, now);
            ASSERT_TRUE(ids.has_value()) << ids.error().message;
            const auto expected = model.store(source.uid, listed, now);
            ASSERT_EQ(*ids, expected) << "round " << round;
            for (std::size_t n = 0; n < ids->size(); ++n) {
                // The model has just appended its new posts, so they are the last ones in the
                // vector. With 104 posts and 4 new ids, n runs over positions 100 to 103.
                const ModelPost* p = &model.posts[model.posts.size() - ids->size() + n];
                ASSERT_EQ(p->id, (*ids)[n]);
                // This looks at the earlier listings only, so last_listed must be updated after
                // the loop. Updated before it, each new post would seem to have been listed zero
                // days ago.
                const auto it = last_listed.find({p->feed, p->key});
                // Listed within the seen-key lifetime before: it must not be new again.
                EXPECT_TRUE(it == last_listed.end() || day - it->second > 90.0)
                    << p->feed << " " << p->key << " came back as new";
            }
            for (const auto& p : listed)
                last_listed[{source.uid, p.key}] = day;
            stored_total += ids->size();
        }
        // Sweeps run in rounds 6, 13, 20 and so on. In rounds 13, 27, 41 and 55 a feed is
        // unfollowed just before, so that the same sweep has to remove it. Drawing a feed that is
        // already gone changes nothing.
        if (round % 7 == 6) {
            // A feed is unfollowed now and then.
            if (round % 14 == 13)
                followed.erase(feeds[random() % feeds.size()].uid);
            const std::vector<std::string> list(followed.begin(), followed.end());
            ASSERT_TRUE(sweep_feed_posts(c, list, now).has_value());
            model.sweep(followed, now);
        }
        // Both tables are compared in full every fifth round, which in rounds 20 and 55 falls
        // right after a sweep. Returned ids are compared at every fetch.
        if (round % 5 == 0) {
            ASSERT_EQ(cache_posts(c), model_posts(model)) << "round " << round;
            ASSERT_EQ(cache_seen(c), model.seen) << "round " << round;
        }
        // Read some posts.
        std::vector<std::int64_t> read;
        // The draw comes before the read check, so each post uses up one random number whether or
        // not it is read. Only unread posts are picked, so no earlier read time is at stake here.
        for (const auto& p : model.posts)
            if (random() % 10 == 0 && !p.read)
                read.push_back(p.id);
        ASSERT_TRUE(set_feed_items_read_state(c, read, true, now).has_value());
        const std::set<std::int64_t> read_now(read.begin(), read.end());
        for (auto& p : model.posts)
            if (read_now.contains(p.id))
                p.read = now;
    }
    EXPECT_GE(stored_total, 20000u) << "the run should store at least 20,000 posts";

    // Every filter, paged with small pages: each match once, in order.
    struct Filter {
        std::optional<std::string> feed;
        bool unread = false;
        // When set, the query also gets the list of read posts that must stay visible although
        // only unread ones are asked for.
        bool keep = false;
        std::optional<std::string> since;
        std::optional<std::string> search;
    };
    std::vector<Filter> filters = {{}, {feeds[3].uid}, {std::nullopt, true}, {std::nullopt, true, true},
                                   {feeds[5].uid, true, true}, {std::nullopt, false, false, day_text(day - 20)},
                                   {std::nullopt, false, false, std::nullopt, "ёлка"},
                                   {std::nullopt, false, false, std::nullopt, "λΌΓΟΣ news"},
                                   {std::nullopt, true, false, std::nullopt, "東京"},
                                   {feeds[7].uid, false, false, std::nullopt, "  ЕЛКА   大阪 "}};
    std::vector<std::int64_t> keep;
    for (const auto& p : model.posts)
        if (p.read && random() % 3 == 0)
            keep.push_back(p.id);
    for (const auto& filter : filters) {
        records::FeedItemQuery q;
        q.feed_uid = filter.feed;
        q.unread_only = filter.unread;
        if (filter.keep)
            q.keep = keep;
        q.since = filter.since;
        q.search = filter.search;
        // A small odd page size makes most lists span many pages, so the cursor is used again and
        // again.
        q.limit = 37;
        std::vector<std::int64_t> listed;
        // The limit on pages ends the loop even if the query kept returning a next cursor.
        for (int pages = 0; pages < 10000; ++pages) {
            const auto page = query_feed_items(c, q);
            ASSERT_TRUE(page.has_value()) << page.error().message;
            for (const auto& item : page->items)
                listed.push_back(item.id);
            if (!page->next)
                break;
            q.after = page->next;
        }
        std::vector<const ModelPost*> wanted;
        for (const auto& p : model.posts) {
            if (filter.feed && p.feed != *filter.feed)
                continue;
            // A read post passes an unread filter only if it is on the keep list and the filter
            // sends that list.
            if (filter.unread && p.read &&
                !(filter.keep && std::find(keep.begin(), keep.end(), p.id) != keep.end()))
                continue;
            // The bound is inclusive: a post whose sort key equals since is listed.
            if (filter.since && p.sort_key() < *filter.since)
                continue;
            if (filter.search) {
                // Each word must occur in the title or the excerpt, and different words may be
                // found in different fields.
                bool all = true;
                std::string words = *filter.search;
                std::size_t pos = 0;
                // Splits at spaces by byte position. In "  ЕЛКА   大阪 " the words are bytes 2 to 10
                // and 13 to 19. After the last space find returns npos, min turns it into the
                // size, and the empty word is skipped.
                while (pos < words.size()) {
                    while (pos < words.size() && words[pos] == ' ')
                        ++pos;
                    const auto end = std::min(words.find(' ', pos), words.size());
                    if (end > pos) {
                        const std::string w = fold_for_match(words.substr(pos, end - pos));
                        const ModelPost* src = &p;
                        // The model does not store excerpts, so they come from the source pool.
                        // Cutting the five characters of "feed-" off "feed-17" leaves 17, the
                        // feed's place in the vector.
                        const auto& pool = feeds[std::stoul(src->feed.substr(5))].pool;
                        std::string excerpt;
                        for (const auto& pp : pool)
                            if (pp.key == src->key)
                                excerpt = pp.excerpt;
                        if (fold_for_match(src->title).find(w) == std::string::npos &&
                            fold_for_match(excerpt).find(w) == std::string::npos)
                            all = false;
                    }
                    pos = end;
                }
                if (!all)
                    continue;
            }
            wanted.push_back(&p);
        }
        std::sort(wanted.begin(), wanted.end(), [](const ModelPost* a, const ModelPost* b) {
            return std::tuple(a->sort_key(), a->id) > std::tuple(b->sort_key(), b->id);
        });
        std::vector<std::int64_t> expected;
        for (const auto* p : wanted)
            expected.push_back(p->id);
        // Comparing whole lists in order shows a repeated, a skipped and a misplaced post alike.
        EXPECT_EQ(listed, expected) << "feed " << filter.feed.value_or("-") << " search "
                                    << filter.search.value_or("-") << " unread " << filter.unread;
        // A filter on one feed may rightly match nothing, since that feed can have been unfollowed
        // during the run.
        EXPECT_FALSE(expected.empty() && !filter.feed)
            << "a filter that matches nothing tests little: " << filter.search.value_or("-");
    }
}

}  // namespace
}  // namespace nt::feeds
