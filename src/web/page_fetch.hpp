#pragma once

// The page metadata fetch of saved links and the guarded page fetches it shares with the
// reader page, the link preview and feed discovery.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "web/http_client.hpp"
#include "web/metadata.hpp"

namespace nt::web {

enum class PageFetchOutcome : std::uint8_t { refused, timeout, network, read, not_fetched, not_page };

struct PageResponse {
    url::Url url;
    std::string body;
    std::optional<std::string> content_type;
    std::uint16_t status = 0;
    bool is_html = false;
    bool truncated = false;
};

// Content-Type "text/html..." or "application/xhtml+xml..." (leading white space and
// letter case ignored); `absent_is_html` says what an answer without one is.
bool is_html_content_type(std::optional<std::string_view> content_type, bool absent_is_html);

// A lookup already made: every address a host name gave.
struct KnownHost {
    std::string host;
    std::vector<IpAddress> addresses;
};

// The host check before a page fetch: Refused when the guard refuses the URL or its name
// has no public address, Failed when the lookup fails. Never Timeout. Gives the public
// addresses of a host name (none for an address literal), for the request to connect to;
// `every`, when given, receives all the addresses the lookup gave, so that the picture
// check of the page's own host needs no lookup of its own.
boost::asio::awaitable<std::expected<std::vector<IpAddress>, FetchFailure>> check_url_host(
    const url::Url& address, const FetchSettings& settings, KnownHost* every = nullptr);

// GET of an HTML page, its body read in full up to the limit (none for other answers).
// `absent_is_html` says whether an answer without Content-Type counts as a page;
// `looked_up` are the host's checked addresses when the caller has them (send_request).
boost::asio::awaitable<std::expected<PageResponse, FetchFailure>> fetch_page(
    const HttpClient& client, const url::Url& address, const FetchSettings& settings,
    bool absent_is_html = true, const std::vector<IpAddress>* looked_up = nullptr);

// GET of an HTML page read up to the end of its head, or of a feed document read in full.
boost::asio::awaitable<std::expected<PageResponse, FetchFailure>> read_html_page(
    const HttpClient& client, const url::Url& address, const FetchSettings& settings,
    const std::vector<IpAddress>* looked_up = nullptr);

// Clears image_url and favicon_url unless every address of their hosts is public. A host
// that `known` holds is not looked up again.
boost::asio::awaitable<void> check_url_host_is_public(PageMetadata& metadata,
                                                      const KnownHost* known = nullptr);

struct FetchedMetadata {
    PageMetadata metadata;
    PageFetchOutcome outcome = PageFetchOutcome::not_fetched;
};

// Never fails: every problem leaves what was known before it. A name that does not resolve
// is not_fetched; a lookup that could not be made now (no name server answered, or it took
// too long) is network. At most four run at once
// in the process.
boost::asio::awaitable<FetchedMetadata> fetch_page_metadata(std::string link,
                                                            const FetchSettings& settings = METADATA_FETCH);

}  // namespace nt::web
