/*
 * Keeps feed posts in three SQLite tables joined by feed_uid: feed_items holds the posts,
 * feed_seen the keys of posts that were dropped, and feed_state the details of the feed. A fetch
 * updates posts it already has, skips remembered keys and inserts the rest. The sweep copies keys
 * into feed_seen before it deletes old or surplus posts, so the next fetch can recognise them.
 * Listing, paging and trimming share one sort expression and must agree on it. Timestamps are
 * compared as text, so their text must sort in time order.
 */
#include "feeds/post_store.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <map>

#include "core/json_write.hpp"
#include "feeds/cache.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/bookmark_query.hpp"
#include "core/transaction.hpp"

namespace nt::feeds {

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Falls back to the system clock when the text cannot be parsed, so callers get a usable time
// instead of an error.
system_clock::time_point reference_time(std::string_view text) {
    if (auto parsed = parse_timestamp_text(text))
        return *parsed;
    return system_clock::now();
}

// A negative by_secs gives a time in the past. The result is formatted text, ready to be compared
// with stored timestamps in SQL.
std::string shifted(system_clock::time_point at, std::int64_t by_secs) {
    return format_timestamp_text(at + seconds(by_secs));
}

// A post without a publication date sorts by the time it was fetched. The since filter, the
// cursor, the ORDER BY and the sweep's ranking all build on this text; changing it in one place
// alone would make pages skip or repeat posts.
constexpr std::string_view k_sort_key = "COALESCE(published_at, fetched_at)";

// The upsert lets a key that is already remembered get a later expiry instead of failing on the
// conflict.
constexpr std::string_view k_remember_seen =
    "INSERT INTO feed_seen (feed_uid, key, until) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (feed_uid, key) DO UPDATE SET until = excluded.until";

// Reads columns by position, so the order here must match the SELECT list in query_feed_items.
// NULL titles and excerpts become empty strings, while the other nullable columns stay optional.
// Column 9 is the result of "read_at IS NOT NULL", not the timestamp itself.
db::DbResult<FeedItemRow> item_of(const db::Row& row) {
    FeedItemRow item;
    item.id = NT_TRY(row.get<std::int64_t>(0));
    item.feed_uid = NT_TRY(row.get<std::string>(1));
    item.url = NT_TRY(row.get<std::optional<std::string>>(2));
    item.title = NT_TRY(row.get<std::optional<std::string>>(3)).value_or("");
    item.author = NT_TRY(row.get<std::optional<std::string>>(4));
    item.excerpt = NT_TRY(row.get<std::optional<std::string>>(5)).value_or("");
    item.thumbnail_url = NT_TRY(row.get<std::optional<std::string>>(6));
    item.published_at = NT_TRY(row.get<std::optional<std::string>>(7));
    item.fetched_at = NT_TRY(row.get<std::string>(8));
    item.read = NT_TRY(row.get<std::int64_t>(9)) != 0;
    item.full = NT_TRY(row.get<std::int64_t>(10)) != 0;
    item.bookmark_uid = NT_TRY(row.get<std::optional<std::string>>(11));
    item.sort_key = NT_TRY(row.get<std::string>(12));
    return item;
}

}  // namespace

// Runs as one transaction: merge the feed's details, pick the posts to keep, then update, skip or
// insert each of them. Posts that were updated or skipped are not in the returned ids, so a repeat
// of the same fetch returns an empty list.
db::DbResult<std::vector<std::int64_t>> store_feed_posts(db::Connection& c, std::string_view feed_uid,
                                                         const ParsedFeed& feed, std::string_view fetched_at) {
    const auto reference = reference_time(fetched_at);
    // Both limits count from the fetch time. With a fetch on 31 March, old_limit is 24 March
    // (604800 s is 7 days) and a key remembered now lasts 90 days (7776000 s).
    const std::string until = shifted(reference, k_seen_key_lifetime_secs);
    const std::string old_limit = shifted(reference, -k_first_fetch_old_secs);
    auto transaction = NT_TRY(db::Transaction::begin(c));
    {
        // COALESCE prefers the fetched value and keeps the stored one where this fetch has none,
        // so a feed that stops sending its icon or language does not lose it.
        auto st = NT_TRY(c.cached(
            "INSERT INTO feed_state (feed_uid, title, site_url, icon_url, description, language) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (feed_uid) DO UPDATE SET "
            "title = COALESCE(excluded.title, title), site_url = COALESCE(excluded.site_url, site_url), "
            "icon_url = COALESCE(excluded.icon_url, icon_url), "
            "description = COALESCE(excluded.description, description), "
            "language = COALESCE(excluded.language, language)"));
        NT_TRY(st->bind_all(feed_uid, feed.title, feed.site_url, feed.icon_url, feed.description, feed.language));
        NT_TRY(st->execute());
    }
    // Decided by whether feed_items has a row for this feed, not by feed_state, which the
    // statement above has just written. A feed whose posts have all been swept away counts as a
    // first fetch again.
    bool first_fetch = false;
    {
        auto st = NT_TRY(c.cached("SELECT NOT EXISTS (SELECT 1 FROM feed_items WHERE feed_uid = ?1)"));
        NT_TRY(st->bind_all(feed_uid));
        first_fetch = NT_TRY(st->query_row([](const db::Row& row) { return row.get<std::int64_t>(0); })) != 0;
    }
    // Pointers into feed.posts are sorted rather than the posts, which avoids copying their
    // content; they stay valid because feed outlives this call.
    std::vector<const ParsedPost*> order;
    order.reserve(feed.posts.size());
    for (const auto& p : feed.posts)
        order.push_back(&p);
    // Newest first, with undated posts after all dated ones. Two undated posts compare as equal,
    // and the stable sort then leaves them in the order the feed gave. This order decides which
    // posts survive the cut below.
    std::stable_sort(order.begin(), order.end(), [](const ParsedPost* a, const ParsedPost* b) {
        if (a->published_at && b->published_at)
            return *a->published_at > *b->published_at;
        return a->published_at.has_value() && !b->published_at.has_value();
    });
    std::size_t kept = order.size();
    // On a first fetch of 50 posts, the 20 at the front are stored and the other 30 leave just
    // their keys in feed_seen. Without those keys the next fetch, no longer a first one, would
    // insert the 30 as new posts.
    if (first_fetch && order.size() > k_first_fetch_posts_kept) {
        kept = k_first_fetch_posts_kept;
        auto seen = NT_TRY(c.cached(k_remember_seen));
        for (std::size_t i = kept; i < order.size(); ++i) {
            NT_TRY(seen->bind_all(feed_uid, order[i]->key, until));
            NT_TRY(seen->execute());
        }
    }
    std::vector<std::int64_t> inserted;
    auto find = NT_TRY(c.cached("SELECT id FROM feed_items WHERE feed_uid = ?1 AND key = ?2"));
    // read_at, fetched_at and bookmark_uid are left out on purpose of the update, so an edited
    // post keeps its read mark, its age and its bookmark. A publication date that disappears from
    // the feed keeps its stored value.
    auto update = NT_TRY(c.cached(
        "UPDATE feed_items SET url = ?2, title = ?3, author = ?4, excerpt = ?5, content_html = ?6, full = ?7, "
        "thumbnail_url = ?8, published_at = COALESCE(?9, published_at) WHERE id = ?1"));
    auto renew = NT_TRY(c.cached("UPDATE feed_seen SET until = ?3 WHERE feed_uid = ?1 AND key = ?2"));
    auto insert = NT_TRY(c.cached(
        "INSERT INTO feed_items (feed_uid, key, url, title, author, excerpt, content_html, full, thumbnail_url, "
        "published_at, fetched_at, read_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
    // The order of the checks matters: a stored post is updated first, then a remembered key is
    // skipped, and what remains is new. A key that occurs twice among new posts is inserted once,
    // and its second occurrence takes the update path.
    for (std::size_t i = 0; i < kept; ++i) {
        const ParsedPost& p = *order[i];
        NT_TRY(find->bind_all(feed_uid, p.key));
        const auto existing = NT_TRY(find->query_optional([](const db::Row& row) { return row.get<std::int64_t>(0); }));
        if (existing) {
            NT_TRY(update->bind_all(*existing, p.url, p.title, p.author, p.excerpt, p.content_html, p.full,
                                    p.thumbnail_url, p.published_at));
            NT_TRY(update->execute());
            continue;
        }
        // One UPDATE both tests and extends the memory: a changed row means the key is known, so
        // the post is skipped. Pushing the expiry forward on each fetch keeps a dropped post from
        // returning for as long as the feed still lists it.
        NT_TRY(renew->bind_all(feed_uid, p.key, until));
        if (NT_TRY(renew->execute()) > 0)
            continue;
        // On a first fetch, posts published more than 7 days before it are stored as already read,
        // so a newly followed feed does not start with a pile of old unread posts. Undated posts
        // stay unread.
        std::optional<std::string_view> read_at;
        if (first_fetch && p.published_at && *p.published_at < old_limit)
            read_at = fetched_at;
        NT_TRY(insert->bind_all(feed_uid, p.key, p.url, p.title, p.author, p.excerpt, p.content_html, p.full,
                                p.thumbnail_url, p.published_at, fetched_at, read_at));
        NT_TRY(insert->execute());
        // Must directly follow the insert, since a later insert on this connection would replace
        // the rowid.
        inserted.push_back(c.last_insert_rowid());
    }
    NT_TRY(transaction.commit());
    return inserted;
}

// Splits at the last bar, so a bar inside the sort key does no harm. "2024-05-01|+7" gives the
// pair ("2024-05-01", 7), while a cursor without a bar or without digits gives none.
std::optional<std::pair<std::string, std::int64_t>> read_feed_cursor(std::string_view cursor) {
    const auto bar = cursor.rfind('|');
    if (bar == std::string_view::npos)
        return std::nullopt;
    std::string_view digits = cursor.substr(bar + 1);
    // std::from_chars does not accept a leading plus, so one is removed by hand. The check below
    // then refuses "++7" and "+-7"; the latter would otherwise be read as -7.
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.starts_with('+') || (cursor.substr(bar + 1).starts_with('+') && digits.starts_with('-')))
        return std::nullopt;
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Refuses a number that overflows 64 bits as well as one with trailing text, such as "7x",
    // where parsing stops before the end.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return std::pair<std::string, std::int64_t>(std::string(cursor.substr(0, bar)), id);
}

// Builds the WHERE clause from the filters that are set and fetches one page, newest first.
// Conditions use plain "?" marks, so params must be filled in exactly the order in which the marks
// appear in the final SQL.
db::DbResult<FeedItemRowPage> query_feed_items(db::Connection& c, const records::FeedItemQuery& query) {
    // A limit of 0 means the default of 50, and larger requests are cut to 500.
    const std::uint32_t page = std::min(query.limit == 0 ? k_default_page_size : query.limit, k_max_page_size);
    std::optional<std::pair<std::string, std::int64_t>> cursor;
    if (query.after) {
        // An unreadable cursor is reported as an error; ignoring it would silently send the caller
        // back to the first page.
        cursor = read_feed_cursor(*query.after);
        if (!cursor)
            return std::unexpected(DbError::other("Invalid parameter: after"));
    }
    std::vector<std::string> conditions;
    std::vector<std::string> texts;  // kept alive for binding
    // A text parameter is stored as an index into texts, because a pointer or view could dangle
    // when that vector grows.
    struct Param {
        bool is_text;
        std::size_t text;
        std::int64_t number;
    };
    std::vector<Param> params;
    auto text_param = [&](std::string value) {
        texts.push_back(std::move(value));
        params.push_back({true, texts.size() - 1, 0});
    };
    if (query.feed_uid) {
        conditions.push_back("feed_uid = ?");
        text_param(*query.feed_uid);
    }
    if (query.unread_only) {
        // Posts named in keep stay in an unread-only list even after they have been read. For
        // three ids the condition becomes "id IN (?, ?, ?)"; an empty keep takes the plain branch.
        if (query.keep && !query.keep->empty()) {
            std::string c_text = "(read_at IS NULL OR id IN (";
            for (std::size_t i = 0; i < query.keep->size(); ++i) {
                c_text += i ? ", ?" : "?";
                params.push_back({false, 0, (*query.keep)[i]});
            }
            conditions.push_back(c_text + "))");
        } else {
            conditions.push_back("read_at IS NULL");
        }
    }
    if (query.since) {
        conditions.push_back(std::string(k_sort_key) + " >= ?");
        text_param(*query.since);
    }
    if (query.search) {
        // One condition per word, joined by AND, so a post has to match all the words.
        // nt_feed_match is not built into SQLite and must be registered on this connection.
        for (auto& word : store::bounded_search_words(*query.search)) {
            conditions.push_back("nt_feed_match(?, title, excerpt)");
            text_param(std::move(word));
        }
    }
    if (cursor) {
        // Continues strictly after the cursor row in descending order. For the cursor "K|7" that
        // means keys below K, or key K with an id below 7; the id part keeps posts that share a
        // timestamp from being skipped or repeated. The key is bound twice because it appears
        // twice.
        conditions.push_back("(" + std::string(k_sort_key) + " < ? OR (" + std::string(k_sort_key) +
                             " = ? AND id < ?))");
        text_param(cursor->first);
        text_param(cursor->first);
        params.push_back({false, 0, cursor->second});
    }
    std::string sql =
        "SELECT id, feed_uid, url, title, author, excerpt, thumbnail_url, published_at, fetched_at, "
        "read_at IS NOT NULL, full, bookmark_uid, " +
        std::string(k_sort_key) + " FROM feed_items";
    for (std::size_t i = 0; i < conditions.size(); ++i)
        sql += (i ? " AND " : " WHERE ") + conditions[i];
    sql += " ORDER BY " + std::string(k_sort_key) + " DESC, id DESC LIMIT ?";
    // Asks for one row more than the page holds, which shows whether another page follows without
    // a separate count. It is pushed last because LIMIT is the last mark in the SQL.
    params.push_back({false, 0, static_cast<std::int64_t>(page) + 1});
    auto st = NT_TRY(c.cached(sql));
    // The statement comes from a cache, so values bound by an earlier call are cleared first.
    st->clear_bindings();
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers its parameters from 1.
        const int index = static_cast<int>(i + 1);
        if (params[i].is_text)
            NT_TRY(st->bind_text(index, texts[params[i].text]));
        else
            NT_TRY(st->bind_int64(index, params[i].number));
    }
    FeedItemRowPage result;
    result.items = NT_TRY(st->query_all(item_of));
    // With a page of 50, a 51st row proves there is more. It is dropped, and the cursor is taken
    // from the 50th, so the next page begins with the dropped row. A page that is exactly full
    // with nothing after it gets no cursor.
    if (result.items.size() > page) {
        result.items.resize(page);
        const FeedItemRow& last = result.items.back();
        result.next = last.sort_key + "|" + std::to_string(last.id);
    }
    return result;
}

// The first matching rule wins. The fixed error texts come first and apply at once, other errors
// need time to count as failing, and a move is reported only when none of these applies. An absent
// last_error equals none of the texts.
records::FeedHealth compute_feed_health(const FeedStateFacts& f, std::string_view now) {
    using records::FeedHealth;
    using records::FeedHealthState;
    // Needs a start time even when failing_since is missing, so it falls back to the last fetch
    // and then to an empty string.
    if (f.last_error == "blocked")
        return FeedHealth::failing(f.failing_since.value_or(f.fetched_at.value_or("")), "blocked");
    if (f.last_error == "offline")
        return FeedHealth{FeedHealthState::offline, {}, {}, {}};
    if (f.last_error == "status:410" || f.last_error == "gone")
        return FeedHealth{FeedHealthState::gone, {}, {}, {}};
    // Other errors count as failing once they have lasted at least 604800 s: after 6 days the feed
    // still falls through to the rules below, after exactly 7 it is failing. An unparseable
    // timestamp falls through too.
    if (f.failing_since && f.last_error && f.failures > 0) {
        const auto since = parse_timestamp_text(*f.failing_since);
        const auto at = parse_timestamp_text(now);
        if (since && at && *at - *since >= seconds(k_failing_after_secs))
            return FeedHealth::failing(*f.failing_since, *f.last_error);
    }
    if (f.moved_to)
        return FeedHealth::moved(*f.moved_to);
    return FeedHealth{};
}

// Counts for all feeds come from one grouped query held in a map; the state is then looked up feed
// by feed. A feed with no posts or no state row keeps whatever values the caller had put in those
// fields.
db::DbResult<void> load_feed_summaries(db::Connection& c, std::span<records::FollowedFeed> feeds,
                                       std::string_view now) {
    struct Counts {
        std::uint32_t total = 0;
        std::uint32_t unread = 0;
        std::optional<std::string> newest;
    };
    std::map<std::string, Counts, std::less<>> counts;
    {
        auto st = NT_TRY(c.cached(
            "SELECT feed_uid, count(*), count(*) FILTER (WHERE read_at IS NULL), max(fetched_at) "
            "FROM feed_items GROUP BY feed_uid"));
        NT_TRY(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            Counts n;
            n.total = NT_TRY(row.get<std::uint32_t>(1));
            n.unread = NT_TRY(row.get<std::uint32_t>(2));
            n.newest = NT_TRY(row.get<std::optional<std::string>>(3));
            counts.emplace(NT_TRY(row.get<std::string>(0)), std::move(n));
            return {};
        }));
    }
    auto state = NT_TRY(c.cached(
        "SELECT title, site_url, icon_url, fetched_at, last_error, moved_to, failures, failing_since "
        "FROM feed_state WHERE feed_uid = ?1"));
    for (auto& feed : feeds) {
        if (const auto it = counts.find(feed.uid); it != counts.end()) {
            feed.total = it->second.total;
            feed.unread = it->second.unread;
            feed.newest_at = it->second.newest;
        }
        NT_TRY(state->bind_all(feed.uid));
        NT_TRY(state->query_optional([&](const db::Row& row) -> db::DbResult<bool> {
            feed.feed_title = NT_TRY(row.get<std::optional<std::string>>(0));
            feed.site_url = NT_TRY(row.get<std::optional<std::string>>(1));
            feed.icon_url = NT_TRY(row.get<std::optional<std::string>>(2));
            feed.fetched_at = NT_TRY(row.get<std::optional<std::string>>(3));
            FeedStateFacts facts;
            facts.last_error = NT_TRY(row.get<std::optional<std::string>>(4));
            facts.moved_to = NT_TRY(row.get<std::optional<std::string>>(5));
            facts.failures = NT_TRY(row.get<std::int64_t>(6));
            facts.failing_since = NT_TRY(row.get<std::optional<std::string>>(7));
            // Passed on because the health of a blocked feed may use the fetch time as its start.
            // It has to be set after feed.fetched_at is read from the row.
            facts.fetched_at = feed.fetched_at;
            feed.health = compute_feed_health(facts, now);
            return true;
        }));
    }
    return {};
}

// Works in a fixed order inside one transaction: expired keys, feeds no longer followed, posts
// that are too old, then posts beyond the limit per feed. Removing unfollowed rows first avoids
// remembering keys for feeds that are about to go.
db::DbResult<FeedSweepReport> sweep_feed_posts(db::Connection& c, std::span<const std::string> followed,
                                               std::string_view now_text) {
    const auto now = reference_time(now_text);
    const std::string now_stamp = format_timestamp_text(now);
    const std::string until = shifted(now, k_seen_key_lifetime_secs);
    const std::string age_limit = shifted(now, -k_post_max_age_secs);
    const std::string uids = json::serialize_to_json_text(followed);
    FeedSweepReport report;
    auto transaction = NT_TRY(db::Transaction::begin(c));
    NT_TRY(c.execute("DELETE FROM feed_seen WHERE until < ?1", now_stamp));
    // An empty followed list matches no uid, so it empties all three tables; callers must not pass
    // one in place of a failed read. The total covers rows from the three tables, not a number of
    // feeds.
    for (const char* table : {"feed_items", "feed_seen", "feed_state"})
        report.unfollowed += NT_TRY(c.execute(std::string("DELETE FROM ") + table +
                                                  " WHERE feed_uid NOT IN (SELECT value FROM json_each(?1))",
                                              uids));
    // Has to run before the delete below, because it reads the keys from the very rows that go.
    // Age is measured from fetched_at, 30 days back, so an old article fetched yesterday stays.
    NT_TRY(c.execute("INSERT INTO feed_seen (feed_uid, key, until) SELECT feed_uid, key, ?2 FROM feed_items "
                     "WHERE fetched_at < ?1 ON CONFLICT (feed_uid, key) DO UPDATE SET until = excluded.until",
                     age_limit, until));
    report.aged = NT_TRY(c.execute("DELETE FROM feed_items WHERE fetched_at < ?1", age_limit));
    // Ranks posts within each feed, newest first, and selects those past 500. With 503 posts in a
    // feed, ranks 501 to 503 are picked. The same text serves the insert and the delete, and
    // feed_items does not change between them, so both act on the same rows.
    const std::string ranked =
        "SELECT id FROM (SELECT id, row_number() OVER (PARTITION BY feed_uid ORDER BY " + std::string(k_sort_key) +
        " DESC, id DESC) AS rank FROM feed_items) WHERE rank > " + std::to_string(k_posts_kept_per_feed);
    NT_TRY(c.execute("INSERT INTO feed_seen (feed_uid, key, until) SELECT feed_uid, key, ?1 FROM feed_items "
                     "WHERE id IN (" + ranked + ") AND true ON CONFLICT (feed_uid, key) DO UPDATE SET until = excluded.until",
                     until));
    report.trimmed = NT_TRY(c.execute("DELETE FROM feed_items WHERE id IN (" + ranked + ")"));
    NT_TRY(transaction.commit());
    // Runs after the commit because SQLite refuses VACUUM inside a transaction.
    const auto pages = NT_TRY(c.query_row("PRAGMA page_count", [](const db::Row& r) { return r.get<std::int64_t>(0); }));
    const auto free = NT_TRY(c.query_row("PRAGMA freelist_count", [](const db::Row& r) { return r.get<std::int64_t>(0); }));
    // With 100 pages, 26 free ones trigger the rebuild and 25 do not. The test for at least one
    // page avoids a division by zero.
    if (pages >= 1 && static_cast<double>(free) / static_cast<double>(pages) > 0.25) {
        NT_TRY(c.exec_batch("VACUUM;"));
        report.vacuumed = true;
    }
    return report;
}

// Takes the library connection, not the feed cache one: the feeds table is read there.
db::DbResult<std::vector<std::string>> list_followed_feed_uids(db::Connection& library) {
    auto st = NT_TRY(library.prepare("SELECT uid FROM feeds"));
    return st.query_all([](const db::Row& row) { return row.get<std::string>(0); });
}

// The shared transaction keeps a feed from being left with posts but no state, or with keys alone.
db::DbResult<void> delete_feed_rows(db::Connection& c, std::string_view feed_uid) {
    auto transaction = NT_TRY(db::Transaction::begin(c));
    for (const char* table : {"feed_items", "feed_seen", "feed_state"})
        NT_TRY(c.execute(std::string("DELETE FROM ") + table + " WHERE feed_uid = ?1", feed_uid));
    return transaction.commit();
}

// Two cases give the same empty answer: no state row, and a row whose title is NULL. The outer
// optional stands for the row and the inner one for the column.
db::DbResult<std::optional<std::string>> read_feed_title(db::Connection& c, std::string_view feed_uid) {
    auto st = NT_TRY(c.prepare("SELECT title FROM feed_state WHERE feed_uid = ?1"));
    NT_TRY(st.bind_all(feed_uid));
    auto found = NT_TRY(st.query_optional([](const db::Row& row) { return row.get<std::optional<std::string>>(0); }));
    return found ? *found : std::nullopt;
}

// Results follow the order of ids. An id without a row is left out, so the result can be shorter
// than the input and must not be matched to it by position.
db::DbResult<std::vector<PostForSaving>> read_posts_for_saving(db::Connection& c, std::span<const std::int64_t> ids) {
    std::vector<PostForSaving> posts;
    auto st = NT_TRY(c.cached(
        "SELECT id, feed_uid, url, title, excerpt, thumbnail_url, bookmark_uid FROM feed_items WHERE id = ?1"));
    for (const std::int64_t id : ids) {
        NT_TRY(st->bind_all(id));
        auto post = NT_TRY(st->query_optional([](const db::Row& row) -> db::DbResult<PostForSaving> {
            PostForSaving p;
            p.id = NT_TRY(row.get<std::int64_t>(0));
            p.feed_uid = NT_TRY(row.get<std::string>(1));
            p.url = NT_TRY(row.get<std::optional<std::string>>(2));
            p.title = NT_TRY(row.get<std::optional<std::string>>(3)).value_or("");
            p.excerpt = NT_TRY(row.get<std::optional<std::string>>(4)).value_or("");
            p.thumbnail_url = NT_TRY(row.get<std::optional<std::string>>(5));
            p.bookmark_uid = NT_TRY(row.get<std::optional<std::string>>(6));
            return p;
        }));
        if (post)
            posts.push_back(std::move(*post));
    }
    return posts;
}

// Saving a post also marks it as read, but a post that was read earlier keeps its first read time.
db::DbResult<std::int64_t> link_post_to_bookmark(db::Connection& c, std::int64_t post_id,
                                                 std::string_view bookmark_uid, std::string_view at) {
    return c.execute("UPDATE feed_items SET bookmark_uid = ?2, read_at = COALESCE(read_at, ?3) WHERE id = ?1",
                     post_id, bookmark_uid, at);
}

// The stored title wins here, the reverse of store_feed_posts: a given title just fills a gap. A
// feed without a state row gets one, after which any_feed_without_state no longer reports it.
db::DbResult<void> remember_feed_title(db::Connection& c, std::span<const std::pair<std::string, std::string>> titles) {
    auto st = NT_TRY(c.cached("INSERT INTO feed_state (feed_uid, title) VALUES (?1, ?2) "
                              "ON CONFLICT (feed_uid) DO UPDATE SET title = COALESCE(title, excluded.title)"));
    for (const auto& [uid, title] : titles) {
        NT_TRY(st->bind_all(uid, title));
        NT_TRY(st->execute());
    }
    return {};
}

// Sends the uids as one JSON array, so the SQL stays the same for any number of feeds. An empty
// list gives false.
db::DbResult<bool> any_feed_without_state(db::Connection& c, std::span<const std::string> feed_uids) {
    const auto found = NT_TRY(c.query_row(
        "SELECT EXISTS (SELECT 1 FROM json_each(?1) WHERE value NOT IN (SELECT feed_uid FROM feed_state))",
        [](const db::Row& row) { return row.get<std::int64_t>(0); }, json::serialize_to_json_text(feed_uids)));
    return found != 0;
}

// As in read_feed_title, a missing row and a NULL column both come back as empty.
db::DbResult<std::optional<std::string>> read_feed_moved_to(db::Connection& c, std::string_view feed_uid) {
    auto st = NT_TRY(c.prepare("SELECT moved_to FROM feed_state WHERE feed_uid = ?1"));
    NT_TRY(st.bind_all(feed_uid));
    auto found = NT_TRY(st.query_optional([](const db::Row& row) { return row.get<std::optional<std::string>>(0); }));
    return found ? *found : std::nullopt;
}

db::DbResult<std::int64_t> clear_feed_moved_to(db::Connection& c, std::string_view feed_uid) {
    return c.execute("UPDATE feed_state SET moved_to = NULL WHERE feed_uid = ?1", feed_uid);
}

// The read_at tests limit the update to posts whose state really changes, so marking a post as
// read twice keeps the first time.
db::DbResult<std::int64_t> set_feed_items_read_state(db::Connection& c, std::span<const std::int64_t> ids, bool read,
                                                     std::string_view now) {
    const std::string list = db::ids_to_json_sql_param(ids);
    if (read)
        return c.execute("UPDATE feed_items SET read_at = ?2 WHERE read_at IS NULL AND id IN "
                         "(SELECT value FROM json_each(?1))",
                         list, now);
    return c.execute("UPDATE feed_items SET read_at = NULL WHERE read_at IS NOT NULL AND id IN "
                     "(SELECT value FROM json_each(?1))",
                     list);
}

// An absent feed_uid covers all feeds and an absent up_to sets no time limit, since a NULL
// parameter makes its condition true. The limit is inclusive and uses fetched_at, so posts fetched
// later stay unread.
db::DbResult<std::int64_t> mark_feed_posts_read(db::Connection& c, std::optional<std::string_view> feed_uid,
                                                std::optional<std::string_view> up_to, std::string_view now) {
    return c.execute("UPDATE feed_items SET read_at = ?3 WHERE read_at IS NULL AND (?1 IS NULL OR feed_uid = ?1) "
                     "AND (?2 IS NULL OR fetched_at <= ?2)",
                     feed_uid, up_to, now);
}

// The LEFT JOIN still returns the post when its feed has no state row; the language is then empty.
// Unlike in the list query, a missing excerpt stays distinct from an empty one.
db::DbResult<FeedArticleRow> read_feed_article(db::Connection& c, std::int64_t post_id) {
    return c.query_row(
        "SELECT i.id, i.url, i.title, i.author, i.published_at, i.content_html, i.excerpt, i.full, s.language "
        "FROM feed_items i LEFT JOIN feed_state s ON s.feed_uid = i.feed_uid WHERE i.id = ?1",
        [](const db::Row& row) -> db::DbResult<FeedArticleRow> {
            FeedArticleRow a;
            a.id = NT_TRY(row.get<std::int64_t>(0));
            a.url = NT_TRY(row.get<std::optional<std::string>>(1));
            a.title = NT_TRY(row.get<std::optional<std::string>>(2)).value_or("");
            a.author = NT_TRY(row.get<std::optional<std::string>>(3));
            a.published_at = NT_TRY(row.get<std::optional<std::string>>(4));
            a.content_html = NT_TRY(row.get<std::optional<std::string>>(5));
            a.excerpt = NT_TRY(row.get<std::optional<std::string>>(6));
            a.full = NT_TRY(row.get<std::int64_t>(7)) != 0;
            a.language = NT_TRY(row.get<std::optional<std::string>>(8));
            return a;
        },
        post_id);
}

namespace {

// Takes the line by value so the newline can be appended and the whole written in one call, which
// helps keep output from other threads out of the middle of it.
void write_error_line(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// The sweep uses the connection before it is wrapped in the shared FeedCache, so no lock is needed
// yet.
std::shared_ptr<FeedCache> start_feed_cache(const std::filesystem::path& library_folder,
                                            const FollowedFeedsReader& followed, std::string_view now) {
    auto made = make_feed_cache(library_folder);
    if (!made)
        return nullptr;
    if (followed) {
        auto uids = followed();
        // A failed read must skip the sweep: treating it as an empty list would delete the posts
        // of all feeds. Either failure is just written out, and the cache is still returned.
        if (!uids) {
            write_error_line("Sweeping the feed cache failed: " + uids.error());
        } else if (auto swept = sweep_feed_posts(made->connection, *uids, now); !swept) {
            write_error_line("Sweeping the feed cache failed: " + swept.error().message);
        }
    }
    return std::make_shared<FeedCache>(std::move(made->path), std::move(made->connection));
}

void forget_feed_posts(FeedCache* cache, std::string_view feed_uid) {
    if (!cache)
        return;
    // The guard lives until the function returns, so the lock covers the whole delete.
    auto guard = cache->connection.lock();
    if (!guard)
        return;
    if (auto done = delete_feed_rows(**guard, feed_uid); !done)
        write_error_line("Forgetting the posts of a feed failed: " + done.error().message);
}

}  // namespace nt::feeds
