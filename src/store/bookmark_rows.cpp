#include "store/bookmark_rows.hpp"

#include <unordered_map>
#include <utility>

#include "core/result.hpp"
#include "core/transaction.hpp"

namespace nt::store {

namespace {

// Reads column `index` into `out`, remembering the first failure.
class ColumnReader {
  public:
    explicit ColumnReader(const db::Row& row) : row_(row) {}

    template <typename T>
    void read(int index, T& out) {
        if (error_)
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
    const db::Row& row_;
    std::optional<DbError> error_;
};

}  // namespace

db::DbResult<Bookmark> read_bookmark_row(const db::Row& row) {
    Bookmark b;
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
    return b;
}

db::DbResult<void> attach_bookmark_tags(db::Connection& connection, std::span<Bookmark> bookmarks) {
    if (bookmarks.empty())
        return {};
    std::vector<std::int64_t> ids;
    ids.reserve(bookmarks.size());
    std::unordered_map<std::int64_t, std::vector<std::string>*> by_id;
    by_id.reserve(bookmarks.size());
    for (auto& b : bookmarks) {
        ids.push_back(b.id);
        b.tags.clear();
        by_id.emplace(b.id, &b.tags);
    }
    auto st = NT_TRY(connection.cached(
        "SELECT bt.bookmark_id, t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
        "WHERE bt.bookmark_id IN (SELECT value FROM json_each(?1)) "
        "ORDER BY bt.bookmark_id, bt.tag_id"));
    NT_TRY(st->bind_all(db::ids_to_json_sql_param(ids)));
    NT_TRY(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        auto id = NT_TRY(row.get<std::int64_t>(0));
        auto name = NT_TRY(row.get<std::string>(1));
        if (auto it = by_id.find(id); it != by_id.end())
            it->second->push_back(std::move(name));
        return {};
    }));
    // A bookmark listed twice in the span shares the first copy's tags.
    if (by_id.size() != bookmarks.size()) {
        for (auto& b : bookmarks) {
            auto* tags = by_id[b.id];
            if (tags != &b.tags)
                b.tags = *tags;
        }
    }
    return {};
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
    auto rows = NT_TRY(st->query_all(read_bookmark_row));
    NT_TRY(attach_bookmark_tags(connection, rows));
    return rows;
}

}  // namespace nt::store
