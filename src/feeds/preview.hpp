#pragma once

// What an address is before the person follows or saves it: a web page with its metadata
// and the feeds it announces, or a feed; and a summary of a fetched feed (how often it
// posts, when it last did).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/time.hpp"
#include "feeds/parse.hpp"
#include "records/feed_replies.hpp"

namespace nt::feeds {

// The network part of a link preview (no cache, no followed check). Its errors are
// link_preview_error's three.
boost::asio::awaitable<std::expected<records::LinkPreview, CommandError>> build_link_preview(std::string requested);

// (dates - 1) / max(1, whole days between the oldest and newest); none under two dates.
std::optional<float> posts_per_day(std::span<const Instant> dates);

// Title, site, icon, posting rate and last post of a parsed feed.
records::FeedPreview summarise_feed_preview(const ParsedFeed& feed);

}  // namespace nt::feeds
