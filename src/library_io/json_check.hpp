#pragma once

// Reading a library JSON copy back: the whole document is parsed, read and checked before
// anything in the library changes, and either refused with the first problem found or
// handed on tidied, so the restore writes it without further checks.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"
#include "records/export_records.hpp"
#include "records/restore_check_records.hpp"

namespace nt::library_io {

// The deepest nesting a copy may have; unknown members are parsed too, and a copy that
// nests deeper is no JSON this application reads.
inline constexpr std::size_t k_max_library_json_depth = 512;
inline constexpr std::size_t k_max_source_chars = 64;

// The stored time stamp text of the same instant, for an RFC 3339 date-time with an
// offset (after trimming); none otherwise.
std::optional<std::string> normalize_timestamp_text(std::string_view text);

// The tidied document, or the first problem of the copy. Touches no database.
std::expected<records::JsonLibrary, records::RestoreProblem> check_library_json(
    std::string_view text);

// The same check with the document read by the tree reader alone: the referee of the fast
// reading, which must come to the same answer for every text.
std::expected<records::JsonLibrary, records::RestoreProblem> check_library_json_by_tree(
    std::string_view text);

// The same check for its verdict alone: the preview of a copy that passes (its three lists'
// lengths and its export time; `current` is 0), or the same first problem. Each bookmark is
// dropped once it is checked, so a large copy is never held tidied beside its text.
std::expected<records::RestorePreview, records::RestoreProblem> check_library_json_preview(
    std::string_view text);

// The preview of a checked copy with the library's bookmark rows (the trash included).
db::DbResult<records::RestorePreview> count_all_bookmarks(db::Connection& connection,
                                                          records::RestorePreview preview);

}  // namespace nt::library_io
