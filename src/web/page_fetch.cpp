/*
 * Fetches web pages behind an address check and fills a bookmark's metadata from them. Each page
 * request goes through one helper, which refuses a URL before anything is sent and reads a body
 * only for a 2xx answer of a wanted type. The metadata fetch looks the page's host up once and
 * uses the result for the check, the first request and the final test of the picture addresses.
 * Its network and parse work runs under one of four permits shared by the process. Problems there
 * do not surface as errors: they choose an outcome, and the metadata derived from the link alone
 * remains.
 */
#include "web/page_fetch.hpp"

#include <memory>

#include "core/text.hpp"
#include "web/charset.hpp"
#include "web/parse_pool.hpp"
#include "web/permits.hpp"

namespace nt::web {

namespace asio = boost::asio;

namespace {

// A function-local static gives one semaphore for the whole process, built on first use. A fifth
// metadata fetch waits in its coroutine without holding a thread.
Permits& page_fetch_permits() {
    static Permits permits(4);
    return permits;
}


// Falls through to network for the general failure, so that a refresh counts a broken transfer as
// an unreachable site and not as a bad page.
PageFetchOutcome outcome_of(FetchFailure f) {
    switch (f) {
        case FetchFailure::refused:
            return PageFetchOutcome::refused;
        case FetchFailure::timeout:
            return PageFetchOutcome::timeout;
        case FetchFailure::failed:
            break;
    }
    return PageFetchOutcome::network;
}

// Status and type are judged before the body is read, so an answer that is not wanted comes back
// as a success with an empty body. Callers therefore have to test status and is_html before they
// use body. With head_only_reader false only HTML is read, in full; with it true, HTML stops at
// the end of its head and a feed is read whole with is_html left false.
asio::awaitable<std::expected<PageResponse, FetchFailure>> get_page(const HttpClient& client,
                                                                    const url::Url& address,
                                                                    const FetchSettings& settings,
                                                                    bool absent_is_html,
                                                                    bool head_only_reader,
                                                                    const std::vector<IpAddress>* looked_up = nullptr) {
    // Repeated here although some callers have checked already: the target of a meta refresh in
    // fetch_page_metadata reaches this point without any earlier check.
    if (!is_fetchable_url(address, settings.address_check))
        co_return std::unexpected(FetchFailure::refused);
    const std::vector<std::string> no_headers;
    auto sent = co_await send_request(client, address, no_headers, looked_up);
    if (!sent)
        co_return std::unexpected(classify_fetch_error(sent.error()));
    // The URL is taken from the answer and not from the address asked for; later steps pass it to
    // the parser and compare refresh targets with it.
    PageResponse page{sent->url, {}, sent->header("Content-Type"), sent->status, false, false};
    page.is_html = is_html_content_type(page.content_type, absent_is_html);
    if (page.status < 200 || page.status > 299)
        co_return page;
    bool head_only = false;
    if (!page.is_html) {
        if (!head_only_reader || !is_feed_media_type(page.content_type))
            co_return page;
    } else {
        head_only = head_only_reader;
    }
    auto body = co_await read_response_body_capped(*sent, settings.max_bytes, head_only);
    if (!body)
        co_return std::unexpected(body.error());
    page.body = std::move(body->bytes);
    page.truncated = body->truncated;
    co_return page;
}

}  // namespace

// A prefix test, so parameters do not matter: " Text/HTML; charset=utf-8" is trimmed and lowered,
// then matches. A header that is present but empty is not absent: it gives false whatever
// `absent_is_html` says.
bool is_html_content_type(std::optional<std::string_view> content_type, bool absent_is_html) {
    if (!content_type)
        return absent_is_html;
    std::string_view v = *content_type;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    const std::string lower = ascii_lowercase(v);
    return lower.starts_with("text/html") || lower.starts_with("application/xhtml+xml");
}

// An empty vector in the result means that the host is an address literal and nothing was looked
// up; a name with no acceptable address is an error instead. One acceptable address among several
// is enough to pass here, unlike in check_url_host_is_public.
asio::awaitable<std::expected<std::vector<IpAddress>, FetchFailure>> check_url_host(
    const url::Url& address, const FetchSettings& settings, KnownHost* every) {
    if (!is_fetchable_url(address, settings.address_check))
        co_return std::unexpected(FetchFailure::refused);
    if (address.host_kind() != url::HostKind::domain)
        co_return std::vector<IpAddress>{};
    // Arguments are named locals: g++ 12 can destroy temporaries of a co_await expression
    // twice. Every address is asked for and the test applied here, so that one lookup
    // serves whoever needs them all.
    std::string host(address.host());
    const AddressCheck any = [](const IpAddress&) { return true; };
    auto found = co_await resolve_public_addresses(host, any, settings.connect_timeout);
    // Timeouts and temporary lookup errors are folded into failed. A caller that must tell them
    // apart has to look at the LookupError itself, as fetch_page_metadata does.
    if (!found)
        co_return std::unexpected(found.error().kind == LookupError::Kind::not_public
                                      ? FetchFailure::refused
                                      : FetchFailure::failed);
    std::vector<IpAddress> public_addresses;
    for (const auto& ip : *found)
        if (settings.address_check(ip))
            public_addresses.push_back(ip);
    // Comes after the filter loop, because it moves the addresses out, and before the refusal
    // below, so `every` is filled even when the host is refused. A failed lookup leaves it
    // untouched.
    if (every != nullptr)
        *every = KnownHost{std::move(host), std::move(*found)};
    if (public_addresses.empty())
        co_return std::unexpected(FetchFailure::refused);
    co_return public_addresses;
}

// Not a coroutine itself, it only hands on the awaitable of get_page. What is passed by reference
// or pointer must therefore stay alive until that awaitable has finished.
asio::awaitable<std::expected<PageResponse, FetchFailure>> fetch_page(const HttpClient& client,
                                                                      const url::Url& address,
                                                                      const FetchSettings& settings,
                                                                      bool absent_is_html,
                                                                      const std::vector<IpAddress>* looked_up) {
    return get_page(client, address, settings, absent_is_html, false, looked_up);
}

asio::awaitable<std::expected<PageResponse, FetchFailure>> read_html_page(
    const HttpClient& client, const url::Url& address, const FetchSettings& settings,
    const std::vector<IpAddress>* looked_up) {
    return get_page(client, address, settings, true, true, looked_up);
}

// Works on each field alone and only ever clears it. The test is the fixed is_public_address, not
// the check from the fetch settings, so looser settings for the page do not loosen it for the
// pictures.
asio::awaitable<void> check_url_host_is_public(PageMetadata& metadata, const KnownHost* known) {
    for (std::optional<std::string>* field : {&metadata.image_url, &metadata.favicon_url}) {
        if (!*field)
            continue;
        const auto parsed = url::parse_url(**field);
        if (!parsed || !is_fetchable_url(*parsed, &is_public_address)) {
            field->reset();
            continue;
        }
        // An address literal has no name to look up, so the URL check above is the only one it
        // gets.
        if (parsed->host_kind() != url::HostKind::domain)
            continue;
        // Every address must pass: a picture is fetched later, by whichever address the
        // lookup then gives.
        std::expected<std::vector<IpAddress>, LookupError> all;
        // The host strings must be equal for the earlier lookup to serve. A picture on another
        // subdomain of the same site is looked up anew.
        if (known != nullptr && parsed->host() == known->host) {
            all = known->addresses;
        } else {
            std::string host(parsed->host());
            const AddressCheck any = [](const IpAddress&) { return true; };
            all = co_await resolve_public_addresses(std::move(host), any,
                                                    METADATA_FETCH.connect_timeout);
        }
        // The loop below would let an empty list pass, since it finds no address to object to;
        // hence the extra test. A failed lookup clears the field as well.
        bool keep = all.has_value() && !all->empty();
        if (keep)
            for (const auto& ip : *all)
                keep = keep && is_public_address(ip);
        if (!keep)
            field->reset();
    }
}

namespace {

// The first page as the parse threads read it: its text, the tree built once for the
// refresh and for the fields, and the refresh target to follow.
struct FirstPage {
    // Declared before the tree, so on destruction the tree goes first and the text it was built
    // from after it.
    std::string text;
    std::unique_ptr<ParsedHtml> html;
    std::optional<std::string> refresh;
};

}  // namespace

// Takes the link by value, so the coroutine frame owns it across every suspension; the settings
// are a reference and must outlive the call. At most one meta refresh is followed, and if that
// leads nowhere the first page's own fields are used.
asio::awaitable<FetchedMetadata> fetch_page_metadata(std::string link, const FetchSettings& settings) {
    FetchedMetadata result{metadata_with_favicon_service(link), PageFetchOutcome::not_fetched};
    const auto address = url::parse_url(link);
    bool fetch = address.has_value();
    // One lookup of the page's host serves the guard, the request and the picture check.
    std::optional<KnownHost> known;
    std::vector<IpAddress> public_addresses;
    if (fetch) {
        if (!is_fetchable_url(*address, settings.address_check)) {
            fetch = false;
            // Names of this machine or its network must not reach an outside service either.
            result.metadata.favicon_url.reset();
        } else if (address->host_kind() == url::HostKind::domain) {
            // Does the lookup itself because check_url_host would hide the error kind, which
            // decides below between network and not_fetched.
            std::string host(address->host());
            const AddressCheck any = [](const IpAddress&) { return true; };
            auto found = co_await resolve_public_addresses(host, any, settings.connect_timeout);
            if (found) {
                for (const auto& ip : *found)
                    if (settings.address_check(ip))
                        public_addresses.push_back(ip);
                known.emplace(KnownHost{std::move(host), std::move(*found)});
            }
            // Moving the addresses out above leaves `found` still holding a value, so this test
            // stays valid. A host with no acceptable address loses its favicon and stays
            // not_fetched; a name that does not exist also stays not_fetched but keeps the
            // favicon.
            if (!found || public_addresses.empty()) {
                fetch = false;
                if (found || found.error().kind == LookupError::Kind::not_public)
                    result.metadata.favicon_url.reset();
                // A lookup that could not be made now (no name server answered) says nothing
                // about the site: it is the network's trouble, as a failed connection is, so
                // that a refresh on a computer without name service ends offline instead of
                // counting every page as read with nothing new.
                else if (found.error().temporary ||
                         found.error().kind == LookupError::Kind::timed_out)
                    result.outcome = PageFetchOutcome::network;
            }
        }
    }
    if (fetch) {
        // Taken after the lookup, so a slow name server occupies no slot. The hold ends with this
        // block, before the picture check and its possible lookups.
        co_await page_fetch_permits().acquire();
        PermitHold hold{&page_fetch_permits()};
        auto client = build_page_http_client(settings);
        if (!client) {
            result.outcome = PageFetchOutcome::network;
        } else {
            auto first = co_await fetch_page(*client, *address, settings, true, &public_addresses);
            if (!first) {
                result.outcome = outcome_of(first.error());
            } else if (first->status < 200 || first->status > 299 || !first->is_html) {
                result.outcome = PageFetchOutcome::not_page;
            } else {
                // Decoding and parsing run on the parse threads, inside the permit.
                const PageResponse& page = *first;
                PageMetadata& metadata = result.metadata;
                // The job writes metadata through a reference from another thread. That works
                // because this coroutine is suspended until the job ends and its frame keeps the
                // page alive.
                auto read = co_await run_parse(page.body.size(), [&page, &metadata] {
                    auto out = std::make_unique<FirstPage>();
                    out->text = decode_page_text(page.body, page.content_type).text;
                    out->html = std::make_unique<ParsedHtml>(out->text);
                    out->refresh = find_meta_refresh_target(*out->html, page.url);
                    // A page that refreshes to its own address is merely reloading itself.
                    // Dropping the target avoids fetching the same page twice.
                    if (out->refresh && *out->refresh == page.url.href())
                        out->refresh.reset();
                    // Without a refresh the fields are read at once and the tree is freed on the
                    // parse thread. With one, the tree is kept as the fallback.
                    if (!out->refresh) {
                        parse_page_metadata(*out->html, page.url, metadata);
                        out->html.reset();
                    }
                    return out;
                });
                std::optional<url::Url> next;
                if (read && (*read)->refresh)
                    next = url::parse_url(*(*read)->refresh);
                bool parsed = read && !(*read)->refresh;
                if (next) {
                    // The looked-up addresses are not passed on, since the target may be on
                    // another host.
                    auto second = co_await fetch_page(*client, *next, settings, true);
                    if (second && second->status >= 200 && second->status <= 299 &&
                        second->is_html) {
                        const PageResponse& page2 = *second;
                        auto done = co_await run_parse(page2.body.size(), [&page2, &metadata] {
                            const DecodedPage text2 = decode_page_text(page2.body, page2.content_type);
                            parse_page_metadata(text2.text, page2.url, metadata);
                        });
                        parsed = done.has_value();
                    }
                }
                bool whole = read.has_value();
                // The tree still exists only if a refresh was found. This is reached when the
                // target is no valid URL, cannot be fetched, is no page or fails to parse; `whole`
                // then depends on this second reading of the first page.
                if (!parsed && read && (*read)->html) {
                    const FirstPage& kept = **read;
                    auto done = co_await run_parse(kept.text.size(), [&kept, &page, &metadata] {
                        parse_page_metadata(*kept.html, page.url, metadata);
                    });
                    whole = done.has_value();
                }
                // A parse that failed on its thread (out of memory on a huge page) leaves
                // the page unread, and nothing it half filled in is kept.
                if (whole) {
                    result.outcome = PageFetchOutcome::read;
                } else {
                    result.metadata = metadata_with_favicon_service(link);
                    result.outcome = PageFetchOutcome::not_page;
                }
            }
        }
    }
    // Runs on every path, also when nothing was fetched, because the metadata made from the link
    // may already carry a favicon address.
    co_await check_url_host_is_public(result.metadata, known ? &*known : nullptr);
    co_return result;
}

}  // namespace nt::web
