#pragma once

// Bringing a read list into the library, in one transaction: new links become bookmarks
// with the list's and their sections' tags, in a new, an existing or no collection; saved
// links may get the list's tags; the chosen feeds are followed. Every entry is judged with
// the preview's own lookups.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/sqlite.hpp"
#include "lists/format.hpp"
#include "records/list_import_records.hpp"
#include "records/list_outcome_records.hpp"

namespace nt::lists {

struct ListImportResult {
    records::ListImportReport report;
    // The bookmarks made, in order of creation.
    std::vector<std::int64_t> new_ids;
    // Each followed feed that the list names, with that name.
    std::vector<std::pair<std::string, std::string>> feed_titles;
};

// Told (done, total) after every 100th link and after the last; runs inside the open
// transaction.
using ImportProgress = std::function<void(std::uint32_t done, std::uint32_t total)>;

// The caller holds the library lock. A database error leaves nothing of the import behind.
db::DbResult<ListImportResult> import_list_into_library(db::Connection& c, const ParsedList& list,
                                                        const records::ListImportOptions& options,
                                                        const ImportProgress& progress);

db::DbResult<std::int64_t> count_bookmark_tags(db::Connection& c, std::int64_t bookmark_id);

// A "new" collection whose name is blank: the import is refused before the text is read.
bool is_blank_new_collection(const records::ListImportOptions& options);

}  // namespace nt::lists
