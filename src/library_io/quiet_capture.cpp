/*
 * Brackets a bulk write between two looks at the id columns. begin_if_capturing notes the largest
 * id in three tables, then takes the applying guard; after the caller's writes, stamp gives the
 * guard up, collects the ids above those marks and passes them on for stamping.
 */
#include "library_io/quiet_capture.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "sync/baseline.hpp"
#include "sync/store_error.hpp"

namespace nt::library_io {

namespace {

// The coalesce turns an empty table into 0 instead of NULL. With a largest id of 41, the rows from
// 42 on count as new. The table name is joined into the SQL because a placeholder cannot stand for
// an identifier, so pass only fixed names.
db::DbResult<std::int64_t> largest_id(db::Connection& connection, std::string_view table) {
    return connection.query_row("SELECT coalesce(max(id), 0) FROM " + std::string(table),
                                [](const db::Row& row) { return row.get<std::int64_t>(0); });
}

db::DbResult<std::vector<std::int64_t>> ids_above(db::Connection& connection,
                                                  std::string_view table, std::int64_t before) {
    auto st = NT_TRY(
        connection.prepare("SELECT id FROM " + std::string(table) + " WHERE id > ?1 ORDER BY id"));
    NT_TRY(st.bind_all(before));
    return st.query_all([](const db::Row& row) { return row.get<std::int64_t>(0); });
}

}  // namespace

db::DbResult<std::optional<QuietCapture>> QuietCapture::begin_if_capturing(
    db::Connection& connection) {
    const bool capturing = NT_TRY(connection.query_row(
        "SELECT nt_sync_capture()", [](const db::Row& row) { return row.get<bool>(0); }));
    // An empty optional is a success, distinct from the error a failed query returns.
    if (!capturing)
        return std::optional<QuietCapture>();
    const std::int64_t collections = NT_TRY(largest_id(connection, "collections"));
    const std::int64_t tags = NT_TRY(largest_id(connection, "tags"));
    const std::int64_t bookmarks = NT_TRY(largest_id(connection, "bookmarks"));
    auto guard = sync::begin_sync_applying(connection);
    if (!guard)
        return std::unexpected(sync::sync_library_error_to_sqlite_error(guard.error()));
    return std::optional<QuietCapture>(QuietCapture(std::move(*guard), collections, tags, bookmarks));
}

db::DbResult<void> QuietCapture::stamp(db::Connection& connection) {
    // Released before the queries, so capture is no longer held back even if one of them fails.
    guard_.release();
    sync::CreatedRecords created;
    created.collections = NT_TRY(ids_above(connection, "collections", collections_before_));
    created.tags = NT_TRY(ids_above(connection, "tags", tags_before_));
    created.bookmarks = NT_TRY(ids_above(connection, "bookmarks", bookmarks_before_));
    if (auto stamped = sync::stamp_created_records(connection, created); !stamped)
        return std::unexpected(sync::sync_library_error_to_sqlite_error(stamped.error()));
    return {};
}

}  // namespace nt::library_io
