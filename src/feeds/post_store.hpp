#pragma once

// Posts and per-feed details in the feed cache: storing one fetch so that each post is
// stored once and a dropped post never comes back as new, the paged post list with its
// filters and word search, the per-feed counts and health of the feed list, read marks,
// the retention sweep, forgetting a feed and starting the cache at start-up. Every
// operation takes the feed cache connection; the caller holds the feed cache lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "feeds/feed_cache_state.hpp"
#include "feeds/parse.hpp"
#include "records/feed_records.hpp"

namespace nt::feeds {

inline constexpr std::size_t k_first_fetch_posts_kept = 20;
inline constexpr std::int64_t k_first_fetch_old_secs = 604800;
inline constexpr std::int64_t k_seen_key_lifetime_secs = 7776000;
inline constexpr std::int64_t k_post_max_age_secs = 2592000;
inline constexpr std::int64_t k_posts_kept_per_feed = 500;
inline constexpr std::uint32_t k_default_page_size = 50;
inline constexpr std::uint32_t k_max_page_size = 500;
inline constexpr std::int64_t k_failing_after_secs = 604800;

// Ids of the posts this fetch inserted, in insertion order.
db::DbResult<std::vector<std::int64_t>> store_feed_posts(db::Connection& connection, std::string_view feed_uid,
                                                         const ParsedFeed& feed, std::string_view fetched_at);

struct FeedItemRow {
    std::int64_t id = 0;
    std::string feed_uid;
    std::optional<std::string> url;
    std::string title;
    std::optional<std::string> author;
    std::string excerpt;
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> published_at;
    std::string fetched_at;
    bool read = false;
    bool full = false;
    std::optional<std::string> bookmark_uid;
    std::string sort_key;
};

struct FeedItemRowPage {
    std::vector<FeedItemRow> items;
    std::optional<std::string> next;
};

db::DbResult<FeedItemRowPage> query_feed_items(db::Connection& connection, const records::FeedItemQuery& query);

// The cursor "sort key|id" split into its two parts; none when it cannot be read.
std::optional<std::pair<std::string, std::int64_t>> read_feed_cursor(std::string_view cursor);

struct FeedStateFacts {
    std::optional<std::string> last_error;
    std::optional<std::string> moved_to;
    std::int64_t failures = 0;
    std::optional<std::string> failing_since;
    std::optional<std::string> fetched_at;
};
records::FeedHealth compute_feed_health(const FeedStateFacts& facts, std::string_view now);

// Fills each followed feed's details, counts and health from the cache.
db::DbResult<void> load_feed_summaries(db::Connection& connection, std::span<records::FollowedFeed> feeds,
                                       std::string_view now);

struct FeedSweepReport {
    std::int64_t aged = 0;
    std::int64_t trimmed = 0;
    std::int64_t unfollowed = 0;
    bool vacuumed = false;
    friend bool operator==(const FeedSweepReport&, const FeedSweepReport&) = default;
};
db::DbResult<FeedSweepReport> sweep_feed_posts(db::Connection& connection, std::span<const std::string> followed,
                                               std::string_view now);

// "SELECT uid FROM feeds" on the library connection.
db::DbResult<std::vector<std::string>> list_followed_feed_uids(db::Connection& library);

// The start-up of the cache, from the library thread right after the library opened: make
// or repair feeds.db in the library's folder, sweep it against the followed feeds (read
// through `followed`, which takes the library lock itself; its failure text is written
// out and start-up goes on), and answer the state to register. None when neither the file
// nor memory gave a cache. `now` is the sweep's time (the feed clock's).
using FollowedFeedsReader = std::function<std::expected<std::vector<std::string>, std::string>()>;
std::shared_ptr<FeedCache> start_feed_cache(const std::filesystem::path& library_folder,
                                            const FollowedFeedsReader& followed, std::string_view now);

// Forgets a feed that is no longer followed: its rows go under the feed cache lock. No
// cache, a poisoned lock or a database error leave the rows for the next sweep; an error is
// written out, never answered.
void forget_feed_posts(FeedCache* cache, std::string_view feed_uid);

// Deletes the feed's posts, seen keys and state in one transaction.
db::DbResult<void> delete_feed_rows(db::Connection& connection, std::string_view feed_uid);

struct PostForSaving {
    std::int64_t id = 0;
    std::string feed_uid;
    std::optional<std::string> url;
    std::string title;
    std::string excerpt;
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> bookmark_uid;
};

struct FeedArticleRow {
    std::int64_t id = 0;
    std::optional<std::string> url;
    std::string title;
    std::optional<std::string> author;
    std::optional<std::string> published_at;
    std::optional<std::string> content_html;
    std::optional<std::string> excerpt;
    bool full = false;
    std::optional<std::string> language;
};

db::DbResult<std::optional<std::string>> read_feed_title(db::Connection& connection, std::string_view feed_uid);
db::DbResult<std::vector<PostForSaving>> read_posts_for_saving(db::Connection& connection,
                                                              std::span<const std::int64_t> ids);
db::DbResult<std::int64_t> link_post_to_bookmark(db::Connection& connection, std::int64_t post_id,
                                                 std::string_view bookmark_uid, std::string_view at);
db::DbResult<void> remember_feed_title(db::Connection& connection,
                                       std::span<const std::pair<std::string, std::string>> titles);
db::DbResult<bool> any_feed_without_state(db::Connection& connection, std::span<const std::string> feed_uids);
db::DbResult<std::optional<std::string>> read_feed_moved_to(db::Connection& connection, std::string_view feed_uid);
db::DbResult<std::int64_t> clear_feed_moved_to(db::Connection& connection, std::string_view feed_uid);
db::DbResult<std::int64_t> set_feed_items_read_state(db::Connection& connection, std::span<const std::int64_t> ids,
                                                     bool read, std::string_view now);
db::DbResult<std::int64_t> mark_feed_posts_read(db::Connection& connection, std::optional<std::string_view> feed_uid,
                                                std::optional<std::string_view> up_to, std::string_view now);
db::DbResult<FeedArticleRow> read_feed_article(db::Connection& connection, std::int64_t post_id);

}  // namespace nt::feeds
