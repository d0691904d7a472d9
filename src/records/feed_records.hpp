#pragma once

// JSON forms of the feed reader's own records: followed feeds with their health and
// destination, posts, pages of posts and a post opened for reading, and the readers of the
// two feed arguments the front end sends as JSON (a destination and a post query).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"

namespace nt::records {

// Where the new posts of a followed feed go.
enum class FeedDestination : std::uint8_t { feeds, inbox, notify };

std::string_view feed_destination_name(FeedDestination destination);
// The destination kept in the feeds table. Anything but the exact texts "inbox" and
// "notify" (another case, empty, unexpected) means feeds, so a damaged row never blocks
// the feed list.
FeedDestination feed_destination_from_stored(std::string_view text);

enum class FeedHealthState : std::uint8_t { ok, offline, failing, gone, moved };

// The state of a feed's fetching; only the members of the state at hand are written.
struct FeedHealth {
    FeedHealthState state = FeedHealthState::ok;
    std::string since;   // failing: from when
    std::string reason;  // failing: the last fetch error code
    std::string to;      // moved: the announced new address

    static FeedHealth failing(std::string since, std::string reason);
    static FeedHealth moved(std::string to);
    friend bool operator==(const FeedHealth&, const FeedHealth&) = default;
};

struct FollowedFeed {
    std::string uid;
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> feed_title;
    std::optional<std::string> site_url;
    std::optional<std::string> icon_url;
    FeedDestination destination = FeedDestination::feeds;
    std::uint32_t unread = 0;
    std::uint32_t total = 0;
    std::optional<std::string> fetched_at;
    std::optional<std::string> newest_at;
    FeedHealth health;
};

struct FeedItem {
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
    std::optional<std::int64_t> bookmark_id;
    bool full = false;
};

struct FeedItemPage {
    std::vector<FeedItem> items;
    // Opaque to the front end, which passes it back as `after`.
    std::optional<std::string> next;
};

struct FeedArticle {
    std::int64_t id = 0;
    std::optional<std::string> url;
    std::string title;
    std::optional<std::string> author;
    std::optional<std::string> published_at;
    std::string html;  // see feed_article_html
    bool full = false;
    std::optional<std::string> language;
};

// The body a post is read with: its stored HTML when that holds more than white space,
// otherwise its excerpt as one escaped paragraph. Quotes stay as they are: the text only
// ever lands in element content.
std::string feed_article_html(std::string_view content, std::string_view excerpt);

// The query of list_feed_items.
struct FeedItemQuery {
    std::optional<std::string> feed_uid;  // none: all followed feeds
    bool unread_only = false;
    std::optional<std::string> search;
    // Posts read while the list is open, listed although unread_only would hide them.
    std::optional<std::vector<std::int64_t>> keep;
    std::optional<std::string> after;
    std::uint32_t limit = 0;
    std::optional<std::string> since;
    friend bool operator==(const FeedItemQuery&, const FeedItemQuery&) = default;
};

// ---- Writers (compact layout) ----

void serialize_FeedHealth(json::JsonWriter& writer, const FeedHealth& health);
void serialize_FollowedFeed(json::JsonWriter& writer, const FollowedFeed& feed);
void serialize_FeedItem(json::JsonWriter& writer, const FeedItem& item);

// subscribe_feed, update_feed, accept_feed_move: the feed after the change.
std::string respond_followed_feed(const FollowedFeed& feed);
// list_feeds: the array in the order given.
std::string respond_feed_list(std::span<const FollowedFeed> feeds);
// The payload of "feeds-changed": {"feeds":[...]}.
std::string serialize_feeds_changed(std::span<const FollowedFeed> feeds);
std::string respond_feed_item_page(const FeedItemPage& page);
std::string respond_feed_article(const FeedArticle& article);

// ---- Readers ----

// "feeds", "inbox", "notify", or {"<name>": null}.
const json::ChoiceReader<FeedDestination>& feed_destination_reader();
// Object by key, or the array [feed_uid, unread_only, search, keep, after, limit, since].
const json::RecordReader<FeedItemQuery>& feed_item_query_reader();

// The `destination` argument: required by subscribe_feed, optional for update_feed (a
// missing key or null leaves the destination unchanged). Errors are the whole
// invalid-args text.
TextResult<FeedDestination> deserialize_FeedDestination_command_arg(std::string_view command,
                                                                    const json::CommandArgs& args);
TextResult<std::optional<FeedDestination>> deserialize_optional_FeedDestination_command_arg(
    std::string_view command, const json::CommandArgs& args);
// The `query` argument of list_feed_items.
TextResult<FeedItemQuery> deserialize_FeedItemQuery_command_arg(const json::CommandArgs& args);

}  // namespace nt::records
