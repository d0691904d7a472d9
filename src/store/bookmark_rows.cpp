#include "store/bookmark_rows.hpp"

#include <algorithm>
#include <utility>

#include "core/result.hpp"
#include "core/transaction.hpp"
#include "sqlite3.h"

namespace nt::store {

namespace {

// Reads column `index` into `out`, remembering the first failure. A value of the storage
// class the field takes is read straight from the row; anything else goes through the checked
// reader, which answers the conversion or the error.
class ColumnReader {
  public:
    explicit ColumnReader(const db::Row& row)
        : row_(row),
          stmt_(row.statement().raw()),
          direct_(stmt_ != nullptr && sqlite3_data_count(stmt_) >= k_bookmark_column_count) {}

    template <typename T>
    void read(int index, T& out) {
        if (error_)
            return;
        if (direct_ && read_direct(index, out))
            return;
        auto v = row_.get<T>(index);
        if (!v) {
            error_ = std::move(v.error());
            return;
        }
        out = std::move(*v);
    }

    // hex() of a null or empty key is the empty text, which stands for no key.
    void read_key(int index, std::optional<std::string>& out) {
        std::string hex;
        read(index, hex);
        if (!error_ && !hex.empty())
            out = std::move(hex);
    }

    std::optional<DbError>& error() { return error_; }

  private:
    bool read_direct(int index, std::string& out) {
        if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT)
            return false;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
        if (text == nullptr)
            return false;
        out.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
        return true;
    }
    bool read_direct(int index, std::optional<std::string>& out) {
        if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
            out.reset();
            return true;
        }
        if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT)
            return false;
        if (!out)
            out.emplace();
        return read_direct(index, *out);
    }
    bool read_direct(int index, std::int64_t& out) {
        if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER)
            return false;
        out = sqlite3_column_int64(stmt_, index);
        return true;
    }
    bool read_direct(int index, std::optional<std::int64_t>& out) {
        const int type = sqlite3_column_type(stmt_, index);
        if (type == SQLITE_NULL)
            out.reset();
        else if (type == SQLITE_INTEGER)
            out = sqlite3_column_int64(stmt_, index);
        else
            return false;
        return true;
    }
    bool read_direct(int index, bool& out) {
        std::int64_t v = 0;
        if (!read_direct(index, v))
            return false;
        out = v != 0;
        return true;
    }
    bool read_direct(int index, double& out) {
        // REAL columns hold integers when a whole number was stored.
        const int type = sqlite3_column_type(stmt_, index);
        if (type == SQLITE_FLOAT)
            out = sqlite3_column_double(stmt_, index);
        else if (type == SQLITE_INTEGER)
            out = static_cast<double>(sqlite3_column_int64(stmt_, index));
        else
            return false;
        return true;
    }

    const db::Row& row_;
    sqlite3_stmt* stmt_;
    // The row holds every column read (checked once for all of them).
    bool direct_;
    std::optional<DbError> error_;
};

}  // namespace

db::DbResult<Bookmark> read_bookmark_row(const db::Row& row) {
    Bookmark b;
    NT_TRY(read_bookmark_row_into(row, b));
    return b;
}

db::DbResult<void> read_bookmark_row_into(const db::Row& row, Bookmark& b) {
    ColumnReader r(row);
    r.read(0, b.id);
    r.read(1, b.url);
    r.read(2, b.title);
    r.read(3, b.description);
    r.read(4, b.image_url);
    r.read(5, b.favicon_url);
    r.read(6, b.domain);
    r.read(7, b.notes);
    r.read(8, b.is_favorite);
    r.read(9, b.collection_id);
    r.read(10, b.created_at);
    r.read(11, b.updated_at);
    r.read(12, b.revision);
    r.read(13, b.triaged_at);
    r.read(14, b.deleted_at);
    r.read(15, b.source);
    r.read_key(16, b.title_key);
    r.read_key(17, b.site_key);
    r.read(18, b.source_name);
    r.read(19, b.reading_at);
    r.read(20, b.reading_progress);
    r.read(21, b.read_at);
    r.read(22, b.offline_at);
    r.read(23, b.site_name);
    if (r.error())
        return std::unexpected(std::move(*r.error()));
    return {};
}

db::DbResult<void> attach_bookmark_tags(db::Connection& connection,
                                        std::span<Bookmark* const> bookmarks) {
    if (bookmarks.empty())
        return {};
    // The records by id (a stable sort keeps a repeated id's first record first), walked
    // beside the links, which come in id order.
    const auto lower_id = [](const Bookmark* a, const Bookmark* b) { return a->id < b->id; };
    std::vector<Bookmark*> by_id(bookmarks.begin(), bookmarks.end());
    if (!std::is_sorted(by_id.begin(), by_id.end(), lower_id))
        std::stable_sort(by_id.begin(), by_id.end(), lower_id);
    std::vector<std::int64_t> ids;
    ids.reserve(by_id.size());
    for (Bookmark* b : by_id) {
        b->tags.clear();
        if (ids.empty() || ids.back() != b->id)
            ids.push_back(b->id);
    }
    auto st = NT_TRY(connection.cached(
        "SELECT bt.bookmark_id, t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
        "WHERE bt.bookmark_id IN (SELECT value FROM json_each(?1)) "
        "ORDER BY bt.bookmark_id, bt.tag_id"));
    NT_TRY(st->bind_all(db::ids_to_json_sql_param(ids)));
    std::size_t at = 0;
    NT_TRY(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        auto id = NT_TRY(row.get<std::int64_t>(0));
        auto name = NT_TRY(row.get<std::string>(1));
        while (at < by_id.size() && by_id[at]->id < id)
            ++at;
        if (at < by_id.size() && by_id[at]->id == id)
            by_id[at]->tags.push_back(std::move(name));
        return {};
    }));
    // A bookmark listed twice shares the first copy's tags.
    for (std::size_t i = 1; i < by_id.size(); ++i)
        if (by_id[i]->id == by_id[i - 1]->id)
            by_id[i]->tags = by_id[i - 1]->tags;
    return {};
}

db::DbResult<void> attach_bookmark_tags(db::Connection& connection, std::span<Bookmark> bookmarks) {
    std::vector<Bookmark*> records;
    records.reserve(bookmarks.size());
    for (auto& b : bookmarks)
        records.push_back(&b);
    return attach_bookmark_tags(connection, records);
}

db::DbResult<std::optional<Bookmark>> load_bookmark_by_id(db::Connection& connection,
                                                          std::int64_t id) {
    auto st = NT_TRY(connection.cached("SELECT " + std::string(k_bookmark_select_list) +
                                       " FROM bookmarks WHERE id = ?1"));
    NT_TRY(st->bind_all(id));
    auto found = NT_TRY(st->query_optional(read_bookmark_row));
    if (found) {
        NT_TRY(attach_bookmark_tags(connection, std::span(&*found, 1)));
    }
    return found;
}

db::DbResult<std::vector<Bookmark>> load_bookmarks_by_ids(db::Connection& connection,
                                                          std::span<const std::int64_t> ids) {
    if (ids.empty())
        return std::vector<Bookmark>{};
    auto st =
        NT_TRY(connection.cached("SELECT " + std::string(k_bookmark_select_list) +
                                 " FROM bookmarks WHERE id IN (SELECT value FROM json_each(?1))"));
    NT_TRY(st->bind_all(db::ids_to_json_sql_param(ids)));
    // Read in place into a list reserved for all: moving the records is a good part of
    // the cost of a large load.
    std::vector<Bookmark> rows;
    rows.reserve(ids.size());
    NT_TRY(st->for_each_row(
        [&](const db::Row& row) { return read_bookmark_row_into(row, rows.emplace_back()); }));
    NT_TRY(attach_bookmark_tags(connection, rows));
    return rows;
}

}  // namespace nt::store
