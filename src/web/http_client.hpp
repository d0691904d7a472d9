#pragma once

// Fetch settings, the guarded HTTP clients built from them, the classification of their
// failures, capped body reading and the conditional fetch used for feeds.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/curl_exchange.hpp"
#include "core/url/url.hpp"
#include "web/net_guard.hpp"

namespace nt::web {

struct FetchSettings {
    std::uint64_t max_bytes;
    std::uint64_t max_redirects;
    AddressCheck address_check;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds timeout;
};

inline constexpr FetchSettings METADATA_FETCH{2'097'152, 5, &is_public_address,
                                              std::chrono::seconds(4), std::chrono::seconds(8)};
inline constexpr FetchSettings PREVIEW_FETCH{524'288, 5, &is_public_address,
                                             std::chrono::seconds(4), std::chrono::seconds(8)};
inline constexpr FetchSettings ARTICLE_FETCH{5'242'880, 5, &is_public_address,
                                             std::chrono::seconds(6), std::chrono::seconds(20)};
inline constexpr FetchSettings PICTURE_FETCH{5'242'880, 5, &is_public_address,
                                             std::chrono::seconds(6), std::chrono::seconds(15)};
inline constexpr FetchSettings FEED_FETCH{4'194'304, 5, &is_public_address,
                                          std::chrono::seconds(6), std::chrono::seconds(20)};
inline constexpr FetchSettings LIST_FETCH{2'097'152, 5, &is_public_address,
                                          std::chrono::seconds(6), std::chrono::seconds(15)};

enum class FetchFailure : std::uint8_t { refused, timeout, failed };
std::string_view fetch_failure_name(FetchFailure failure);

inline constexpr std::string_view k_page_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36 NoralTac/0.1";
inline constexpr std::string_view k_feed_accept =
    "application/rss+xml, application/atom+xml, application/feed+json;q=0.9, "
    "application/xml;q=0.8, */*;q=0.5";
std::string feed_user_agent();

// An error of a client request, with what the guard said among its causes.
struct ClientError {
    bool timed_out = false;
    std::optional<NotPublic> not_public;
    bool local_redirect = false;
    // A connection the guard stopped at the socket (an address the pinned lookup did not
    // give, such as a rebinding answer).
    bool refused_connect = false;
    std::string message;
    // The time ran out before a connection was made (with timed_out): the host did not
    // take the connection, as with one that refuses it.
    bool connect_timed_out = false;
};

FetchFailure classify_fetch_error(const ClientError& error);

// A guarded client: its resolver, limits and headers. Immutable; share it freely.
struct HttpClient {
    FetchSettings settings;
    std::shared_ptr<const GuardedResolver> resolver;
    std::string user_agent;
    std::optional<std::string> accept;
    bool gzip = false;
    // The page client follows redirects itself, checking every hop; the feed client
    // returns them.
    bool follow_redirects = false;
};

// The guarded builder's common part (time limits, resolver, no proxy, no Referer).
HttpClient new_guarded_client_builder(const FetchSettings& settings);
std::expected<HttpClient, std::string> build_page_http_client(const FetchSettings& settings);
std::expected<HttpClient, std::string> build_feed_http_client(const FetchSettings& settings);

// The page client's redirect policy for one hop: `earlier` holds every address already
// requested in this chain.
enum class HopVerdict : std::uint8_t { follow, too_many_redirects, local_redirect };
HopVerdict check_redirect_hop(std::uint64_t limit, AddressCheck check, const url::Url& target,
                              std::size_t earlier);

// An answer whose body has not been read yet.
struct Response {
    explicit Response(url::Url address) : url(std::move(address)) {}
    url::Url url;
    std::uint16_t status = 0;
    std::vector<std::string> header_lines;
    std::shared_ptr<http::CurlExchange> exchange;
    // The header's value when it is present and only visible ASCII and tabs, trimmed.
    std::optional<std::string> header(std::string_view name) const;
};

// One GET with the client; the page client follows redirects under the per-hop check.
// `looked_up`: the addresses the caller's own lookup with the client's address test gave
// for the address's host, so that the first request connects there without a second
// lookup (redirect hops look their hosts up as always).
boost::asio::awaitable<std::expected<Response, ClientError>> send_request(
    const HttpClient& client, const url::Url& address,
    const std::vector<std::string>& extra_headers = {},
    const std::vector<IpAddress>* looked_up = nullptr);

struct CappedBody {
    std::string bytes;
    bool truncated = false;
    // The answer broke off after some bytes (truncated is then set too); timed_out when
    // the request's time limit broke it.
    bool cut_short = false;
    bool timed_out = false;
};

// Reads the body chunk by chunk up to max_bytes; head-only mode stops once the page's
// head is complete. A read error after some bytes keeps them, marked truncated.
boost::asio::awaitable<std::expected<CappedBody, FetchFailure>> read_response_body_capped(
    Response& response, std::uint64_t max_bytes, bool head_only);

// "</head>" or "<body", in any ASCII case.
bool head_is_complete(std::string_view bytes);
bool is_feed_media_type(std::optional<std::string_view> content_type);

struct ConditionalHeaders {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
};

struct FetchedDocument {
    std::uint16_t status = 0;
    std::string url;
    std::optional<std::string> moved_to;
    std::optional<std::string> content_type;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> cache_control;
    std::optional<std::string> retry_after;
    std::string body;
    bool truncated = false;
    bool cut_short = false;
    bool timed_out = false;
};

// Follows redirects itself (the client must not), sending the validators on every hop.
// With a deadline, no request outlives it: each hop gets only the time that is left.
boost::asio::awaitable<std::expected<FetchedDocument, FetchFailure>> conditional_fetch(
    const HttpClient& client, const url::Url& address, const FetchSettings& settings,
    const ConditionalHeaders& validators,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace nt::web
