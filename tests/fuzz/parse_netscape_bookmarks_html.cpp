// The browser bookmark file reader on any text. What it keeps must be what the import may
// write: trimmed web addresses with a host, each once and within the length limit, folder
// paths of at most three trimmed names, tags in lower case without repeats, and dates in
// the stored form within their bounds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/url/url.hpp"
#include "fuzz_target.hpp"
#include "library_io/bookmark_file.hpp"
#include "store/collections.hpp"

namespace {

// 2025-12-15T12:00:00Z.
const auto k_now = std::chrono::system_clock::time_point(std::chrono::seconds(1765800000));

bool trimmed(std::string_view text) { return nt::trim_white_space(text) == text; }

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::library_io;
    const auto parsed = parse_netscape_bookmarks_html(nt::fuzz::as_text(data, size), k_now);
    std::unordered_set<std::string> urls;
    for (const auto& link : parsed.links) {
        NT_FUZZ_CHECK(link.url.size() <= k_max_import_address_bytes && trimmed(link.url));
        const auto url = nt::url::parse_url(link.url);
        NT_FUZZ_CHECK(url && (url->scheme() == "http" || url->scheme() == "https") &&
                      url->has_host());
        NT_FUZZ_CHECK(urls.insert(link.url).second);
        NT_FUZZ_CHECK(link.collection_path.size() <= 3);
        for (const auto& name : link.collection_path)
            NT_FUZZ_CHECK(!name.empty() && trimmed(name));
        std::unordered_set<std::string> tags;
        for (const auto& tag : link.tags) {
            NT_FUZZ_CHECK(!tag.empty() && trimmed(tag) && tags.insert(tag).second);
            NT_FUZZ_CHECK(nt::store::lower_collection_name(tag) == tag);
        }
        if (link.created_at) {
            const auto at = nt::parse_timestamp_text(*link.created_at);
            NT_FUZZ_CHECK(at && *at >= std::chrono::system_clock::time_point(
                                          std::chrono::seconds(631152000)) &&
                          *at <= k_now + std::chrono::seconds(86400));
        }
    }
    for (const auto& skipped : parsed.skipped) {
        NT_FUZZ_CHECK(trimmed(skipped.address));
        if (skipped.reason == SkipReason::repeated)
            NT_FUZZ_CHECK(urls.contains(skipped.address));
    }
}
