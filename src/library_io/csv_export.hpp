#pragma once

// The library as a table for spreadsheet applications: a header row of column captions in
// the person's language, then one row per bookmark, with the list separator of the
// person's locale.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"
#include "library_io/export_readers.hpp"
#include "records/csv_columns.hpp"

namespace nt::library_io {

// The separator of a locale whose numbers use `decimal_point`: ";" where the decimal
// point is a comma (a comma could not then also part the fields), else ",".
char32_t csv_list_separator_for_decimal_point(std::string_view decimal_point);
// The separator for the person's locale, as the environment names it for LC_NUMERIC
// (LC_ALL, LC_NUMERIC, LANG). Never fails: a locale that cannot be loaded gives ",".
char32_t read_csv_list_separator();

// One field ready to be placed in a row: a leading apostrophe before a text that a
// spreadsheet would take for a formula, and quotes where the field needs them.
std::string csv_cell_text(std::string_view text, char32_t separator);

// The text (byte order mark, header row, rows, each ending in CR LF) and the number of
// bookmark rows. Without ids the trash is left out.
// Each collection's uid with its path text: the names from the top level down, joined by
// " › ". The climb stops at a parent that is not listed, at the starting collection met
// again, and after as many parents as there are collections, so a loop ends.
std::unordered_map<std::string, std::string> export_collection_paths(
    std::span<const records::JsonCollection> collections);

db::DbResult<ExportText> write_library_csv(db::Connection& connection,
                                           const std::optional<std::vector<std::int64_t>>& ids,
                                           const records::CsvColumns& columns,
                                           char32_t separator);

}  // namespace nt::library_io
