#include "store/search_index.hpp"

#include <string>
#include <utility>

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
    if (auto r = run_index_control(connection, true); !r)
        return std::unexpected(std::move(r.error()));
    return SearchIndexPause(connection);
}

db::DbResult<void> resume_search_index(db::Connection& connection) {
    auto ids = run_index_control(connection, false);
    if (!ids)
        return std::unexpected(std::move(ids.error()));
    const std::string noted = db::ids_to_json_sql_param(*ids);
    for (std::string_view sql : {
             "DELETE FROM bookmarks_search WHERE rowid IN (SELECT value FROM json_each(?1))",
             "INSERT INTO bookmarks_search (rowid, title, url, domain, description, notes, tags) "
             "SELECT * FROM bookmarks_search_source WHERE id IN (SELECT value FROM json_each(?1))",
             "UPDATE bookmarks SET title_key = nt_sort_key(title), site_key = nt_site_key(domain) "
             "WHERE id IN (SELECT value FROM json_each(?1))",
         }) {
        if (auto r = connection.execute(sql, noted); !r)
            return std::unexpected(std::move(r.error()));
    }
    return {};
}

db::DbResult<void> resume_search_index(SearchIndexPause pause, db::Connection& connection) {
    pause.disarm();
    return resume_search_index(connection);
}

db::DbResult<std::int64_t> rebuild_search_index_table(db::Connection& connection) {
    auto transaction = db::Transaction::begin(connection);
    if (!transaction)
        return std::unexpected(std::move(transaction.error()));
    if (auto r = connection.exec_batch(
            "INSERT INTO bookmarks_search (bookmarks_search) VALUES ('delete-all');"
            "INSERT INTO bookmarks_search (rowid, title, url, domain, description, notes, tags) "
            "SELECT * FROM bookmarks_search_source;");
        !r)
        return std::unexpected(std::move(r.error()));
    auto count = connection.query_row("SELECT count(*) FROM bookmarks",
                                      [](const db::Row& row) { return row.get<std::int64_t>(0); });
    if (!count)
        return std::unexpected(std::move(count.error()));
    if (auto r = transaction->commit(); !r)
        return std::unexpected(std::move(r.error()));
    return *count;
}

}  // namespace nt::store
