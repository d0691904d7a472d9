// find_feed_links_in_page on any page text, read against a fixed page address: every entry
// is a public http(s) address that parses again to itself, of one of the three kinds, with
// no address twice and no empty title.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "core/url/public_address.hpp"
#include "core/url/url.hpp"
#include "feeds/discover.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    static const auto page = nt::url::parse_url("https://example.com/blog/post?x=1");
    const auto text = nt::fuzz::as_text(data, size);
    const auto found = nt::feeds::find_feed_links_in_page(text, *page);
    std::set<std::string> seen;
    for (const auto& feed : found) {
        NT_FUZZ_CHECK(feed.kind == "rss" || feed.kind == "atom" || feed.kind == "json");
        NT_FUZZ_CHECK(seen.insert(feed.url).second);
        NT_FUZZ_CHECK(!feed.title || !feed.title->empty());
        const auto again = nt::url::parse_url(feed.url);
        NT_FUZZ_CHECK(again && again->href() == feed.url);
        NT_FUZZ_CHECK(nt::url::is_fetchable_url(*again, &nt::url::is_public_address));
    }
}
