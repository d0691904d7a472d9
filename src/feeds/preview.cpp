/*
 * Builds a link preview by fetching an address and taking one of three paths: a feed, an HTML page
 * whose metadata and feed links are read, or, when the answer is no success or has an empty body,
 * a search at the site's root. Fetched text is decoded and parsed on the parse threads while the
 * coroutine waits, so its locals stay alive for those jobs. Failures are folded into three
 * numbered kinds before they leave. The feed summary and posting rate are plain calculations on an
 * already parsed feed.
 */
#include "feeds/preview.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/json_write.hpp"
#include "core/text.hpp"
#include "feeds/discover.hpp"
#include "feeds/feeds_table.hpp"
#include "web/charset.hpp"
#include "web/metadata.hpp"
#include "web/page_fetch.hpp"
#include "web/parse_pool.hpp"

namespace nt::feeds {

namespace {

constexpr int k_refused = 0;
constexpr int k_timed_out = 1;
constexpr int k_other = 2;

// Whatever is neither a refusal nor a time-out falls through to the last return.
int preview_failure_kind(web::FetchFailure failure) {
    switch (failure) {
        case web::FetchFailure::refused:
            return k_refused;
        case web::FetchFailure::timeout:
            return k_timed_out;
        case web::FetchFailure::failed:
            break;
    }
    return k_other;
}

// The metadata object alone, as its one writer writes it inside a record.
std::string metadata_json(const web::PageMetadata& metadata) {
    json::JsonWriter w;
    w.begin_object();
    web::serialize_page_metadata_field(w, metadata);
    w.end_object();
    // The wrapper is cut off by length: the prefix has 12 characters and the closing brace one, so
    // {"metadata":{}} with its 15 characters yields the two of {}.
    std::string text = w.take();
    static constexpr std::string_view prefix = "{\"metadata\":";
    return text.substr(prefix.size(), text.size() - prefix.size() - 1);
}

bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

}  // namespace

boost::asio::awaitable<std::expected<records::LinkPreview, CommandError>> build_link_preview(std::string requested) {
    using Result = std::expected<records::LinkPreview, CommandError>;
    // An address that does not parse is answered as refused before anything touches the network.
    auto address = url::parse_url(trim_white_space(requested));
    if (!address)
        co_return Result(std::unexpected(link_preview_error(k_refused)));
    const web::FetchSettings& limits = link_preview_limits;
    // One lookup of the host serves the guard, the request and the picture check.
    web::KnownHost known;
    auto checked = co_await web::check_url_host(*address, limits, &known);
    if (!checked)
        co_return Result(std::unexpected(link_preview_error(
            checked.error() == web::FetchFailure::refused ? k_refused : k_other)));
    auto client = web::build_page_http_client(limits);
    if (!client)
        co_return Result(std::unexpected(link_preview_error(k_other)));
    // The result of the host check goes along, so this request uses the lookup already made. The
    // refresh target further down is another address and is fetched without it.
    auto page = co_await web::read_html_page(*client, *address, limits, &*checked);
    if (!page)
        co_return Result(std::unexpected(link_preview_error(preview_failure_kind(page.error()))));

    records::LinkPreview preview;
    const std::string address_text = address->href();
    if (is_success(page->status) && !page->body.empty()) {
        web::PageMetadata metadata = web::metadata_with_favicon_service(address_text);
        // The body is tested as well as the declared type, so a feed served as HTML is still
        // treated as a feed. What is neither HTML nor a feed ends as an error.
        if (!page->is_html || looks_like_feed_document(page->body)) {
            if (!looks_like_feed_document(page->body))
                co_return Result(std::unexpected(link_preview_error(k_other)));
            // A feed is outside text too: read on the parse threads.
            const web::PageResponse& document = *page;
            auto read = co_await web::run_parse(document.body.size(), [&document] {
                return parse_feed(document.body, document.url);
            });
            // The outer result says whether the parse job ran, the inner one whether the feed
            // could be read. If either fails, the favicon metadata stands and the address is still
            // reported as a feed.
            if (read && *read) {
                if ((*read)->title)
                    metadata.title = (*read)->title;
                if ((*read)->description)
                    metadata.description = (*read)->description;
            }
            preview.url = page->url.href();
            std::optional<std::string_view> type;
            if (page->content_type)
                type = *page->content_type;
            preview.feeds.push_back({preview.url, metadata.title, std::string(feed_format_label(page->body, type))});
            preview.is_feed = true;
        } else {
            // Outside text is decoded and read on the parse threads.
            std::string text;
            std::optional<std::string> target;
            const web::PageResponse* read = &*page;
            // The pointer is captured by reference, so the same job decodes the second page once
            // read points at it.
            auto decode = [&text, &target, &read] {
                text = web::decode_page_text(read->body, read->content_type).text;
                target = web::find_meta_refresh_target(text, read->url);
            };
            auto decoded = co_await web::run_parse(page->body.size(), decode);
            if (!decoded)
                co_return Result(std::unexpected(link_preview_error(k_other)));
            // A page that refreshes to its own address is not fetched again. At most one refresh
            // is followed: the target found in the second page is not looked at.
            if (target && *target != page->url.href()) {
                if (auto next = url::parse_url(*target)) {
                    auto refreshed = co_await web::read_html_page(*client, *next, limits);
                    // If the second page cannot be used, text and page both still belong to the
                    // first one and the preview goes on with that.
                    if (refreshed && is_success(refreshed->status) && refreshed->is_html) {
                        read = &*refreshed;
                        auto again = co_await web::run_parse(refreshed->body.size(), decode);
                        if (!again)
                            co_return Result(std::unexpected(link_preview_error(k_other)));
                        // Moved only after decoding, since read points into refreshed until then.
                        page = std::move(refreshed);
                    }
                }
            }
            // Bound after a possible refresh, so relative links resolve against the page whose
            // text is parsed.
            const url::Url& base = page->url;
            auto fields = co_await web::run_parse(text.size(), [&text, &base, &metadata] {
                web::parse_page_metadata(text, base, metadata);
                return find_feed_links_in_page(text, base);
            });
            if (!fields)
                co_return Result(std::unexpected(link_preview_error(k_other)));
            co_await web::check_url_host_is_public(metadata, known.host.empty() ? nullptr : &known);
            preview.feeds = std::move(*fields);
            // The test uses the address asked for, while the search starts from the page finally
            // reached.
            if (preview.feeds.empty() && site_root_url(*address))
                preview.feeds = co_await discover_feeds_at_site_root(*client, page->url);
            preview.url = page->url.href();
            preview.is_feed = false;
        }
        preview.metadata = metadata_json(metadata);
        co_return Result(std::move(preview));
    }
    // A 404 or an empty 200 gets here. Only an address whose path looks like a feed earns the
    // search at the site's root.
    if (!url_path_looks_like_feed(*address))
        co_return Result(std::unexpected(link_preview_error(k_other)));
    auto found = co_await discover_feeds_at_site_root(*client, *address);
    if (found.empty())
        co_return Result(std::unexpected(link_preview_error(k_other)));
    DiscoveredFeed first = std::move(found.front());
    web::PageMetadata metadata = web::metadata_with_favicon_service(first.url);
    metadata.title = first.title;
    preview.url = first.url;
    preview.metadata = metadata_json(metadata);
    // Moved last, because its title and address are read above.
    preview.feeds.push_back(std::move(first));
    preview.is_feed = true;
    co_return Result(std::move(preview));
}

std::optional<float> posts_per_day(std::span<const Instant> dates) {
    // One date gives no span to measure, and below this point both iterators can be dereferenced.
    if (dates.size() < 2)
        return std::nullopt;
    const auto [oldest, newest] = std::minmax_element(dates.begin(), dates.end());
    std::int64_t seconds = newest->seconds - oldest->seconds;
    // Whole seconds between them: a fraction of a second is dropped.
    if (newest->nanos < oldest->nanos)
        --seconds;
    // The floor of one day keeps a burst from looking like a huge rate and avoids dividing by zero
    // when the dates are equal. Five dates over two days give 4 / 2 = 2; three within an hour give
    // 2 / 1 = 2.
    const double days = std::max(1.0, static_cast<double>(seconds) / 86400.0);
    return static_cast<float>(static_cast<double>(dates.size() - 1) / days);
}

records::FeedPreview summarise_feed_preview(const ParsedFeed& feed) {
    std::vector<Instant> dates;
    for (const ParsedPost& post : feed.posts) {
        // Posts with no date or an unreadable one are left out, so the rate rests on dated posts
        // alone.
        if (!post.published_at)
            continue;
        if (auto at = parse_rfc3339_instant(*post.published_at))
            dates.push_back(*at);
    }
    records::FeedPreview preview;
    preview.title = feed.title;
    preview.site_url = feed.site_url;
    preview.icon_url = feed.icon_url;
    preview.posts_per_day = posts_per_day(dates);
    if (!dates.empty()) {
        const Instant newest = *std::max_element(dates.begin(), dates.end());
        // A newest date outside this range leaves last_post_at empty but still counts in the rate.
        if (newest.seconds >= -62167219200 && newest.seconds < 253402300800)
            preview.last_post_at = format_instant_timestamp(newest);
    }
    return preview;
}

}  // namespace nt::feeds
