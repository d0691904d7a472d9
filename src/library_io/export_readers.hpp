#pragma once

// What every export of the library reads: the bookmarks with their tag names, and the
// collections with their sibling places and parents, as the records of the library
// document. Each runs on the connection its caller holds under the library lock.

#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sqlite.hpp"
#include "records/export_records.hpp"

namespace nt::library_io {

// Newest first by the stored creation text, equal times by the higher id first. Given ids
// choose the bookmarks (trashed ones too; unknown ids are ignored); without ids the trash
// is left out unless include_trashed.
db::DbResult<std::vector<records::JsonBookmark>> load_export_bookmarks(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids,
    bool include_trashed);
// The same bookmarks in the same order, each handed to visit as its row is read; the record
// is reused for the next row, so visit takes what it keeps.
db::DbResult<void> for_each_export_bookmark(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids,
    bool include_trashed, const std::function<void(records::JsonBookmark&)>& visit);

// Every collection, by name without regard to ASCII case, then by id.
db::DbResult<std::vector<records::JsonCollection>> query_export_collections(
    db::Connection& connection);

struct ExportText {
    std::string text;
    std::uint32_t count = 0;
};

}  // namespace nt::library_io
