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
