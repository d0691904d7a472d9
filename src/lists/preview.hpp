#pragma once

// A shareable list held against the library before it is imported: which links are new,
// saved or in the trash, which feeds are followed, which collection already carries the
// list's title, and the entries grouped by section. The three lookups here are the ones the
// import repeats, so a preview and the import after it judge every entry alike.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "lists/format.hpp"
#include "records/list_outcome_records.hpp"

namespace nt::lists {

struct SavedBookmark {
    std::int64_t id = 0;
    bool in_trash = false;
};

// By the exact stored address: no normalising, no case folding.
db::DbResult<std::optional<SavedBookmark>> lookup_bookmark_by_url(db::Connection& c, std::string_view url);
db::DbResult<std::optional<std::string>> lookup_feed_uid_by_url(db::Connection& c, std::string_view url);
// The collection whose folded name equals the folded, trimmed name; the lowest id wins.
db::DbResult<std::optional<records::ExistingCollection>> find_collection_by_folded_name(db::Connection& c,
                                                                                        std::string_view name);

// The feeds whose preview status is "new", with copies of their details, in list order.
std::vector<records::NewFeed> collect_new_list_feeds(std::span<const ParsedFeed> feeds,
                                                     std::span<const records::PreviewItemStatus> statuses);

// Reads bookmarks, feeds and collections only; the caller holds the library lock.
db::DbResult<records::ListPreview> build_list_preview(db::Connection& c, const ParsedList& list,
                                                      std::string_view source);

// The preview answer of a text the reader refused.
records::ListPreviewOutcome preview_outcome_of(const ListReadError& error);

}  // namespace nt::lists
