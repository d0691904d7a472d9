/*
 * Fetches pages and feeds over HTTP with libcurl inside Asio coroutines, and refuses targets that
 * the address check in the settings rejects. A builder makes the client; send_request then
 * resolves the host, pins the result, starts the transfer and returns once the head has arrived.
 * The body stays in the response's exchange until read_response_body_capped pulls it piece by
 * piece. Redirects are followed here and not by libcurl: inside send_request for clients that set
 * follow_redirects, and in conditional_fetch, which also tracks permanent moves, for feeds. Errors
 * from the transfer are reduced to refused, timeout or failed by classify_fetch_error.
 */
#include "web/http_client.hpp"

#include <algorithm>

#include <curl/curl.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>

#include "core/text.hpp"

#ifndef NT_PRODUCT_WEB_PAGE
// A build may define this itself; it must be a string literal, because feed_user_agent joins it to
// its neighbours by literal concatenation.
#define NT_PRODUCT_WEB_PAGE "https://noraltac.app"
#endif

namespace nt::web {

namespace asio = boost::asio;

std::string_view fetch_failure_name(FetchFailure failure) {
    switch (failure) {
        case FetchFailure::refused:
            return "refused";
        case FetchFailure::timeout:
            return "timeout";
        case FetchFailure::failed:
            break;
    }
    return "failed";
}

std::string feed_user_agent() { return "NoralTac/2.29.0 (+" NT_PRODUCT_WEB_PAGE ")"; }

// The timeout test comes first, so an error that is both timed out and refused counts as a
// timeout.
FetchFailure classify_fetch_error(const ClientError& error) {
    if (error.timed_out)
        return FetchFailure::timeout;
    if (error.local_redirect || error.not_public || error.refused_connect)
        return FetchFailure::refused;
    return FetchFailure::failed;
}

// The resolver is built with the connect timeout of these settings and does not follow later
// changes to them; whoever shortens the timeout has to replace the resolver too, as
// conditional_fetch does.
HttpClient new_guarded_client_builder(const FetchSettings& settings) {
    HttpClient client{settings, nullptr, {}, std::nullopt, false, false};
    client.resolver =
        std::make_shared<const GuardedResolver>(settings.address_check, settings.connect_timeout);
    return client;
}

std::expected<HttpClient, std::string> build_page_http_client(const FetchSettings& settings) {
    HttpClient client = new_guarded_client_builder(settings);
    client.user_agent = std::string(k_page_user_agent);
    client.follow_redirects = true;
    return client;
}

// Leaves follow_redirects off, so 3xx answers reach conditional_fetch, which needs to see each
// status to tell a permanent move from a temporary one.
std::expected<HttpClient, std::string> build_feed_http_client(const FetchSettings& settings) {
    HttpClient client = new_guarded_client_builder(settings);
    client.accept = std::string(k_feed_accept);
    client.gzip = true;
    client.user_agent = feed_user_agent();
    return client;
}

// The count includes the redirect being judged, since send_request raises it before the call. With
// a limit of 2, the second redirect passes (2 > 2 is false) and the third gives
// too_many_redirects. The limit is tested before the address, so a hop that breaks both rules
// reports the limit.
HopVerdict check_redirect_hop(std::uint64_t limit, AddressCheck check, const url::Url& target,
                              std::size_t earlier) {
    if (earlier > limit)
        return HopVerdict::too_many_redirects;
    return is_fetchable_url(target, check) ? HopVerdict::follow : HopVerdict::local_redirect;
}

namespace {

bool visible_ascii(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 32 && b <= 126)))
            return false;
    }
    return true;
}

std::string_view trim_http_space(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// What a transfer's options point at, kept until libcurl lets the handle go.
struct TransferData {
    // Must be set before the transfer starts: open_checked_socket calls it without a null test.
    AddressCheck check = nullptr;
    // Set by the socket callback and read by error_of_code, because libcurl's own error code does
    // not tell a refused address from an ordinary connection failure. It is not cleared when a
    // later address of the same host is accepted.
    bool refused_connect = false;
    // libcurl does not copy the list given to CURLOPT_HTTPHEADER, so it has to outlive the
    // transfer; it is freed with this object.
    curl_slist* headers = nullptr;
    ~TransferData() { curl_slist_free_all(headers); }
};

// Every connection's real address is judged before the socket exists, whatever name
// resolution gave (a pinned answer, a cached one, a later one).
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& data = *static_cast<TransferData*>(user);
    const auto ip = url::ip_address_of(&address->addr);
    // An address that cannot be read as an IP is refused as well, without asking the check.
    if (!ip || !data.check(*ip)) {
        data.refused_connect = true;
        return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs this process starts.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

ClientError error_of_code(const http::CurlOutcome& outcome, const TransferData& data) {
    const int code = outcome.code;
    std::string message = outcome.message;
    ClientError error;
    error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    // A timeout before any connection stood is a connect timeout; one after it is only a slow
    // answer.
    error.connect_timed_out = error.timed_out && !outcome.connected;
    error.refused_connect = data.refused_connect;
    error.message = std::move(message);
    return error;
}

// Other 3xx statuses, such as 300 and 304, are handed back as plain answers by send_request.
bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::uint16_t default_port(const url::Url& u) { return u.scheme() == "https" ? 443 : 80; }

}  // namespace

// Names match without regard to case, and the last of several matching lines wins: "ETag: a"
// followed by "ETag: b" gives "b". One matching line with a byte outside tab and printable ASCII
// makes the whole lookup none, whatever the other lines hold. An empty value gives an empty
// string, not none.
std::optional<std::string> Response::header(std::string_view name) const {
    std::optional<std::string> found;
    for (const std::string& line : header_lines) {
        const auto colon = line.find(':');
        if (colon == std::string::npos ||
            !equals_ignoring_ascii_case(trim_http_space(std::string_view(line).substr(0, colon)), name))
            continue;
        const std::string_view value = std::string_view(line).substr(colon + 1);
        found = visible_ascii(value) ? std::optional<std::string>(trim_http_space(value))
                                     : std::nullopt;
        if (!found)
            return std::nullopt;
    }
    return found;
}

// Each turn of the loop sends one request, with the same extra headers on each hop. A success
// holds only the head; the body is still to be read through the response's exchange. The addresses
// in looked_up are used for the first request only, since a redirect may lead to another host.
asio::awaitable<std::expected<Response, ClientError>> send_request(
    const HttpClient& client, const url::Url& address, const std::vector<std::string>& extra_headers,
    const std::vector<IpAddress>* looked_up) {
    const auto executor = co_await asio::this_coro::executor;
    url::Url current = address;
    std::size_t requests = 0;
    for (;;) {
        // On the first turn a bad address is the caller's and counts as a refused connect; on
        // later turns it came from a redirect. classify_fetch_error turns both into refused.
        if (!is_fetchable_url(current, client.settings.address_check)) {
            ClientError error;
            error.local_redirect = requests > 0;
            error.refused_connect = requests == 0;
            error.message = std::string(LocalRedirect::message);
            co_return std::unexpected(std::move(error));
        }
        auto data = std::make_shared<TransferData>();
        data->check = client.settings.address_check;
        std::string pin;
        if (current.host_kind() == url::HostKind::domain) {
            const std::string host(current.host());
            std::expected<std::vector<IpAddress>, LookupError> addresses;
            if (requests == 0 && looked_up != nullptr && !looked_up->empty())
                addresses = *looked_up;
            else
                addresses = co_await client.resolver->resolve(host);
            if (!addresses) {
                ClientError error;
                if (addresses.error().kind == LookupError::Kind::not_public)
                    error.not_public = NotPublic{addresses.error().host};
                error.message = addresses.error().message;
                co_return std::unexpected(std::move(error));
            }
            pin = std::string(current.host()) + ":" +
                  std::to_string(current.port().value_or(default_port(current))) + ":";
            for (std::size_t i = 0; i < addresses->size(); ++i)
                pin += (i ? "," : "") + address_text((*addresses)[i], true);
        }
        CURL* easy = curl_easy_init();
        if (easy == nullptr)
            co_return std::unexpected(ClientError{false, {}, false, false, "no HTTP handle"});
        const std::string target = current.href(url::Fragment::exclude);
        curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // libcurl must not follow redirects itself, or a hop would skip the URL check and the
        // limit.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_AUTOREFERER, 0L);
        // An empty proxy overrides the proxy variables of the environment. Through a proxy,
        // open_checked_socket would judge the proxy's address instead of the target's.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(client.settings.connect_timeout.count()));
        // Covers one request, not the chain: each redirect starts with the full time again.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(client.settings.timeout.count()));
        curl_easy_setopt(easy, CURLOPT_USERAGENT, client.user_agent.c_str());
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, data.get());
        // Besides sending the header, this makes libcurl unpack the body before it hands it on.
        if (client.gzip)
            curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl_slist* resolve = nullptr;
        if (!pin.empty())
            resolve = curl_slist_append(nullptr, pin.c_str());
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
        data->headers = curl_slist_append(
            data->headers, ("Accept: " + client.accept.value_or("*/*")).c_str());
        for (const auto& h : extra_headers)
            data->headers = curl_slist_append(data->headers, h.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, data->headers);
        // CURLOPT_RESOLVE copies its entries into the cache when the transfer starts.
        struct Keep {
            Keep(std::shared_ptr<TransferData> d, curl_slist* r) : data(std::move(d)), resolve(r) {}
            // A copy would free the resolve list twice.
            Keep(const Keep&) = delete;
            Keep& operator=(const Keep&) = delete;
            ~Keep() { curl_slist_free_all(resolve); }
            std::shared_ptr<TransferData> data;
            curl_slist* resolve;
        };
        // The exchange holds this while the body is read, after this coroutine has returned; the
        // callback's raw pointer into data stays valid through it.
        auto keep = std::make_shared<Keep>(data, resolve);
        auto exchange = http::CurlExchange::start(executor, easy, keep);
        if (const auto failed = co_await exchange->wait_head())
            co_return std::unexpected(error_of_code(*failed, *data));
        const long status = exchange->status();
        // Built field by field: g++ 12 mishandles braced aggregates of coroutine locals.
        std::expected<Response, ClientError> answer(std::in_place, current);
        answer->status = static_cast<std::uint16_t>(status);
        answer->header_lines = exchange->header_lines();
        answer->exchange = exchange;
        if (client.follow_redirects && is_followed_redirect(status)) {
            const auto location = answer->header("Location");
            // A relative Location is resolved against the current URL. If it is missing or does
            // not parse, the 3xx answer itself is returned.
            const auto next = location ? url::parse_url(*location, &current) : std::nullopt;
            if (next) {
                ++requests;
                switch (check_redirect_hop(client.settings.max_redirects,
                                           client.settings.address_check, *next, requests)) {
                    case HopVerdict::too_many_redirects:
                        co_return std::unexpected(
                            ClientError{false, {}, false, false, "too many redirects"});
                    case HopVerdict::local_redirect:
                        co_return std::unexpected(ClientError{
                            false, {}, true, false, std::string(LocalRedirect::message)});
                    case HopVerdict::follow:
                        break;
                }
                current = *next;
                continue;
            }
        }
        co_return answer;
    }
}

// "<body" has no closing bracket so that a tag with attributes matches too.
bool head_is_complete(std::string_view bytes) {
    const std::string lower = ascii_lowercase(bytes);
    return lower.find("</head>") != std::string::npos || lower.find("<body") != std::string::npos;
}

// Parameters are cut off first: "application/rss+xml; charset=utf-8" is judged as
// "application/rss+xml" and passes by its "+xml" ending, while "text/html" does not.
bool is_feed_media_type(std::optional<std::string_view> content_type) {
    if (!content_type)
        return false;
    const std::string type =
        ascii_lowercase(trim_white_space(content_type->substr(0, content_type->find(';'))));
    if (type.size() < 4)
        return false;
    return type.ends_with("/xml") || type.ends_with("+xml") || type.ends_with("/json") ||
           type.ends_with("+json");
}

asio::awaitable<std::expected<CappedBody, FetchFailure>> read_response_body_capped(
    Response& response, std::uint64_t max_bytes, bool head_only) {
    CappedBody body;
    std::size_t scan_start = 0;
    for (;;) {
        // Strictly greater, so a body of exactly max_bytes is not marked truncated. With a cap of
        // 10 and two pieces of 6 bytes, the 12 bytes are cut to 10 and marked.
        if (body.bytes.size() > max_bytes) {
            body.bytes.resize(max_bytes);
            body.truncated = true;
            break;
        }
        // A marker may be split between two pieces, so the scan starts 7 bytes back, the length of
        // "</head>". If 100 bytes end in "</hea" and the next piece is "d>", the scan from 93
        // finds the marker at 95, without reading the whole body again.
        if (head_only)
            scan_start = body.bytes.size() > 7 ? body.bytes.size() - 7 : 0;
        // The exchange is released after a read, so a second read of the same response ends here
        // with an empty body.
        if (!response.exchange)
            break;
        auto piece = co_await response.exchange->next_piece();
        if (piece.end) {
            if (piece.error) {
                // Only a failure before the first byte is an error; later ones return what has
                // arrived, with flags telling why it ends early.
                if (body.bytes.empty()) {
                    ClientError error;
                    error.timed_out = piece.error->code == CURLE_OPERATION_TIMEDOUT;
                    error.message = piece.error->message;
                    co_return std::unexpected(classify_fetch_error(error));
                }
                // A body that broke off is not the whole body.
                body.truncated = true;
                body.cut_short = true;
                body.timed_out = piece.error->code == CURLE_OPERATION_TIMEDOUT;
            }
            break;
        }
        body.bytes += piece.bytes;
        if (head_only && head_is_complete(std::string_view(body.bytes).substr(scan_start))) {
            if (body.bytes.size() > max_bytes)
                body.bytes.resize(max_bytes);
            break;
        }
    }
    // The rest of the answer is dropped unread.
    response.exchange.reset();
    co_return body;
}

// Expects a client that does not follow redirects itself. The deadline bounds the whole chain,
// while the timeout in the settings bounds one request.
asio::awaitable<std::expected<FetchedDocument, FetchFailure>> conditional_fetch(
    const HttpClient& client, const url::Url& address, const FetchSettings& settings,
    const ConditionalHeaders& validators, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::vector<std::string> headers;
    if (validators.etag)
        headers.push_back("If-None-Match: " + *validators.etag);
    if (validators.last_modified)
        headers.push_back("If-Modified-Since: " + *validators.last_modified);
    url::Url current = address;
    // Stays true only while each redirect so far was 301 or 308. A 301 followed by a 302 clears
    // it, and moved_to stays unset.
    bool permanent = true;
    for (std::uint64_t request = 0;; ++request) {
        // With max_redirects at 5, requests 0 to 5 may be sent: the original and five redirects.
        if (request > settings.max_redirects)
            co_return std::unexpected(FetchFailure::failed);
        if (!is_fetchable_url(current, settings.address_check))
            co_return std::unexpected(FetchFailure::refused);
        // A fresh copy each turn, so the shortened times below neither reach the caller's client
        // nor pile up.
        HttpClient hop = client;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            // libcurl takes a timeout of 0 as no limit, so a deadline that has run out must end
            // the fetch here.
            if (left.count() <= 0)
                co_return std::unexpected(FetchFailure::timeout);
            hop.settings.timeout = std::min(hop.settings.timeout, left);
            if (left < hop.settings.connect_timeout) {
                hop.settings.connect_timeout = left;
                // The lookup has its own timeout, fixed when the resolver is built. With 3 seconds
                // left of a 10-second connect timeout, the old resolver could outlast the
                // deadline.
                hop.resolver = std::make_shared<const GuardedResolver>(settings.address_check, left);
            }
        }
        auto sent = co_await send_request(hop, current, headers);
        if (!sent)
            co_return std::unexpected(classify_fetch_error(sent.error()));
        Response& response = *sent;
        // 304 answers the validators sent above and goes on as a document without a body. Unlike
        // in send_request, any other 3xx needs a usable Location, or the fetch fails.
        if (response.status >= 300 && response.status <= 399 && response.status != 304) {
            const auto location = response.header("Location");
            const auto next =
                location ? url::parse_url(trim_http_space(*location), &current) : std::nullopt;
            if (!next)
                co_return std::unexpected(FetchFailure::failed);
            if (response.status != 301 && response.status != 308)
                permanent = false;
            current = *next;
            continue;
        }
        FetchedDocument doc;
        doc.status = response.status;
        doc.url = current.href();
        doc.content_type = response.header("Content-Type");
        doc.etag = response.header("ETag");
        doc.last_modified = response.header("Last-Modified");
        doc.cache_control = response.header("Cache-Control");
        doc.retry_after = response.header("Retry-After");
        // Without a redirect permanent is still true, so the comparison is what keeps moved_to
        // unset then.
        if (permanent && doc.url != address.href())
            doc.moved_to = doc.url;
        // For other statuses the caller gets status and headers only, and the body is left unread.
        if (response.status >= 200 && response.status <= 299) {
            auto body = co_await read_response_body_capped(response, settings.max_bytes, false);
            if (!body)
                co_return std::unexpected(body.error());
            doc.body = std::move(body->bytes);
            doc.truncated = body->truncated;
            doc.cut_short = body->cut_short;
            doc.timed_out = body->timed_out;
        }
        co_return doc;
    }
}

}  // namespace nt::web
