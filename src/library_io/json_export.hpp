#pragma once

// The JSON export of the library: the whole library document, or the chosen bookmarks with
// the collections and tags they need.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The same document handed to `write` in pieces of about half a mebibyte as the rows are
// read, so that no copy of the whole text is held. Answers the number of bookmarks written, or none
// when `write` answered false (it stops the export; the caller keeps the reason).
db::DbResult<std::optional<std::uint32_t>> stream_library_json_export(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids,
    std::chrono::system_clock::time_point now, const std::function<bool(std::string_view)>& write);

}  // namespace nt::library_io
