// parse_feed on any bytes, and looks_like_feed_document on the same bytes; a JSON Feed also
// through the whole tree, which must read it the same. Every post must
// hold valid UTF-8, a non-empty title, a key without white space at its ends, at most 500
// posts with distinct keys, bodies within their cap and only http(s) addresses.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "feeds/content.hpp"
#include "feeds/parse.hpp"
#include "fuzz_target.hpp"

namespace {

bool is_web_address(const std::optional<std::string>& address) {
    return !address || address->starts_with("http://") || address->starts_with("https://");
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::feeds;
    const auto bytes = nt::fuzz::as_text(data, size);
    (void)looks_like_feed_document(bytes);
    static const nt::url::Url base = *nt::url::parse_url("https://example.org/blog/feed.xml");
    const auto feed = parse_feed(bytes, base);
    // A JSON Feed read without a tree reads as the whole tree does, whole and piece by piece.
    if (const auto first = bytes.find_first_not_of(" \t\n\r\f"); first != std::string_view::npos &&
        (bytes[first] == '{' || (bytes.substr(first).starts_with("\xEF\xBB\xBF")))) {
        const auto by_tree = parse_feed_by_tree(bytes, base);
        NT_FUZZ_CHECK(feed == by_tree);
        const auto old = nt::json::detail::set_fast_pieces({0, 32});
        const bool same = parse_feed(bytes, base) == by_tree;
        nt::json::detail::set_fast_pieces(old);
        NT_FUZZ_CHECK(same);
    }
    if (!feed)
        return;
    NT_FUZZ_CHECK(feed->posts.size() <= k_max_feed_entries);
    std::set<std::string> keys;
    for (const auto& post : feed->posts) {
        NT_FUZZ_CHECK(keys.insert(post.key).second);
        NT_FUZZ_CHECK(nt::trim_white_space(post.key) == post.key);
        NT_FUZZ_CHECK(!post.title.empty() || post.key.empty());
        NT_FUZZ_CHECK(nt::utf8::is_valid(post.title) && nt::utf8::is_valid(post.excerpt));
        NT_FUZZ_CHECK(nt::count_chars(post.excerpt) <= 600);
        NT_FUZZ_CHECK(!post.content_html || post.content_html->size() <= k_max_post_html_bytes);
        NT_FUZZ_CHECK(is_web_address(post.url) && is_web_address(post.thumbnail_url));
    }
    NT_FUZZ_CHECK(is_web_address(feed->site_url) && is_web_address(feed->icon_url));
    NT_FUZZ_CHECK(!feed->title || nt::count_chars(*feed->title) <= 300);
}
