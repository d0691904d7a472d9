#pragma once

// Feed documents (RSS 0.9x, 1.0 and 2.0, Atom 0.3 and 1.0, JSON Feed 1.0 and 1.1) turned
// into one ParsedFeed with its distinct posts, and the quick test of whether a fetched body
// is a feed at all.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url/url.hpp"
#include "feeds/feed_model.hpp"

namespace nt::feeds {

inline constexpr std::size_t k_max_feed_document_bytes = 4194304;
inline constexpr std::size_t k_max_feed_entries = 500;

struct ParsedPost {
    std::string key;
    std::string title;
    std::string excerpt;
    std::optional<std::string> url;
    std::optional<std::string> author;
    std::optional<std::string> content_html;
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> published_at;
    bool full = false;
    friend bool operator==(const ParsedPost&, const ParsedPost&) = default;
};

struct ParsedFeed {
    std::vector<ParsedPost> posts;
    std::optional<std::string> title;
    std::optional<std::string> site_url;
    std::optional<std::string> icon_url;
    std::optional<std::string> description;
    std::optional<std::string> language;
    std::optional<std::uint32_t> ttl;
    friend bool operator==(const ParsedFeed&, const ParsedFeed&) = default;
};

enum class FeedParseError : std::uint8_t { TooLarge, NotAFeed };

bool looks_like_feed_document(std::string_view body);

std::expected<ParsedFeed, FeedParseError> parse_feed(std::string_view body, const url::Url& document_address);
// parse_feed with a JSON Feed read from the whole tree alone: the referee, for tests and fuzz
// targets, of the reading that walks the parser's elements and stops building entries at
// the 500th.
std::expected<ParsedFeed, FeedParseError> parse_feed_by_tree(std::string_view body, const url::Url& document_address);

// Whether the bare-ampersand repair may touch the bytes: not for JSON, UTF-16 or a declared
// encoding in which "&" is not the byte 0x26.
bool bare_ampersand_repair_applies(std::string_view body);
// Every "&" that starts no reference, outside CDATA sections, comments and processing
// instructions, written "&amp;". None when there is nothing to repair.
std::optional<std::string> repair_bare_ampersands(std::string_view body);

// The document read into the shared model; none when it is no feed of a known vocabulary.
// The text is the document's bytes (decoded here from its mark or declaration).
std::optional<FeedDocument> read_feed_document(std::string_view bytes, const url::Url& document_address);

// The pictures of a JSON Feed's items by key: the item's trimmed id, its number's text, or
// its position.
std::map<std::string, std::string, std::less<>> collect_json_feed_images(std::string_view bytes);

ParsedPost map_feed_entry(const FeedEntry& entry, const url::Url& document_address, bool is_json_feed,
                          std::optional<std::string_view> json_picture);
// Whether an entry says anything at all: a title, a link (or a media address) or a body.
// Entries that do not are left out of the feed.
bool entry_has_substance(const FeedEntry& entry);

// JSON text as a tolerant reader takes it: a lone surrogate escape becomes "\uFFFD" and a
// number too large for a double becomes null, so that one such value does not cost the whole
// document. None when there is nothing to change.
std::optional<std::string> repair_json_text(std::string_view text);

std::optional<std::string> normalise_language_tag(std::string_view reported);

}  // namespace nt::feeds
