#pragma once

// The followed feeds, kept in the library's table `feeds` so that they travel with the
// library: checking an address before it is followed, adding, renaming, moving and
// unfollowing a feed, and listing the feeds with their state from the feed cache. The
// writing operations run on the library connection with the library lock held by the
// caller; the listing with state takes the two locks one after the other, never both.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/lock.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "core/url/url.hpp"
#include "feeds/feed_cache_state.hpp"
#include "feeds/feed_clock.hpp"
#include "records/feed_records.hpp"

namespace nt::feeds {

using FeedRow = records::FollowedFeed;
using records::FeedDestination;

// Trimmed, parsed, http or https, and on a public host.
std::expected<url::Url, CommandError> validate_feed_url(std::string_view text);

// Adds the feed, or answers the one that already holds the address (the given title and
// destination are then ignored).
db::DbResult<FeedRow> insert_feed_row(db::Connection& library, std::string_view url,
                                      std::optional<std::string_view> title, FeedDestination destination);
db::DbResult<FeedRow> load_feed_by_uid(db::Connection& library, std::string_view uid);
// Ordered by own title, else address (byte-wise), then id.
db::DbResult<std::vector<FeedRow>> list_library_feeds(db::Connection& library);
// A missing title keeps the stored one; a blank one removes it. A missing destination keeps
// the stored one. A call that changes nothing writes nothing.
db::DbResult<FeedRow> update_feed_title_and_destination(db::Connection& library, std::string_view uid,
                                                        std::optional<std::string_view> title,
                                                        std::optional<FeedDestination> destination);
std::expected<FeedRow, CommandError> move_feed_to_new_url(db::Connection& library, std::string_view uid,
                                                          std::string_view new_url);
// Deletes the row and leaves a tombstone, in one transaction.
db::DbResult<void> unsubscribe_feed_in_library(db::Connection& library, std::string_view uid);
std::uint32_t read_feeds_refresh_minutes(db::Connection& library);

// The feeds with their state: the library's rows, then the cache's details and counts.
// Without a cache (it did not start) the rows come back without state.
// Health (failing for a week and the like) is judged at the feed clock's now.
std::expected<std::vector<FeedRow>, CommandError> list_feeds_with_state(PoisonableMutex<db::Connection>& library,
                                                                        FeedCache* cache, const FeedClock& clock);

// Adds the normalised form of every text that parses as a URL.
void collect_normalized_list_urls(std::span<const std::string> texts, std::set<std::string>& into);

// The command error of a failed link preview: 0 address refused, 1 timed out, else other.
CommandError link_preview_error(int failure_kind);

}  // namespace nt::feeds
