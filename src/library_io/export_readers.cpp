#include "library_io/export_readers.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_write.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"

namespace nt::library_io {

namespace {

// Reads column after column into a record, keeping the first failure.
class Columns {
  public:
    explicit Columns(const db::Row& row) : row_(row) {}

    template <typename T>
    Columns& operator>>(T& out) {
        if (!error_) {
            auto v = row_.get<T>(index_);
            if (v)
                out = std::move(*v);
            else
                error_ = std::move(v.error());
        }
        ++index_;
        return *this;
    }
    // Texts are copied into the record's own strings, which the next row reuses, instead of
    // into a new string a column.
    Columns& operator>>(std::string& out) {
        if (!error_) {
            auto v = row_.get<std::string_view>(index_);
            if (v)
                out.assign(*v);
            else
                error_ = std::move(v.error());
        }
        ++index_;
        return *this;
    }
    Columns& operator>>(std::optional<std::string>& out) {
        if (!error_) {
            auto v = row_.get<std::optional<std::string_view>>(index_);
            if (!v)
                error_ = std::move(v.error());
            else if (!*v)
                out.reset();
            else if (out)
                out->assign(**v);
            else
                out.emplace(**v);
        }
        ++index_;
        return *this;
    }

    db::DbResult<void> result() {
        if (error_)
            return std::unexpected(std::move(*error_));
        return {};
    }

  private:
    const db::Row& row_;
    int index_ = 0;
    std::optional<DbError> error_;
};

constexpr std::string_view k_bookmark_columns =
    "SELECT b.id, b.uid, b.url, b.title, b.description, b.notes, b.domain, b.image_url, "
    "b.favicon_url, b.is_favorite, c.uid, b.source, b.created_at, b.updated_at, b.triaged_at, "
    "b.deleted_at, b.source_name, b.reading_at, b.reading_progress, b.read_at, b.site_name "
    "FROM bookmarks b NOT INDEXED LEFT JOIN collections c ON c.id = b.collection_id";

// A stretch of the export order that is a stretch of the table too: the rows whose ids lie
// from `low` to `high`, read in id order or against it.
struct OrderRun {
    std::int64_t low;
    std::int64_t high;
    bool forwards;
};

// Bookmarks are mostly added as they are made, or restored from a copy that lists the newest
// first, so the export order is mostly a few long stretches of the table, forwards or
// backwards. Each stretch read by its range of ids costs a walk of the table, where the
// sort of the whole rows by the statement cost more than reading them. Answers the runs in
// export order, or none when the rows are too scattered (or a creation time is no text) for
// runs to pay, so that the statement sorts them. `filter` is the rows' WHERE clause, or empty.
db::DbResult<std::optional<std::vector<OrderRun>>> export_order_runs(db::Connection& connection,
                                                                     const std::string& filter) {
    struct Key {
        std::int64_t id;
        std::uint32_t place;  // in id order
        std::uint32_t at;     // of the creation time in `times`
        std::uint32_t size;
    };
    std::vector<Key> keys;
    std::string times;
    bool all_texts = true;
    {
        auto st = NT_TRY(connection.prepare("SELECT b.id, b.created_at FROM bookmarks b NOT INDEXED" +
                                            filter + " ORDER BY b.id"));
        NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            const auto id = NT_TRY(row.get<std::int64_t>(0));
            const auto time = row.get<std::string_view>(1);
            if (!time) {
                all_texts = false;
                return {};
            }
            keys.push_back({id, static_cast<std::uint32_t>(keys.size()),
                            static_cast<std::uint32_t>(times.size()),
                            static_cast<std::uint32_t>(time->size())});
            times.append(*time);
            return {};
        }));
    }
    if (!all_texts || times.size() > UINT32_MAX)
        return std::nullopt;
    const auto time_of = [&](const Key& k) { return std::string_view(times).substr(k.at, k.size); };
    // Newest first by the stored text (byte order, as the statement compares it), equal
    // times by the higher id first. A table that holds the bookmarks oldest first, as one
    // that saved them itself does, is that order backwards.
    const auto newer = [&](const Key& a, const Key& b) {
        const auto ta = time_of(a);
        const auto tb = time_of(b);
        return ta != tb ? ta > tb : a.id > b.id;
    };
    if (std::is_sorted(keys.rbegin(), keys.rend(), newer))
        std::reverse(keys.begin(), keys.end());
    else
        std::sort(keys.begin(), keys.end(), newer);
    std::vector<OrderRun> runs;
    for (std::size_t start = 0, end = 0; start < keys.size(); start = end) {
        end = start + 1;
        const bool forwards = end < keys.size() && keys[end].place == keys[start].place + 1;
        while (end < keys.size() &&
               keys[end].place + (forwards ? 0 : 1) == keys[end - 1].place + (forwards ? 1 : 0))
            ++end;
        const auto [low, high] = std::minmax(keys[start].id, keys[end - 1].id);
        runs.push_back({low, high, forwards});
        // A run costs about as much as the statement's sort of two rows.
        if (runs.size() > 16 + keys.size() / 4)
            return std::nullopt;
    }
    return runs;
}

}  // namespace

db::DbResult<std::vector<records::JsonBookmark>> load_export_bookmarks(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids,
    bool include_trashed) {
    std::vector<records::JsonBookmark> out;
    NT_TRY(for_each_export_bookmark(connection, ids, include_trashed,
                                    [&](records::JsonBookmark& b) { out.push_back(std::move(b)); }));
    return out;
}

db::DbResult<void> for_each_export_bookmark(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids,
    bool include_trashed, const std::function<void(records::JsonBookmark&)>& visit) {
    // The links, the order and the rows are read by statements of their own: one read
    // transaction lets them all see the same library.
    std::optional<db::Transaction> reading;
    if (!connection.in_transaction())
        reading.emplace(NT_TRY(db::Transaction::begin(connection)));
    // The whole link table once, instead of a tag query per bookmark: read in its own order
    // (by bookmark) with each tag as its place in name order, so that neither the links nor
    // the names need a sort of the statement's, and each bookmark's names are found by a
    // search of the list.
    std::vector<std::string> names;
    std::unordered_map<std::int64_t, std::uint32_t> place_of;
    {
        auto st = NT_TRY(connection.prepare("SELECT id, name FROM tags ORDER BY name"));
        NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            place_of.emplace(NT_TRY(row.get<std::int64_t>(0)),
                             static_cast<std::uint32_t>(names.size()));
            names.push_back(NT_TRY(row.get<std::string>(1)));
            return {};
        }));
    }
    struct Link {
        std::int64_t bookmark;
        std::uint32_t place;
    };
    std::vector<Link> links;
    {
        auto st = NT_TRY(
            connection.prepare("SELECT bookmark_id, tag_id FROM bookmark_tags ORDER BY bookmark_id"));
        NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            const auto bookmark = NT_TRY(row.get<std::int64_t>(0));
            if (const auto it = place_of.find(NT_TRY(row.get<std::int64_t>(1)));
                it != place_of.end())
                links.push_back({bookmark, it->second});
            return {};
        }));
    }
    for (std::size_t start = 0, end = 0; start < links.size(); start = end) {
        end = start + 1;
        while (end < links.size() && links[end].bookmark == links[start].bookmark)
            ++end;
        std::sort(links.begin() + static_cast<std::ptrdiff_t>(start),
                  links.begin() + static_cast<std::ptrdiff_t>(end),
                  [](const Link& a, const Link& b) { return a.place < b.place; });
    }

    records::JsonBookmark b;
    const auto read_row = [&](const db::Row& row) -> db::DbResult<void> {
        std::int64_t id = 0;
        Columns c(row);
        c >> id >> b.uid >> b.url >> b.title >> b.description >> b.notes >> b.domain >>
            b.image_url >> b.favicon_url >> b.is_favorite >> b.collection >> b.source >>
            b.created_at >> b.updated_at >> b.triaged_at >> b.deleted_at >> b.source_name >>
            b.reading_at >> b.reading_progress >> b.read_at >> b.site_name;
        NT_TRY(c.result());
        auto at = std::lower_bound(links.begin(), links.end(), id,
                                   [](const Link& l, std::int64_t v) { return l.bookmark < v; });
        std::size_t n = 0;
        for (; at != links.end() && at->bookmark == id; ++at, ++n) {
            if (n < b.tags.size())
                b.tags[n].assign(names[at->place]);
            else
                b.tags.push_back(names[at->place]);
        }
        b.tags.resize(n);
        visit(b);
        return {};
    };

    std::string filter;
    if (ids)
        filter = " WHERE b.id IN (SELECT value FROM json_each(?1))";
    else if (!include_trashed)
        filter = " WHERE b.deleted_at IS NULL";
    const auto read_rows = [&]() -> db::DbResult<void> {
        if (!ids) {
            const auto runs = NT_TRY(export_order_runs(connection, filter));
            if (runs) {
                const std::string range = std::string(k_bookmark_columns) +
                                          (filter.empty() ? " WHERE" : filter + " AND") +
                                          " b.id BETWEEN ?1 AND ?2 ORDER BY b.id";
                auto forwards = NT_TRY(connection.prepare(range));
                auto backwards = NT_TRY(connection.prepare(range + " DESC"));
                for (const auto& run : *runs) {
                    auto& st = run.forwards ? forwards : backwards;
                    NT_TRY(st.bind_all(run.low, run.high));
                    NT_TRY(st.for_each_row(read_row));
                }
                return {};
            }
        }
        // Rows far from the export order in the table are sorted by the statement: the
        // planner would rather walk an index and look every row up from it, which for the
        // whole library costs more than the sort.
        auto st = NT_TRY(connection.prepare(std::string(k_bookmark_columns) + filter +
                                            " ORDER BY b.created_at DESC, b.id DESC"));
        if (ids)
            NT_TRY(st.bind_text(1, json::ids_to_json_array_text(*ids)));
        return st.for_each_row(read_row);
    };
    NT_TRY(read_rows());
    if (reading)
        NT_TRY(reading->commit());
    return {};
}

db::DbResult<std::vector<records::JsonCollection>> query_export_collections(
    db::Connection& connection) {
    auto st = NT_TRY(connection.prepare(
        "SELECT c.uid, c.name, c.color, c.icon, c.created_at, "
        "CASE WHEN c.position_key IS NOT NULL THEN rank() OVER (PARTITION BY c.parent_id, "
        "c.position_key IS NULL ORDER BY c.position_key, c.id) - 1 END, p.uid "
        "FROM collections c LEFT JOIN collections p ON p.id = c.parent_id "
        "ORDER BY c.name COLLATE NOCASE, c.id"));
    std::vector<records::JsonCollection> out;
    NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        records::JsonCollection collection;
        Columns c(row);
        c >> collection.uid >> collection.name >> collection.color >> collection.icon >>
            collection.created_at >> collection.position >> collection.parent;
        NT_TRY(c.result());
        out.push_back(std::move(collection));
        return {};
    }));
    return out;
}

}  // namespace nt::library_io
