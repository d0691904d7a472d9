#pragma once

// Writing many new bookmark rows at once (restore, import): rows go in by statements of many
// rows each, with their sort keys written in the same statement, so a large copy costs a
// fraction of the statements, statement journals and index visits of a row at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"

namespace nt::store {

// One new row of `bookmarks`; columns not named here take their defaults.
struct NewBookmarkRow {
    std::string uid;
    std::string url;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> image_url;
    std::optional<std::string> favicon_url;
    std::string domain;
    std::optional<std::string> notes;
    bool is_favorite = false;
    std::optional<std::int64_t> collection_id;
    std::optional<std::string> source;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> triaged_at;
    std::optional<std::string> deleted_at;
    std::optional<std::string> url_key;
    std::optional<std::string> source_name;
    std::optional<std::string> reading_at;
    double reading_progress = 0.0;
    std::optional<std::string> read_at;
    std::optional<std::string> site_name;
};

// Rows are written in the order they are added, so their ids ascend in that order; a batch
// is written when it is full and by finish. Meant for a paused search index (the search
// rows of the new bookmarks are caught up once afterwards): the sort keys are written with
// the rows.
class BookmarkRowWriter {
  public:
    static constexpr std::size_t k_rows_per_statement = 64;

    explicit BookmarkRowWriter(db::Connection& connection) : connection_(&connection) {}

    // The row is written by this call or a later one; an error leaves the caller's
    // transaction to roll back.
    [[nodiscard]] db::DbResult<void> add(NewBookmarkRow row);
    // Writes what is still pending.
    [[nodiscard]] db::DbResult<void> finish();
    // The ids of the rows written so far, in the order they were added.
    const std::vector<std::int64_t>& ids() const { return ids_; }

  private:
    db::DbResult<void> flush();

    db::Connection* connection_;
    std::vector<NewBookmarkRow> pending_;
    std::vector<std::int64_t> ids_;
};

// An index as sqlite_schema keeps it.
struct IndexDefinition {
    std::string name;
    std::string sql;
};

// Drops the indexes that `select` names (rows of name and sql, in that order) and answers
// their definitions, for create_indexes to build them again once the rows are in: built
// from sorted rows, an index costs far less than taking each row as it comes. Inside the
// caller's transaction, so a rollback brings them back.
[[nodiscard]] db::DbResult<std::vector<IndexDefinition>> drop_indexes(db::Connection& connection,
                                                                      std::string_view select);
[[nodiscard]] db::DbResult<void> create_indexes(db::Connection& connection,
                                                const std::vector<IndexDefinition>& indexes);

// The select of drop_indexes for the indexes of bookmarks and their tag links that are no
// constraint.
inline constexpr std::string_view k_bookmark_indexes_sql =
    "SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND tbl_name IN ('bookmarks', "
    "'bookmark_tags') AND sql IS NOT NULL ORDER BY name";

// drop_indexes of k_bookmark_indexes_sql before a bulk write of `rows` new bookmarks into a
// library that holds no more than that (rebuilding the indexes costs a sort of every row the
// library holds); nothing is dropped before a smaller write.
[[nodiscard]] db::DbResult<std::vector<IndexDefinition>> drop_indexes_before_many_rows(
    db::Connection& connection, std::size_t rows);

// The connection's page cache made large for the life of the guard (a bulk write touches
// every page of the table and its indexes many times), then set back.
class LargePageCache {
  public:
    [[nodiscard]] static db::DbResult<LargePageCache> begin(db::Connection& connection);
    LargePageCache(LargePageCache&& other) noexcept;
    LargePageCache& operator=(LargePageCache&&) = delete;
    LargePageCache(const LargePageCache&) = delete;
    LargePageCache& operator=(const LargePageCache&) = delete;
    ~LargePageCache();

  private:
    LargePageCache(db::Connection& connection, std::int64_t before)
        : connection_(&connection), before_(before) {}
    db::Connection* connection_;
    std::int64_t before_;
};

}  // namespace nt::store
