#pragma once

// Writing the links read from a browser bookmark file into the library in one transaction:
// new links become bookmarks from the source "import", their folders become collections
// (reusing the library's own where the names, the nesting or the earlier placement of the
// same links say so), links already saved are only counted.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/sqlite.hpp"
#include "library_io/bookmark_file.hpp"
#include "records/import_progress.hpp"
#include "records/import_report_records.hpp"

namespace nt::library_io {

struct ImportOutcome {
    records::HtmlImportReport report;
    // The new bookmarks in the order they were inserted.
    std::vector<std::int64_t> added_ids;
};

// Called after every 100th link and after the last one, while the transaction is open.
using ImportProgressSink = std::function<void(const records::ImportProgress&)>;

inline constexpr std::size_t k_import_skipped_sample = 200;

// The import's writes, inside a write transaction that the caller has begun and ends.
db::DbResult<ImportOutcome> write_imported_links(db::Connection& connection,
                                                 const ParsedBookmarkFile& file, bool to_inbox,
                                                 const ImportProgressSink& progress);

// write_imported_links in a transaction of its own. After an error nothing of the import
// remains in the library.
db::DbResult<ImportOutcome> import_html_bookmarks_into_library(db::Connection& connection,
                                                               const ParsedBookmarkFile& file,
                                                               bool to_inbox,
                                                               const ImportProgressSink& progress);

// Whether a (folded) collection name is one the import's naming gives a folder `folder`:
// the name itself, with " 2" to " 999", or with " (parent)" and maybe such a number.
bool import_name_matches_folder(std::string_view name, std::string_view folder);

}  // namespace nt::library_io
