#pragma once

// The small aggregate reads of the library: the sidebar counts, the counts behind a quick
// search, domains and tags with their numbers, and where a bookmark's site is usually filed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/sqlite.hpp"

namespace nt::store {

// The counts one statement gives; live means not in the trash.
struct BookmarkCounts {
    std::int64_t total = 0;
    std::int64_t favorites = 0;
    std::int64_t inbox = 0;
    std::optional<std::string> inbox_newest;
    std::int64_t inbox_imported = 0;
    std::int64_t trash = 0;
    std::int64_t feed = 0;

    friend bool operator==(const BookmarkCounts&, const BookmarkCounts&) = default;
};

// The whole answer of the sidebar counts.
struct LibraryCounts {
    std::int64_t total = 0;
    std::int64_t favorites = 0;
    std::int64_t inbox = 0;
    std::optional<std::string> inbox_newest;
    std::int64_t inbox_imported = 0;
    std::int64_t trash = 0;
    std::int64_t duplicates = 0;
    std::int64_t links = 0;
    std::int64_t reading = 0;
    std::int64_t reading_unread = 0;
    std::int64_t offline = 0;
    std::int64_t feed = 0;

    friend bool operator==(const LibraryCounts&, const LibraryCounts&) = default;
};

struct ReadingCounts {
    std::int64_t reading = 0;
    std::int64_t unread = 0;
};

struct QuickSearchCounts {
    std::int64_t total = 0;
    std::int64_t inbox = 0;
    std::int64_t favorites = 0;
    // (collection id, matching bookmarks) for every collection with a match, by id.
    std::vector<std::pair<std::int64_t, std::int64_t>> collections;
};

struct DomainCount {
    std::string domain;
    std::int64_t count = 0;
    friend bool operator==(const DomainCount&, const DomainCount&) = default;
};

struct TagCount {
    std::int64_t id = 0;
    std::string name;
    std::int64_t count = 0;
    friend bool operator==(const TagCount&, const TagCount&) = default;
};

struct CollectionSuggestion {
    std::int64_t collection_id = 0;
    // Other live bookmarks of the domain in that collection.
    std::int64_t count = 0;
    // Other live bookmarks of the domain in any collection.
    std::int64_t filed = 0;
    friend bool operator==(const CollectionSuggestion&, const CollectionSuggestion&) = default;
};

db::DbResult<BookmarkCounts> query_bookmark_counts(db::Connection& connection);
// The live Reading list and its unread entries.
db::DbResult<ReadingCounts> query_reading_counts(db::Connection& connection);
// Offline copies whose bookmark is live.
db::DbResult<std::int64_t> count_offline_copies(db::Connection& connection);

// No search text (or one without words) counts the whole library view.
db::DbResult<QuickSearchCounts> query_quick_search_counts(db::Connection& connection,
                                                          const std::optional<std::string>& search);

// Most used first; equal counts in no fixed order.
db::DbResult<std::vector<DomainCount>> query_domain_counts(db::Connection& connection);
// Live links only; most used first, then by name in byte order.
db::DbResult<std::vector<TagCount>> query_tag_counts(db::Connection& connection);

// The collection holding most of the other live bookmarks of the bookmark's domain, when
// it holds at least two and more than half of those filed anywhere.
db::DbResult<std::optional<CollectionSuggestion>> suggest_collection_by_domain(
    db::Connection& connection, std::int64_t bookmark_id);

// True when at least one listed bookmark is live and every listed live one is a favourite.
db::DbResult<bool> all_bookmarks_favorite(db::Connection& connection,
                                          std::span<const std::int64_t> ids);

}  // namespace nt::store
