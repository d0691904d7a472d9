#pragma once

// The JSON export of the library, and the two readers every export shares: the exported
// bookmarks with their tag names, and the collections with their sibling positions.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "records/export_records.hpp"

namespace nt::library_io {

// The version every export names as its writer.
std::string_view exporting_app_version();

// ids given: those bookmarks (trashed ones too; unknown ids ignored); otherwise every
// bookmark, the trashed ones only when include_trashed. Newest first by created_at, then
// by id. Tag names in byte order.
db::DbResult<std::vector<records::JsonBookmark>> load_export_bookmarks(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids,
    bool include_trashed);

// Every collection, by name (ASCII case ignored) then id, with its 0-based place among
// the siblings that have an ordering key, and its parent's uid.
db::DbResult<std::vector<records::JsonCollection>> query_export_collections(
    db::Connection& connection);

// Keeps the collections that hold one of the bookmarks, and all their ancestors.
void keep_collections_of_bookmarks(std::vector<records::JsonCollection>& collections,
                                   std::span<const records::JsonBookmark> bookmarks);

struct ExportText {
    std::string text;
    std::uint32_t count = 0;
};

// The library JSON document stamped with `now`, ending with one line feed.
db::DbResult<ExportText> build_library_json_export(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids,
    std::chrono::system_clock::time_point now);

}  // namespace nt::library_io
