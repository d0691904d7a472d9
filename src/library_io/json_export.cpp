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

namespace {

// What a chosen-ids export keeps: the collections that hold a chosen bookmark and the names
// of the tags one of them carries, asked of the library before any bookmark is written, as
// the collections and tags come first in the document.
db::DbResult<void> narrow_to_chosen(db::Connection& connection, const std::vector<std::int64_t>& ids,
                                    std::vector<records::JsonCollection>& collections,
                                    std::vector<records::JsonTag>& tags) {
    const std::string chosen = json::ids_to_json_array_text(ids);
    records::JsonBookmark holder;
    std::vector<records::JsonBookmark> holders;
    {
        auto st = NT_TRY(connection.prepare(
            "SELECT DISTINCT c.uid FROM bookmarks b JOIN collections c ON c.id = b.collection_id "
            "WHERE b.id IN (SELECT value FROM json_each(?1))"));
        NT_TRY(st.bind_text(1, chosen));
        NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            holder.collection = NT_TRY(row.get<std::string>(0));
            holders.push_back(holder);
            return {};
        }));
    }
    keep_collections_of_bookmarks(collections, holders);
    std::unordered_set<std::string> used;
    {
        auto st = NT_TRY(connection.prepare(
            "SELECT DISTINCT t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
            "WHERE bt.bookmark_id IN (SELECT b.id FROM bookmarks b WHERE b.id IN "
            "(SELECT value FROM json_each(?1)))"));
        NT_TRY(st.bind_text(1, chosen));
        NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            used.insert(NT_TRY(row.get<std::string>(0)));
            return {};
        }));
    }
    std::erase_if(tags, [&](const records::JsonTag& t) { return !used.contains(t.name); });
    return {};
}

}  // namespace

db::DbResult<ExportText> build_library_json_export(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids,
    std::chrono::system_clock::time_point now) {
    records::JsonLibrary head;
    {
        auto st = NT_TRY(connection.prepare("SELECT uid, name, created_at FROM tags ORDER BY name"));
        NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            head.tags.push_back({NT_TRY(row.get<std::string>(0)),
                                 NT_TRY(row.get<std::string>(1)),
                                 NT_TRY(row.get<std::string>(2))});
            return {};
        }));
    }
    head.collections = NT_TRY(query_export_collections(connection));
    if (ids)
        NT_TRY(narrow_to_chosen(connection, *ids, head.collections, head.tags));
    head.format = "noral-tac";
    head.version = 1;
    head.exported_at = format_timestamp_text(now);
    head.app_version = std::string(exporting_app_version());

    // Each bookmark is written as its row is read: the text is the only copy of the library
    // that the export holds.
    json::JsonWriter writer(json::Layout::pretty);
    if (!ids) {
        // Room for about the library file's size, so the text is not copied each time it
        // outgrows its buffer; pages nothing is written to are never touched.
        const auto bytes = NT_TRY(connection.query_row(
            "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()",
            [](const db::Row& row) { return row.get<std::int64_t>(0); }));
        if (bytes > 0)
            writer.reserve(static_cast<std::size_t>(bytes));
    }
    records::write_library_json_head(writer, head);
    std::uint32_t count = 0;
    NT_TRY(for_each_export_bookmark(connection, ids, true, [&](records::JsonBookmark& b) {
        records::write_library_json_bookmark(writer, b);
        ++count;
    }));
    records::write_library_json_tail(writer);
    ExportText out;
    out.count = count;
    out.text = writer.take();
    records::finish_json_text_with_newline(out.text);
    return out;
}

}  // namespace nt::library_io
