#include "store/counts.hpp"

#include <map>
#include <optional>
#include <utility>

#include "core/result.hpp"
#include "core/transaction.hpp"
#include "store/bookmark_query.hpp"

namespace nt::store {

namespace {

template <typename T, typename F>
db::DbResult<T> one_row(db::Connection& connection, std::string_view sql, F&& fn) {
    auto st = NT_TRY(connection.cached(sql));
    return st->query_row(std::forward<F>(fn));
}

template <typename T>
db::DbResult<void> take(const db::Row& row, int index, T& out) {
    out = NT_TRY(row.get<T>(index));
    return {};
}

}  // namespace

db::DbResult<BookmarkCounts> query_bookmark_counts(db::Connection& connection) {
    return one_row<BookmarkCounts>(
        connection,
        "SELECT "
        // All rows (counted from the b-tree's pages, no row read) less the trash's.
        "(SELECT count(*) FROM bookmarks) - "
        "(SELECT count(*) FROM bookmarks WHERE deleted_at IS NOT NULL), "
        "(SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL AND is_favorite = 1), "
        "(SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL AND triaged_at IS NULL), "
        "(SELECT max(created_at) FROM bookmarks WHERE deleted_at IS NULL AND triaged_at IS NULL), "
        "(SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL AND triaged_at IS NULL "
        "AND source IN ('import', 'list')), "
        "(SELECT count(*) FROM bookmarks WHERE deleted_at IS NOT NULL), "
        // No index holds the source of triaged bookmarks, so this one reads the table: in
        // its own order rather than through a partial index with a lookup per entry.
        "(SELECT count(*) FROM bookmarks NOT INDEXED WHERE deleted_at IS NULL AND "
        "source = 'feed')",
        [](const db::Row& row) -> db::DbResult<BookmarkCounts> {
            BookmarkCounts c;
            for (auto r : {take(row, 0, c.total), take(row, 1, c.favorites), take(row, 2, c.inbox),
                           take(row, 3, c.inbox_newest), take(row, 4, c.inbox_imported),
                           take(row, 5, c.trash), take(row, 6, c.feed)})
                if (!r)
                    return std::unexpected(std::move(r.error()));
            return c;
        });
}

db::DbResult<ReadingCounts> query_reading_counts(db::Connection& connection) {
    return one_row<ReadingCounts>(
        connection,
        "SELECT count(*), COALESCE(sum(read_at IS NULL), 0) FROM bookmarks "
        "WHERE deleted_at IS NULL AND reading_at IS NOT NULL",
        [](const db::Row& row) -> db::DbResult<ReadingCounts> {
            ReadingCounts c;
            for (auto r : {take(row, 0, c.reading), take(row, 1, c.unread)})
                if (!r)
                    return std::unexpected(std::move(r.error()));
            return c;
        });
}

db::DbResult<std::int64_t> count_offline_copies(db::Connection& connection) {
    // Every copy belongs to a bookmark (the foreign key cascades), so the live ones are all
    // of them but those of the trash: a page count and a pass over the trash, instead of a
    // probe for every live bookmark.
    return one_row<std::int64_t>(connection,
                                 "SELECT (SELECT count(*) FROM offline_copies) - (SELECT count(*) "
                                 "FROM bookmarks b CROSS JOIN offline_copies o ON o.bookmark_id = "
                                 "b.id WHERE b.deleted_at IS NOT NULL)",
                                 [](const db::Row& row) { return row.get<std::int64_t>(0); });
}

db::DbResult<QuickSearchCounts> query_quick_search_counts(
    db::Connection& connection, const std::optional<std::string>& search) {
    BookmarkQuery query;
    query.search = search;
    const BookmarkCountingFilter filter = build_counting_filter(query, true);
    QuickSearchCounts out;

    // One pass over the matches, summed here: SQLite would sort every match by collection
    // to group them, and for a word of one letter nearly every row matches.
    auto rows = NT_TRY(connection.cached("SELECT b.collection_id, b.triaged_at IS NULL, b.is_favorite = 1" +
                                         filter.from_where));
    rows->clear_bindings();
    NT_TRY(bind_sql_values(*rows, 1, filter.values));
    std::map<std::int64_t, std::int64_t> per_collection;
    NT_TRY(rows->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        std::optional<std::int64_t> collection;
        std::int64_t inbox = 0;
        std::int64_t favorite = 0;
        for (auto r : {take(row, 0, collection), take(row, 1, inbox), take(row, 2, favorite)})
            if (!r)
                return r;
        ++out.total;
        out.inbox += inbox;
        out.favorites += favorite;
        if (collection)
            ++per_collection[*collection];
        return {};
    }));
    out.collections.assign(per_collection.begin(), per_collection.end());
    return out;
}

db::DbResult<std::vector<DomainCount>> query_domain_counts(db::Connection& connection) {
    auto st = NT_TRY(connection.cached(
        "SELECT domain, COUNT(id) as count FROM bookmarks WHERE deleted_at IS NULL "
        "GROUP BY domain ORDER BY count DESC"));
    return st->query_all([](const db::Row& row) -> db::DbResult<DomainCount> {
        DomainCount d;
        for (auto r : {take(row, 0, d.domain), take(row, 1, d.count)})
            if (!r)
                return std::unexpected(std::move(r.error()));
        return d;
    });
}

db::DbResult<std::vector<TagCount>> query_tag_counts(db::Connection& connection) {
    auto st = NT_TRY(connection.cached(
        "SELECT t.id, t.name, l.n - COALESCE(d.n, 0) AS count FROM tags t "
        "JOIN (SELECT tag_id, count(*) AS n FROM bookmark_tags GROUP BY tag_id) l "
        "ON l.tag_id = t.id\n"
        "-- CROSS JOIN keeps the trash outside: SQLite would start from every link.\n"
        "LEFT JOIN (SELECT bt.tag_id, count(*) AS n FROM bookmarks b CROSS JOIN bookmark_tags bt "
        "ON bt.bookmark_id = b.id WHERE b.deleted_at IS NOT NULL GROUP BY bt.tag_id) d "
        "ON d.tag_id = t.id WHERE count > 0 ORDER BY count DESC, t.name ASC"));
    return st->query_all([](const db::Row& row) -> db::DbResult<TagCount> {
        TagCount t;
        for (auto r : {take(row, 0, t.id), take(row, 1, t.name), take(row, 2, t.count)})
            if (!r)
                return std::unexpected(std::move(r.error()));
        return t;
    });
}

db::DbResult<std::optional<CollectionSuggestion>> suggest_collection_by_domain(
    db::Connection& connection, std::int64_t bookmark_id) {
    auto st = NT_TRY(connection.cached(
        "SELECT o.collection_id, count(*) FROM bookmarks b JOIN bookmarks o "
        "ON o.domain = b.domain AND o.id <> b.id AND o.deleted_at IS NULL "
        "AND o.collection_id IS NOT NULL WHERE b.id = ?1 GROUP BY o.collection_id "
        "ORDER BY count(*) DESC, o.collection_id"));
    NT_TRY(st->bind_all(bookmark_id));
    std::optional<CollectionSuggestion> best;
    std::int64_t filed = 0;
    NT_TRY(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        CollectionSuggestion s;
        for (auto r : {take(row, 0, s.collection_id), take(row, 1, s.count)})
            if (!r)
                return r;
        filed += s.count;
        if (!best)
            best = s;
        return {};
    }));
    if (!best || best->count < 2 || 2 * best->count <= filed)
        return std::optional<CollectionSuggestion>{};
    best->filed = filed;
    return best;
}

db::DbResult<bool> all_bookmarks_favorite(db::Connection& connection,
                                          std::span<const std::int64_t> ids) {
    auto st = NT_TRY(
        connection.cached("SELECT COALESCE(SUM(NOT is_favorite), 1) = 0 FROM bookmarks "
                          "WHERE id IN (SELECT value FROM json_each(?1)) AND deleted_at IS NULL"));
    NT_TRY(st->bind_all(db::ids_to_json_sql_param(ids)));
    return st->query_row([](const db::Row& row) -> db::DbResult<bool> { return row.get<bool>(0); });
}

}  // namespace nt::store
