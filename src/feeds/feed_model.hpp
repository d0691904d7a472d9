#pragma once

// What the feed reader reads out of an RSS, Atom or JSON Feed document, before it becomes
// the records the rest of the feed code keeps: one shape for all three vocabularies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"

namespace nt::feeds {

struct FeedLink {
    std::string href;
    std::optional<std::string> rel;
    std::optional<std::string> type;
};

struct MediaContent {
    std::optional<std::string> url;
    std::optional<std::string> type;
};

// One Media RSS object (a media:group, or a media:content / media:thumbnail on its own),
// or a JSON Feed attachment.
struct MediaObject {
    std::vector<MediaContent> contents;
    std::vector<std::string> thumbnails;
};

struct TypedText {
    std::string text;
    std::optional<std::string> type;  // a media type: "text/html", "text/plain", ...
};

struct FeedEntry {
    std::optional<std::string> id;
    std::optional<std::string> title;
    // A title in plain text (Atom's "text", JSON Feed, the media and podcast titles) rather
    // than in HTML (RSS, Atom's "html" and "xhtml").
    bool title_is_plain_text = false;
    std::optional<TypedText> summary;
    std::optional<TypedText> content;
    std::vector<FeedLink> links;
    std::vector<std::optional<std::string>> authors;  // names, when an author has one
    std::optional<Instant> published;
    std::optional<Instant> updated;
    // The date texts as written, for the identifier of entries that carry none.
    std::string date_text;
    std::optional<std::string> base;  // xml:base in effect for the entry
    std::vector<MediaObject> media;
};

enum class FeedKind : std::uint8_t { rss, atom, json };

struct FeedDocument {
    FeedKind kind = FeedKind::rss;
    std::optional<std::string> title;
    bool title_is_plain_text = false;
    std::optional<std::string> description;
    std::vector<FeedLink> links;
    std::optional<std::string> icon;
    std::optional<std::string> logo;
    std::optional<std::string> language;
    std::optional<std::uint32_t> ttl;
    std::vector<FeedEntry> entries;
};

}  // namespace nt::feeds
