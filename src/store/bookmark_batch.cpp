/*
 * Collects new bookmark rows and inserts them many to a statement, and holds the steps that make
 * such a bulk write cheaper. Rows gather in pending_ until a batch is full; flush then binds them
 * to one INSERT and collects the ids it returns, and finish must follow the last add or the tail
 * stays unwritten. Around the writer, a caller can drop indexes first and hand the returned
 * definitions to create_indexes afterwards, with a LargePageCache alive meanwhile.
 */
#include "store/bookmark_batch.hpp"

#include <algorithm>
#include <utility>

namespace nt::store {

namespace {

// Counts the bound columns only: title_key and site_key are also inserted but computed in SQL. It
// must agree with the column list below and with bind_row, or values land in the wrong columns.
constexpr int k_bound_columns = 21;

// "INSERT ... VALUES (...), (...) RETURNING id" for `rows` rows of 21 parameters each; the
// sort keys are computed from each row's own title and domain parameters.
std::string build_insert_sql(std::size_t rows) {
    std::string sql =
        "INSERT INTO bookmarks (uid, url, title, description, image_url, favicon_url, domain, "
        "notes, is_favorite, collection_id, source, created_at, updated_at, triaged_at, "
        "deleted_at, url_key, source_name, reading_at, reading_progress, read_at, site_name, "
        "title_key, site_key) VALUES ";
    for (std::size_t r = 0; r < rows; ++r) {
        // Parameters are numbered from 1 across the whole statement. For r = 1 the base is 21, so
        // the row takes ?22 to ?42 and its keys reuse ?24 and ?28, with nothing more to bind.
        const int base = static_cast<int>(r) * k_bound_columns;
        sql += r ? ",(" : "(";
        for (int c = 1; c <= k_bound_columns; ++c) {
            sql += '?';
            sql += std::to_string(base + c);
            sql += ',';
        }
        sql += "nt_sort_key(?" + std::to_string(base + 3) + "),nt_site_key(?" +
               std::to_string(base + 7) + "))";
    }
    sql += " RETURNING id";
    return sql;
}

// The full-batch text is built once and shared; any other size is rebuilt into a buffer of the
// calling thread. That reference holds only until the thread's next call with a short batch. rows
// must not be 0, which would leave VALUES without a row.
const std::string& insert_sql(std::size_t rows) {
    static const std::string full = build_insert_sql(BookmarkRowWriter::k_rows_per_statement);
    thread_local std::string last;
    if (rows == BookmarkRowWriter::k_rows_per_statement)
        return full;
    last = build_insert_sql(rows);
    return last;
}

// The order here is the order of the INSERT's column list. base is the number of parameters before
// this row, 0 for the first.
db::DbResult<void> bind_row(db::Statement& st, int base, const NewBookmarkRow& b) {
    const auto at = [base](int column) { return base + column; };
    NT_TRY(st.bind(at(1), b.uid));
    NT_TRY(st.bind(at(2), b.url));
    NT_TRY(st.bind(at(3), b.title));
    NT_TRY(st.bind(at(4), b.description));
    NT_TRY(st.bind(at(5), b.image_url));
    NT_TRY(st.bind(at(6), b.favicon_url));
    NT_TRY(st.bind(at(7), b.domain));
    NT_TRY(st.bind(at(8), b.notes));
    NT_TRY(st.bind(at(9), b.is_favorite));
    NT_TRY(st.bind(at(10), b.collection_id));
    NT_TRY(st.bind(at(11), b.source));
    NT_TRY(st.bind(at(12), b.created_at));
    NT_TRY(st.bind(at(13), b.updated_at));
    NT_TRY(st.bind(at(14), b.triaged_at));
    NT_TRY(st.bind(at(15), b.deleted_at));
    NT_TRY(st.bind(at(16), b.url_key));
    NT_TRY(st.bind(at(17), b.source_name));
    NT_TRY(st.bind(at(18), b.reading_at));
    NT_TRY(st.bind(at(19), b.reading_progress));
    NT_TRY(st.bind(at(20), b.read_at));
    NT_TRY(st.bind(at(21), b.site_name));
    return {};
}

// Big enough for the table, its indexes and the search rows of a large library (KiB).
constexpr std::int64_t k_large_cache_kib = 64 * 1024;

}  // namespace

db::DbResult<void> BookmarkRowWriter::add(NewBookmarkRow row) {
    pending_.push_back(std::move(row));
    if (pending_.size() >= k_rows_per_statement)
        return flush();
    return {};
}

// With 130 rows added, add has flushed twice and 2 rows are left for this call. An empty writer
// sends no statement.
db::DbResult<void> BookmarkRowWriter::finish() {
    return pending_.empty() ? db::DbResult<void>{} : flush();
}

db::DbResult<void> BookmarkRowWriter::flush() {
    auto st = NT_TRY(connection_->cached(insert_sql(pending_.size())));
    // The cached statement may still carry the values of an earlier batch.
    st->clear_bindings();
    for (std::size_t r = 0; r < pending_.size(); ++r)
        NT_TRY(bind_row(*st, static_cast<int>(r) * k_bound_columns, pending_[r]));
    // AUTOINCREMENT gives each row a larger id than any before it, so the ids in ascending
    // order are the rows' in the order of the statement.
    const std::size_t first = ids_.size();
    NT_TRY(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        ids_.push_back(NT_TRY(row.get<std::int64_t>(0)));
        return {};
    }));
    st->reset();
    // Rows leave pending_ only after this check, so after an error they are still there, and ids_
    // may already hold ids of the failed batch.
    if (ids_.size() - first != pending_.size())
        return std::unexpected(DbError::other("bookmark rows written do not match the rows given"));
    // SQLite does not promise the order of RETURNING rows. Only this batch's ids are sorted; those
    // before first are already in place.
    std::sort(ids_.begin() + static_cast<std::ptrdiff_t>(first), ids_.end());
    pending_.clear();
    return {};
}

db::DbResult<std::vector<IndexDefinition>> drop_indexes(db::Connection& connection,
                                                       std::string_view select) {
    auto st = NT_TRY(connection.prepare(select));
    auto indexes = NT_TRY(st.query_all([](const db::Row& row) -> db::DbResult<IndexDefinition> {
        auto name = NT_TRY(row.get<std::string>(0));
        auto sql = NT_TRY(row.get<std::string>(1));
        return IndexDefinition{std::move(name), std::move(sql)};
    }));
    // The definitions are all read before the first drop, since each drop changes the schema table
    // they come from.
    for (const auto& index : indexes)
        NT_TRY(connection.execute("DROP INDEX \"" + index.name + "\""));
    return indexes;
}

db::DbResult<std::vector<IndexDefinition>> drop_indexes_before_many_rows(
    db::Connection& connection, std::size_t rows) {
    if (rows == 0)
        return std::vector<IndexDefinition>{};
    const auto held = NT_TRY(connection.query_row(
        "SELECT count(*) FROM bookmarks", [](const db::Row& row) { return row.get<std::int64_t>(0); }));
    // 500 new rows into 2000 keep the indexes; 2000 into 2000 drop them. Rows in the trash count
    // as held too.
    if (static_cast<std::int64_t>(rows) < held)
        return std::vector<IndexDefinition>{};
    return drop_indexes(connection, k_bookmark_indexes_sql);
}

db::DbResult<void> create_indexes(db::Connection& connection,
                                  const std::vector<IndexDefinition>& indexes) {
    for (const auto& index : indexes)
        NT_TRY(connection.execute(index.sql));
    return {};
}

db::DbResult<LargePageCache> LargePageCache::begin(db::Connection& connection) {
    const auto before = NT_TRY(connection.query_row(
        "PRAGMA cache_size", [](const db::Row& row) { return row.get<std::int64_t>(0); }));
    // SQLite reports a negative cache_size in KiB and a positive one in pages. -2000 is raised to
    // -65536 and -100000 is kept, while a positive value is replaced whatever its size.
    if (before < 0 && -before >= k_large_cache_kib)
        return LargePageCache(connection, before);
    NT_TRY(connection.exec_batch("PRAGMA cache_size = -" + std::to_string(k_large_cache_kib)));
    return LargePageCache(connection, before);
}

// The source loses its connection, so only the last holder restores the size.
LargePageCache::LargePageCache(LargePageCache&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), before_(other.before_) {}

LargePageCache::~LargePageCache() {
    // The connection must outlive the guard. A destructor cannot return an error, so the result is
    // dropped.
    if (connection_)
        (void)connection_->exec_batch("PRAGMA cache_size = " + std::to_string(before_));
}

}  // namespace nt::store
