#pragma once

// The library in the Netscape bookmark file format that web browsers import: collections
// as nested folders, bookmarks as links with their times, tags and notes.

#include <cstdint>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"
#include "library_io/export_readers.hpp"
#include "records/export_records.hpp"

namespace nt::library_io {

// & < > and the double quotation mark as entities; everything else unchanged.
std::string escape_html_text(std::string_view text);

// Whole seconds since 1970 (negative before) of an RFC 3339 text, or 0 when it is none.
std::int64_t netscape_time_seconds(std::string_view text);

// One link line, and a DD line for notes that hold anything but white space.
std::string netscape_bookmark_entry(const records::JsonBookmark& bookmark,
                                    std::string_view indent);

// The whole file (line feeds only, no byte order mark) and the number of bookmarks read.
// Without ids the trash is left out; with ids only the folders that lead to a chosen
// bookmark are written.
db::DbResult<ExportText> write_library_netscape_html(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids);

}  // namespace nt::library_io
