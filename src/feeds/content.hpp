#pragma once

// Post content: plain text out of HTML, word-aware shortening, HTML out of plain text, the
// post body with absolute links and a size cap, and the choice of a post's picture.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/url/url.hpp"
#include "feeds/feed_model.hpp"

namespace nt::feeds {

inline constexpr std::size_t k_max_post_html_bytes = 524288;

// Visible text of an HTML fragment, white space (Unicode) collapsed to single spaces.
std::string html_to_text(std::string_view html);
// html_to_text, once more when the first result still holds "&" or "<" (escaped markup).
// For titles the document gives as HTML.
std::string clean_title_text(std::string_view text);
// A title the document gives as plain text: its words joined by single spaces, nothing
// read as markup.
std::string plain_title_text(std::string_view text);
// At most `limit` characters, cut at a word boundary past half way, "…" appended when cut.
std::string shorten_text(std::string_view text, std::size_t limit);
std::string plain_text_to_html_paragraphs(std::string_view text);
std::string escape_html_text(std::string_view text);
std::string text_to_html_paragraph(std::optional<std::string_view> text);
// The absolute http or https address of a link text against a base.
std::optional<std::string> resolve_http_link(const url::Url& base, std::string_view text);

struct AttributeSpan {
    std::size_t name_start = 0;
    std::size_t value_start = 0;
    std::size_t value_end = 0;
    friend bool operator==(const AttributeSpan&, const AttributeSpan&) = default;
};
// The next `name="value"` inside a tag at or after `from`, found without parsing.
std::optional<AttributeSpan> find_attribute_value(std::string_view html, std::size_t from,
                                                  std::string_view name);

// The body as stored: src and href values absolute against the base, at most
// k_max_post_html_bytes, never ending inside a tag.
std::string prepare_content_html(std::string_view html, const url::Url& content_base);

std::optional<std::string> first_content_image(std::string_view html, const url::Url& base);
std::optional<std::string> pick_feed_media_image_url(const MediaContent& content,
                                                     const url::Url& document_address);

struct ThumbnailSources {
    bool is_json_feed = false;
    std::optional<std::string_view> json_picture;
    std::span<const MediaObject> media;
    std::span<const FeedLink> links;
    std::optional<std::string_view> content_html;
    std::optional<std::string_view> summary_html;
};
std::optional<std::string> choose_post_thumbnail(const ThumbnailSources& sources,
                                                 const url::Url& document_address,
                                                 const url::Url& content_base);

// Whether the text is empty or all white space; stops at the first other character.
bool is_blank(std::string_view text);

// Whether the text holds at least `count` words (runs of non-white-space characters).
bool has_at_least_words(std::string_view text, std::size_t count);

}  // namespace nt::feeds
