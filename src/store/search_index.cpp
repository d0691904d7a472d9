#include "store/search_index.hpp"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/transaction.hpp"
#include "store/sql_functions.hpp"

namespace nt::store {

SearchIndexPause::SearchIndexPause(SearchIndexPause&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

SearchIndexPause::~SearchIndexPause() {
    if (connection_)
        (void)run_index_control(*connection_, false);
}

db::DbResult<SearchIndexPause> pause_search_index(db::Connection& connection) {
    if (auto paused = run_index_control(connection, true); !paused) {
        // The statement can fail after the pause took effect (an interrupt at its last
        // step); nothing may stay paused without a guard.
        (void)run_index_control(connection, false);
        return std::unexpected(std::move(paused.error()));
    }
    return SearchIndexPause(connection);
}

namespace {

// The three catch-up statements; new rows with their sort keys need only the second, rows
// that kept their sort keys the first two. The noted ids come sorted: the search table
// writes a new segment whenever a row id comes below the one before, which rows taken in
// the order of a newest-first selection do at every row.
constexpr std::string_view k_catch_up[] = {
    "DELETE FROM bookmarks_search WHERE rowid IN (SELECT value FROM json_each(?1))",
    "INSERT INTO bookmarks_search (rowid, title, url, domain, description, notes, tags) "
    "SELECT * FROM bookmarks_search_source WHERE id IN (SELECT value FROM json_each(?1))",
    "UPDATE bookmarks SET title_key = nt_sort_key(title), site_key = nt_site_key(domain) "
    "WHERE id IN (SELECT value FROM json_each(?1))",
};

// The search table holds the terms of the rows it is given in memory up to a bound (1 MiB
// unless set) and writes them out as a segment each time they pass it, merging segments as
// they pile up. Indexing tens of thousands of rows so wrote dozens of small segments and
// spent about a third of its time merging them; with room for them all it writes one.
constexpr std::int64_t k_default_pending_bytes = 1 << 20;
constexpr std::int64_t k_bulk_pending_bytes = 32 << 20;
// From this many rows on, a catch-up takes the larger bound.
constexpr std::size_t k_bulk_rows = 5000;

db::DbResult<void> set_pending_bytes(db::Connection& connection, std::int64_t bytes) {
    NT_TRY(connection.execute(
        "INSERT INTO bookmarks_search (bookmarks_search, rank) VALUES ('hashsize', ?1)", bytes));
    return {};
}

// Runs `write` with the larger bound, then sets back the stored setting as it was (none, as
// a library has it, or its value). A failure of `write` leaves the caller's transaction to
// roll back; the bound is set back all the same, so the connection does not keep it.
template <typename Write>
db::DbResult<void> with_bulk_pending_bytes(db::Connection& connection, Write&& write) {
    auto query = NT_TRY(connection.prepare("SELECT v FROM bookmarks_search_config WHERE k = 'hashsize'"));
    const auto stored =
        NT_TRY(query.query_optional([](const db::Row& row) { return row.get<std::int64_t>(0); }));
    NT_TRY(set_pending_bytes(connection, k_bulk_pending_bytes));
    const auto written = write();
    auto set_back = set_pending_bytes(connection, stored.value_or(k_default_pending_bytes));
    if (!written)
        return written;
    NT_TRY(set_back);
    if (!stored)
        NT_TRY(connection.execute("DELETE FROM bookmarks_search_config WHERE k = 'hashsize'"));
    return {};
}

db::DbResult<void> catch_up_noted(db::Connection& connection,
                                  const std::vector<std::int64_t>& ids, NotedRows rows) {
    const std::string noted = db::ids_to_json_sql_param(ids);
    std::span<const std::string_view> statements = k_catch_up;
    if (rows == NotedRows::new_with_sort_keys)
        statements = statements.subspan(1, 1);
    else if (rows == NotedRows::sort_keys_kept)
        statements = statements.first(2);
    const auto run = [&]() -> db::DbResult<void> {
        for (std::string_view sql : statements)
            NT_TRY(connection.execute(sql, noted));
        return {};
    };
    if (ids.size() < k_bulk_rows)
        return run();
    return with_bulk_pending_bytes(connection, run);
}

}  // namespace

db::DbResult<void> resume_search_index(db::Connection& connection) {
    return catch_up_noted(connection, NT_TRY(run_index_control(connection, false)), NotedRows::any);
}

db::DbResult<void> resume_search_index(SearchIndexPause pause, db::Connection& connection,
                                       NotedRows noted) {
    // The guard stays armed until the upkeep has really resumed: when the resume fails, the
    // guard tries once more as it goes, so the index is not left paused.
    auto ids = NT_TRY(run_index_control(connection, false));
    pause.disarm();
    return catch_up_noted(connection, ids, noted);
}

db::DbResult<std::int64_t> rebuild_search_index_table(db::Connection& connection) {
    auto transaction = NT_TRY(db::Transaction::begin(connection));
    NT_TRY(with_bulk_pending_bytes(connection, [&] {
        return connection.exec_batch(
            "INSERT INTO bookmarks_search (bookmarks_search) VALUES ('delete-all');"
            "INSERT INTO bookmarks_search (rowid, title, url, domain, description, notes, tags) "
            "SELECT * FROM bookmarks_search_source;");
    }));
    auto count =
        NT_TRY(connection.query_row("SELECT count(*) FROM bookmarks",
                                    [](const db::Row& row) { return row.get<std::int64_t>(0); }));
    NT_TRY(transaction.commit());
    return count;
}

}  // namespace nt::store
