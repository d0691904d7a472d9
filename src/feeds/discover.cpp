/*
 * Finds the feeds that an HTML page announces, guesses at feeds from addresses and bodies, and
 * keeps recent link previews in memory. Discovery at a site root derives the home address, fetches
 * it, then decodes and parses it in the parse pool through the same link search that callers can
 * run on a page they already hold. The preview cache is one process-wide map behind a mutex; reads
 * and writes build their keys with the same function, so spellings that parse to one address share
 * an entry. The caller passes in the current time.
 */
#include "feeds/discover.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <gumbo.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/url/public_address.hpp"
#include "feeds/content.hpp"
#include "web/charset.hpp"
#include "web/metadata.hpp"
#include "web/page_fetch.hpp"
#include "web/parse_pool.hpp"

namespace nt::feeds {

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The view points into the parse tree, so it must not outlive the GumboOutput. An attribute that
// is present but empty gives an empty view, not nullopt.
std::optional<std::string_view> attribute(const GumboElement& el, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
    if (a == nullptr)
        return std::nullopt;
    return std::string_view(a->value);
}

// Parameters are cut off before the comparison, so "Application/RSS+XML; charset=utf-8" gives
// "rss". The views returned are string literals and stay valid after the argument is gone.
std::optional<std::string_view> kind_of_type(std::string_view type) {
    if (auto semicolon = type.find(';'); semicolon != std::string_view::npos)
        type = type.substr(0, semicolon);
    const std::string lowered = ascii_lowercase(trim_white_space(type));
    if (lowered == "application/rss+xml")
        return "rss";
    if (lowered == "application/atom+xml")
        return "atom";
    if (lowered == "application/feed+json" || lowered == "application/json")
        return "json";
    return std::nullopt;
}

// Compares whole tokens: "home ALTERNATE" matches, "alternates" does not.
bool has_alternate_token(std::string_view rel) {
    std::size_t i = 0;
    while (i < rel.size()) {
        while (i < rel.size() && is_ascii_space(rel[i]))
            ++i;
        std::size_t end = i;
        while (end < rel.size() && !is_ascii_space(rel[end]))
            ++end;
        if (end > i && equals_ignoring_ascii_case(rel.substr(i, end - i), "alternate"))
            return true;
        i = end;
    }
    return false;
}

struct OutputDeleter {
    void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

struct CacheEntry {
    DiscoveryClock::time_point stored;
    records::LinkPreview preview;
};

// The mutex guards every access to entries. Keys come from discovery_cache_key.
struct DiscoveryCache {
    std::mutex mutex;
    std::map<std::string, CacheEntry, std::less<>> entries;
};

DiscoveryCache& discovery_cache() {
    static DiscoveryCache cache;
    return cache;
}

}  // namespace

std::vector<DiscoveredFeed> find_feed_links_in_page(std::string_view html, const url::Url& page) {
    std::vector<DiscoveredFeed> found;
    std::string storage;
    // The returned view may point into storage, which therefore has to live as long as text is in
    // use.
    const std::string_view text = web::cut_deep_nesting(html, storage);
    std::unique_ptr<GumboOutput, OutputDeleter> output(
        gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size()));
    if (!output)
        return found;
    // Depth first in document order without recursion; a frame knows whether a head
    // element is above it.
    struct Frame {
        const GumboNode* node;
        bool in_head;
    };
    // An explicit stack keeps deeply nested markup from using up the call stack.
    std::vector<Frame> stack{{output->root, false}};
    while (!stack.empty()) {
        const Frame frame = stack.back();
        stack.pop_back();
        const GumboNode* node = frame.node;
        // Node data is a union, so v.element may be read only for elements and templates. Text and
        // comments have no children to visit and are dropped here.
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
            continue;
        const GumboElement& el = node->v.element;
        if (frame.in_head && el.tag == GUMBO_TAG_LINK) {
            const auto rel = attribute(el, "rel");
            const auto href = attribute(el, "href");
            const auto type = attribute(el, "type");
            if (rel && href && type) {
                const auto kind = kind_of_type(*type);
                if (kind && has_alternate_token(*rel)) {
                    auto resolved = url::parse_url(trim_white_space(*href), &page);
                    if (resolved && url::is_fetchable_url(*resolved, &url::is_public_address)) {
                        std::string address = resolved->href();
                        // Compares resolved addresses, so a relative and an absolute link to one
                        // feed count once. The first link wins and its title and kind are kept.
                        const bool seen = std::any_of(found.begin(), found.end(),
                                                      [&](const DiscoveredFeed& f) { return f.url == address; });
                        if (!seen) {
                            std::optional<std::string> title;
                            if (auto t = attribute(el, "title")) {
                                std::string visible = html_to_text(*t);
                                // A title with no visible text stays unset rather than becoming an
                                // empty string.
                                if (!visible.empty())
                                    title = std::move(visible);
                            }
                            found.push_back({std::move(address), std::move(title), std::string(*kind)});
                        }
                    }
                }
            }
        }
        const bool in_head = frame.in_head || el.tag == GUMBO_TAG_HEAD;
        // Children go on last to first, so the first child is popped next and the results keep
        // document order.
        for (unsigned i = el.children.length; i > 0; --i)
            stack.push_back({static_cast<const GumboNode*>(el.children.data[i - 1]), in_head});
    }
    return found;
}

std::optional<url::Url> site_root_url(const url::Url& address) {
    if (address.path() == "/" && !address.query())
        return std::nullopt;
    if (address.has_opaque_path() || !address.has_host())
        return std::nullopt;
    std::string text(address.scheme());
    text += "://";
    if (!address.username().empty() || !address.password().empty()) {
        text += address.username();
        if (!address.password().empty()) {
            text += ':';
            text += address.password();
        }
        text += '@';
    }
    text += address.host();
    if (auto port = address.port()) {
        text += ':';
        text += std::to_string(*port);
    }
    text += '/';
    return url::parse_url(text);
}

// Looks only at the last path segment, after trailing slashes are dropped: "/blog/Feed/" gives
// "feed" and matches, while "/feed/about" does not. The query plays no part.
bool url_path_looks_like_feed(const url::Url& address) {
    if (address.has_opaque_path())
        return false;
    std::string_view path = address.path();
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty())
        return false;
    const std::string segment = ascii_lowercase(last);
    return segment == "rss" || segment == "rss2" || segment == "feed" || segment == "feeds" || segment == "atom" ||
           segment.ends_with(".rss") || segment.ends_with(".atom") || segment.ends_with(".xml");
}

// Reads at most the first 4096 bytes. The order of tests decides mixed cases: a leading "{" or a
// JSON content type wins over any markup, and "<rss" wins over "<feed". Whatever matches nothing
// is labelled "rss", so the label does not prove that the body is a feed.
std::string_view feed_format_label(std::string_view body, std::optional<std::string_view> content_type) {
    std::string text = utf8::to_valid(body.substr(0, std::min<std::size_t>(body.size(), 4096)));
    for (char& c : text)
        c = ascii_lower(c);
    std::string_view rest = text;
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (rest.starts_with(bom))
        rest.remove_prefix(bom.size());
    if (rest.starts_with('{'))
        return "json";
    if (content_type && ascii_lowercase(*content_type).find("json") != std::string::npos)
        return "json";
    if (rest.find("<feed") != std::string_view::npos)
        return rest.find("<rss") != std::string_view::npos ? "rss" : "atom";
    return "rss";
}

boost::asio::awaitable<std::vector<DiscoveredFeed>> discover_feeds_at_site_root(const web::HttpClient& client,
                                                                                  const url::Url& address) {
    auto root = site_root_url(address);
    if (!root)
        co_return std::vector<DiscoveredFeed>{};
    auto page = co_await web::read_html_page(client, *root, link_preview_limits);
    if (!page || page->status < 200 || page->status > 299 || !page->is_html)
        co_return std::vector<DiscoveredFeed>{};
    const web::PageResponse& home = *page;
    // The lambda borrows home, which lives in this coroutine's frame and stays valid because the
    // frame waits for the parse to finish.
    auto found = co_await web::run_parse(home.body.size(), [&home] {
        const web::DecodedPage decoded = web::decode_page_text(home.body, home.content_type);
        return find_feed_links_in_page(decoded.text, home.url);
    });
    if (!found)
        co_return std::vector<DiscoveredFeed>{};
    co_return std::move(*found);
}

std::optional<std::string> discovery_cache_key(std::string_view text) {
    auto parsed = url::parse_url(trim_white_space(text));
    if (!parsed)
        return std::nullopt;
    return parsed->href(url::Fragment::exclude);
}

// Returns a copy made under the lock, so the caller's preview is unaffected when the entry is
// later replaced or erased. An entry exactly 600 seconds old already counts as expired; it is left
// in the map until the next put.
std::optional<records::LinkPreview> get_cached_discovery(std::string_view address, DiscoveryClock::time_point now) {
    auto key = discovery_cache_key(address);
    if (!key)
        return std::nullopt;
    DiscoveryCache& cache = discovery_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(*key);
    if (it == cache.entries.end() || now - it->second.stored >= k_discovery_lifetime)
        return std::nullopt;
    return it->second.preview;
}

void put_cached_discovery(std::string_view requested, const records::LinkPreview& preview,
                          DiscoveryClock::time_point now) {
    records::LinkPreview kept = preview;
    // Whether a feed is followed can change while the entry lives, so that uid is not kept.
    kept.subscribed_uid.reset();
    DiscoveryCache& cache = discovery_cache();
    std::lock_guard lock(cache.mutex);
    std::erase_if(cache.entries, [&](const auto& entry) { return now - entry.second.stored >= k_discovery_lifetime; });
    // A later request for either address finds the preview. When both give the same key, the
    // second pass overwrites the first with equal data; text that does not parse is skipped.
    for (std::string_view text : {requested, std::string_view(preview.url)}) {
        if (auto key = discovery_cache_key(text))
            cache.entries.insert_or_assign(std::move(*key), CacheEntry{now, kept});
    }
}

std::optional<std::string> find_feed_uid_by_url(db::Connection& library, std::span<const std::string> addresses) {
    for (const std::string& address : addresses) {
        auto st = library.prepare("SELECT uid FROM feeds WHERE url = ?1");
        if (!st || !st->bind_all(address))
            continue;
        auto uid = st->query_optional([](const db::Row& r) { return r.get<std::string>(0); });
        // The outer test covers a failed query, the inner one a query without a row.
        if (uid && *uid)
            return std::move(**uid);
    }
    return std::nullopt;
}

}  // namespace nt::feeds
