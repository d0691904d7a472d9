#pragma once

// Finding the feeds a web page announces (its head links, else its site's home page),
// guessing from an address whether it names a feed, labelling a fetched feed's format, the
// process-wide cache of link previews (ten minutes), and whether an address is followed.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/sqlite.hpp"
#include "core/url/url.hpp"
#include "records/feed_replies.hpp"
#include "web/http_client.hpp"

namespace nt::feeds {

using DiscoveredFeed = records::FoundFeed;

inline constexpr std::chrono::seconds k_discovery_lifetime{600};
// The page limits of link previews and discovery: 512 KiB, 5 redirects, 4 s, 8 s.
inline constexpr const web::FetchSettings& link_preview_limits = web::PREVIEW_FETCH;

// "head link[rel][href][type]" elements with a feed type and an "alternate" relation,
// resolved against the page, public http(s) only, no address twice, in document order.
std::vector<DiscoveredFeed> find_feed_links_in_page(std::string_view html, const url::Url& page);

// The address with path "/" and no query or fragment; none when it already is that.
std::optional<url::Url> site_root_url(const url::Url& address);

bool url_path_looks_like_feed(const url::Url& address);

// "json", "atom" or "rss".
std::string_view feed_format_label(std::string_view body, std::optional<std::string_view> content_type);

// The feeds of the site's home page; empty on any failure or when there is no root.
boost::asio::awaitable<std::vector<DiscoveredFeed>> discover_feeds_at_site_root(const web::HttpClient& client,
                                                                                  const url::Url& address);

// The trimmed address parsed and without its fragment; none when it does not parse.
std::optional<std::string> discovery_cache_key(std::string_view text);

using DiscoveryClock = std::chrono::steady_clock;

std::optional<records::LinkPreview> get_cached_discovery(std::string_view address, DiscoveryClock::time_point now);
// Stored under the requested address and the preview's own url, without subscribed_uid;
// entries ten minutes old or older go first.
void put_cached_discovery(std::string_view requested, const records::LinkPreview& preview,
                          DiscoveryClock::time_point now);

// The uid of the first address that a followed feed has exactly; a failed query moves on.
std::optional<std::string> find_feed_uid_by_url(db::Connection& library, std::span<const std::string> addresses);

}  // namespace nt::feeds
