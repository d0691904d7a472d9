#pragma once

// The JSON export of the library: the whole library document, or the chosen bookmarks with
// the collections and tags they need.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "library_io/export_readers.hpp"
#include "records/export_records.hpp"

namespace nt::library_io {

// The version every export names as its writer.
std::string_view exporting_app_version();

// Keeps the collections that hold one of the bookmarks, and all their ancestors.
void keep_collections_of_bookmarks(std::vector<records::JsonCollection>& collections,
                                   std::span<const records::JsonBookmark> bookmarks);

// The library JSON document stamped with `now`, ending with one line feed.
db::DbResult<ExportText> build_library_json_export(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids,
    std::chrono::system_clock::time_point now);

}  // namespace nt::library_io
