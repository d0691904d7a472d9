#include "library_io/json_export.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/json_write.hpp"
#include "core/time.hpp"

namespace nt::library_io {

std::string_view exporting_app_version() {
    return NT_APP_VERSION;
}

db::DbResult<std::vector<records::JsonBookmark>> load_export_bookmarks(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids,
    bool include_trashed) {
    std::unordered_map<std::int64_t, std::vector<std::string>> tags_of;
    {
        auto st = NT_TRY(connection.prepare(
            "SELECT bt.bookmark_id, t.name FROM bookmark_tags bt JOIN tags t ON t.id = "
            "bt.tag_id ORDER BY bt.bookmark_id, t.name"));
        NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            auto id = NT_TRY(row.get<std::int64_t>(0));
            tags_of[id].push_back(NT_TRY(row.get<std::string>(1)));
            return {};
        }));
    }
    std::string sql =
        "SELECT b.id, b.uid, b.url, b.title, b.description, b.notes, b.domain, b.image_url, "
        "b.favicon_url, b.is_favorite, c.uid, b.source, b.created_at, b.updated_at, "
        "b.triaged_at, b.deleted_at, b.source_name, b.reading_at, b.reading_progress, "
        "b.read_at, b.site_name FROM bookmarks b LEFT JOIN collections c ON c.id = "
        "b.collection_id";
    if (ids)
        sql += " WHERE b.id IN (SELECT value FROM json_each(?1))";
    else if (!include_trashed)
        sql += " WHERE b.deleted_at IS NULL";
    sql += " ORDER BY b.created_at DESC, b.id DESC";
    auto st = NT_TRY(connection.prepare(sql));
    if (ids)
        NT_TRY(st.bind_all(json::ids_to_json_array_text(*ids)));
    std::vector<records::JsonBookmark> out;
    NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        records::JsonBookmark b;
        const auto id = NT_TRY(row.get<std::int64_t>(0));
        b.uid = NT_TRY(row.get<std::string>(1));
        b.url = NT_TRY(row.get<std::string>(2));
        b.title = NT_TRY(row.get<std::string>(3));
        b.description = NT_TRY(row.get<std::optional<std::string>>(4));
        b.notes = NT_TRY(row.get<std::optional<std::string>>(5));
        b.domain = NT_TRY(row.get<std::string>(6));
        b.image_url = NT_TRY(row.get<std::optional<std::string>>(7));
        b.favicon_url = NT_TRY(row.get<std::optional<std::string>>(8));
        b.is_favorite = NT_TRY(row.get<std::int64_t>(9)) != 0;
        b.collection = NT_TRY(row.get<std::optional<std::string>>(10));
        b.source = NT_TRY(row.get<std::optional<std::string>>(11));
        b.created_at = NT_TRY(row.get<std::string>(12));
        b.updated_at = NT_TRY(row.get<std::string>(13));
        b.triaged_at = NT_TRY(row.get<std::optional<std::string>>(14));
        b.deleted_at = NT_TRY(row.get<std::optional<std::string>>(15));
        b.source_name = NT_TRY(row.get<std::optional<std::string>>(16));
        b.reading_at = NT_TRY(row.get<std::optional<std::string>>(17));
        b.reading_progress = NT_TRY(row.get<double>(18));
        b.read_at = NT_TRY(row.get<std::optional<std::string>>(19));
        b.site_name = NT_TRY(row.get<std::optional<std::string>>(20));
        if (const auto it = tags_of.find(id); it != tags_of.end())
            b.tags = std::move(it->second);
        out.push_back(std::move(b));
        return {};
    }));
    return out;
}

db::DbResult<std::vector<records::JsonCollection>> query_export_collections(
    db::Connection& connection) {
    auto st = NT_TRY(connection.prepare(
        "SELECT c.uid, c.name, c.color, c.icon, c.created_at, CASE WHEN c.position_key IS NOT "
        "NULL THEN rank() OVER (PARTITION BY c.parent_id, c.position_key IS NULL ORDER BY "
        "c.position_key, c.id) - 1 END, p.uid FROM collections c LEFT JOIN collections p ON "
        "p.id = c.parent_id ORDER BY c.name COLLATE NOCASE, c.id"));
    std::vector<records::JsonCollection> out;
    NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        records::JsonCollection c;
        c.uid = NT_TRY(row.get<std::string>(0));
        c.name = NT_TRY(row.get<std::string>(1));
        c.color = NT_TRY(row.get<std::optional<std::string>>(2));
        c.icon = NT_TRY(row.get<std::optional<std::string>>(3));
        c.created_at = NT_TRY(row.get<std::string>(4));
        c.position = NT_TRY(row.get<std::optional<std::int64_t>>(5));
        c.parent = NT_TRY(row.get<std::optional<std::string>>(6));
        out.push_back(std::move(c));
        return {};
    }));
    return out;
}

void keep_collections_of_bookmarks(std::vector<records::JsonCollection>& collections,
                                   std::span<const records::JsonBookmark> bookmarks) {
    std::unordered_map<std::string_view, const std::optional<std::string>*> parent_of;
    for (const auto& c : collections)
        parent_of.emplace(c.uid, &c.parent);
    std::unordered_set<std::string> kept;
    for (const auto& b : bookmarks) {
        if (!b.collection)
            continue;
        std::string at = *b.collection;
        // A walk stops at a collection already kept: its ancestors are there too.
        while (kept.insert(at).second) {
            const auto it = parent_of.find(at);
            if (it == parent_of.end() || !*it->second)
                break;
            at = **it->second;
        }
    }
    std::erase_if(collections,
                  [&](const records::JsonCollection& c) { return !kept.contains(c.uid); });
}

db::DbResult<ExportText> build_library_json_export(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids,
    std::chrono::system_clock::time_point now) {
    records::JsonLibrary library;
    {
        auto st = NT_TRY(connection.prepare("SELECT uid, name, created_at FROM tags ORDER BY name"));
        NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            library.tags.push_back({NT_TRY(row.get<std::string>(0)),
                                    NT_TRY(row.get<std::string>(1)),
                                    NT_TRY(row.get<std::string>(2))});
            return {};
        }));
    }
    library.bookmarks = NT_TRY(load_export_bookmarks(connection, ids, true));
    library.collections = NT_TRY(query_export_collections(connection));
    if (ids) {
        keep_collections_of_bookmarks(library.collections, library.bookmarks);
        std::unordered_set<std::string_view> used;
        for (const auto& b : library.bookmarks)
            for (const auto& name : b.tags)
                used.insert(name);
        std::erase_if(library.tags,
                      [&](const records::JsonTag& t) { return !used.contains(t.name); });
    }
    library.format = "noral-tac";
    library.version = 1;
    library.exported_at = format_timestamp_text(now);
    library.app_version = std::string(exporting_app_version());
    ExportText out;
    out.count = static_cast<std::uint32_t>(library.bookmarks.size());
    out.text = records::write_library_json(library);
    records::finish_json_text_with_newline(out.text);
    return out;
}

}  // namespace nt::library_io
