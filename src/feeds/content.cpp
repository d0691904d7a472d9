/*
 * Turns the HTML and text that feeds carry into plain text, shortened text, post HTML with
 * resolved links, and thumbnail addresses. For plain text scan_html drives a TextCollector, whose
 * loose output join_words then tidies; the same scanner with a FirstImage finds the first usable
 * picture. prepare_content_html works without the scanner: two AttributeFinder objects move
 * forward over the raw HTML, and the bytes around the rewritten links are copied as they stand.
 * choose_post_thumbnail ties the image functions together. Nothing is kept between calls; the
 * state lives in objects made for one call.
 */
#include "feeds/content.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "feeds/html_scan.hpp"
#include "web/metadata.hpp"

namespace nt::feeds {

namespace {

// The words of a text joined by single spaces; ill-formed bytes become U+FFFD. ASCII is
// looked at byte by byte, the rest decoded.
std::string join_words(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A space is owed, not written, until the next word arrives, so "  a \n b " gives "a b": at
    // the start out is empty and nothing is owed, and at the end no word comes to claim it.
    bool pending_space = false;
    std::size_t pos = 0;
    const std::size_t n = text.size();
    while (pos < n) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            if (byte == ' ' || (byte >= '\t' && byte <= '\r') || (byte >= 0x1C && byte <= 0x1F)) {
                pending_space = !out.empty();
                ++pos;
                continue;
            }
            // A run of ASCII that holds no white space is copied at once.
            std::size_t end = pos + 1;
            while (end < n) {
                const auto b = static_cast<unsigned char>(text[end]);
                if (b >= 0x80 || b == ' ' || (b >= '\t' && b <= '\r') || (b >= 0x1C && b <= 0x1F))
                    break;
                ++end;
            }
            if (pending_space)
                out.push_back(' ');
            pending_space = false;
            out.append(text.substr(pos, end - pos));
            pos = end;
            continue;
        }
        const auto d = utf8::decode_next(text, pos);
        if (d.valid && is_white_space(d.scalar)) {
            pending_space = !out.empty();
        } else {
            if (pending_space)
                out.push_back(' ');
            pending_space = false;
            if (d.valid)
                out.append(text.substr(pos, d.length));
            else
                utf8::append_scalar(out, utf8::k_replacement);
        }
        pos += d.length;
    }
    return out;
}

bool is_block_element(std::string_view name) {
    static constexpr std::string_view k_blocks[] = {
        "p",  "br", "li", "ul", "ol", "h1",  "h2",  "h3",     "h4",      "h5",      "h6",         "tr",
        "td", "th", "hr", "dd", "dt", "div", "pre", "figure", "section", "article", "blockquote", "figcaption"};
    return std::find(std::begin(k_blocks), std::end(k_blocks), name) != std::end(k_blocks);
}

}  // namespace

namespace {

// The visible text: every text outside script, style and template, a space where a block
// element starts.
class TextCollector final : public HtmlScanHandler {
  public:
    // Holds raw pieces with surplus spaces. html_to_text runs join_words over them, which is why
    // tag() may add spaces freely: paragraphs a and b give " a b", while bold letters inside a
    // word leave it whole.
    std::string collected;

    void text(std::string_view piece) override {
        if (!in_raw_dropped_ && template_depth_ == 0)
            collected.append(piece);
    }
    bool tag(const HtmlTag& tag) override {
        const std::string_view name = tag.name;
        if (!tag.end) {
            if (is_block_element(name))
                collected.push_back(' ');
            if (name == "p")
                ++open_paragraphs_;
            else if (name == "script" || name == "style")
                in_raw_dropped_ = true;
            else if (name == "template")
                ++template_depth_;
            return true;
        }
        if (name == "script" || name == "style") {
            in_raw_dropped_ = false;
        } else if (name == "template") {
            // Templates nest, hence a depth instead of a flag; a stray end tag at depth 0 must not
            // wrap the unsigned count.
            template_depth_ = template_depth_ ? template_depth_ - 1 : 0;
        } else if (name == "br") {
            // The standard reads "</br>" as a line break.
            collected.push_back(' ');
        } else if (name == "p") {
            // A "</p>" with no paragraph open makes an empty one.
            if (open_paragraphs_)
                --open_paragraphs_;
            else
                collected.push_back(' ');
        }
        return true;
    }
    // tag() looks at names only, so no attributes are asked for.
    bool wants_attributes(std::string_view) const override { return false; }

  private:
    bool in_raw_dropped_ = false;
    std::size_t template_depth_ = 0;
    std::size_t open_paragraphs_ = 0;
};

// tag() returns true to go on and false once an image address resolves; an image without src, or
// whose src does not resolve, is passed over. base_ is a reference, so the Url must outlive the
// object.
class FirstImage final : public HtmlScanHandler {
  public:
    explicit FirstImage(const url::Url& base) : base_(base) {}
    std::optional<std::string> found;

    void text(std::string_view) override {}
    bool tag(const HtmlTag& tag) override {
        if (tag.end || tag.name != "img")
            return true;
        const std::string* src = tag.attribute("src");
        if (!src)
            return true;
        const std::string* width = tag.attribute("width");
        const std::string* height = tag.attribute("height");
        // Images declared one pixel wide or high are passed over. Only the text "1" counts after
        // trimming, so "1px" goes through.
        if ((width && trim_white_space(*width) == "1") || (height && trim_white_space(*height) == "1"))
            return true;
        found = resolve_http_link(base_, *src);
        return !found;
    }
    bool wants_attributes(std::string_view name) const override { return name == "img"; }

  private:
    const url::Url& base_;
};

}  // namespace

namespace {

// Whether the text holds an "&" or a "<": two runs of memchr, where find_first_of would look
// every byte up in its set.
bool has_reference_or_tag(std::string_view text) {
    return std::memchr(text.data(), '&', text.size()) != nullptr || std::memchr(text.data(), '<', text.size()) != nullptr;
}

}  // namespace

std::string html_to_text(std::string_view html) {
    // Without "&" or "<" there is nothing to decode or drop, so the scan is spared.
    if (!has_reference_or_tag(html))
        return join_words(html);
    TextCollector collector;
    scan_html(html, collector);
    return join_words(collector.collected);
}

std::string clean_title_text(std::string_view text) {
    // A title may be escaped twice: "AT&amp;amp;T" becomes "AT&amp;T" in the first pass and "AT&T"
    // in the second, which runs only when an "&" or "<" is left.
    std::string once = html_to_text(text);
    if (!has_reference_or_tag(once))
        return once;
    return html_to_text(once);
}

std::string plain_title_text(std::string_view text) { return join_words(text); }

namespace {

// Whether the text has more than `limit` characters, counting no further than needed.
bool longer_than(std::string_view text, std::size_t limit) {
    // A character takes at least one byte, so a text of no more than limit bytes needs no
    // counting.
    if (text.size() <= limit)
        return false;
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < text.size(); ++chars) {
        if (chars == limit)
            return true;
        pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : utf8::decode_next(text, pos).length;
    }
    return false;
}

}  // namespace

std::string shorten_text(std::string_view text, std::size_t limit) {
    if (!longer_than(text, limit))
        return std::string(text);
    // One place is kept for the ellipsis, and the test for 0 stops the subtraction from wrapping.
    // With limit 10, "alpha beta gamma" is cut to "alpha bet"; its last space, at 5, lies beyond 9
    // / 2 = 4, so "alpha" and the ellipsis remain. A space in the first half is ignored, since
    // cutting there would lose over half of the prefix.
    std::string prefix = take_first_chars(text, limit == 0 ? 0 : limit - 1);
    std::optional<std::size_t> last_space;
    for (std::size_t pos = 0; pos < prefix.size();) {
        const auto d = utf8::decode_next(prefix, pos);
        if (d.valid && is_white_space(d.scalar))
            last_space = pos;
        pos += d.length;
    }
    if (last_space && *last_space > prefix.size() / 2)
        prefix.resize(*last_space);
    std::string out = std::move(prefix);
    // Only the end is trimmed: white space at the start belongs to the text.
    while (!out.empty()) {
        // Steps back over continuation bytes to the lead byte of the last character, since white
        // space outside ASCII takes several bytes.
        std::size_t start = out.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80)
            --start;
        const auto d = utf8::decode_next(out, start);
        if (!(d.valid && is_white_space(d.scalar)))
            break;
        out.resize(start);
    }
    out.append("\xE2\x80\xA6");
    return out;
}

// Quotes stay as they are, so the result fits between tags but not inside an attribute value.
std::string escape_html_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '&')
            out.append("&amp;");
        else if (c == '<')
            out.append("&lt;");
        else if (c == '>')
            out.append("&gt;");
        else
            out.push_back(c);
    }
    return out;
}

std::string plain_text_to_html_paragraphs(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    // The loop also runs at pos == size, where substr is still allowed and the empty piece is
    // skipped. After the last piece pos is size + 2, which ends it. A third newline in a row falls
    // to the next piece and is trimmed; a single one stays inside its paragraph.
    while (pos <= text.size()) {
        auto end = text.find("\n\n", pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view piece = trim_white_space(text.substr(pos, end - pos));
        if (!piece.empty()) {
            out.append("<p>");
            out.append(escape_html_text(piece));
            out.append("</p>");
        }
        pos = end + 2;
    }
    return out;
}

// A missing text still gives a paragraph, an empty one.
std::string text_to_html_paragraph(std::optional<std::string_view> text) {
    return "<p>" + escape_html_text(text.value_or("")) + "</p>";
}

std::optional<std::string> resolve_http_link(const url::Url& base, std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    // An empty reference would resolve to the base address itself, so blank text counts as no
    // link.
    if (trimmed.empty())
        return std::nullopt;
    return web::resolve_http_link(base, trimmed);
}

namespace {

constexpr bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Finds attributes by name moving forward: the last "<" or ">" before a position is looked
// for backwards only as far as the previous position, so a text full of names costs one pass.
class AttributeFinder {
  public:
    AttributeFinder(std::string_view html, std::string_view name) : html_(html), name_(name) {}

    // Gives the first match at or after from, which must not go down between calls: found_ is the
    // answer again until from passes it, and after a miss no later start can succeed. For "<img
    // src='a.png'" the span is name_start 5, value_start 10, value_end 15.
    std::optional<AttributeSpan> find(std::size_t from) {
        if (found_ && found_->name_start >= from)
            return found_;
        if (exhausted_ && from >= exhausted_from_)
            return std::nullopt;
        found_.reset();
        std::size_t at = from;
        for (;;) {
            const std::size_t i = html_.find(name_, at);
            if (i == std::string_view::npos || name_.empty()) {
                exhausted_ = true;
                exhausted_from_ = from;
                return std::nullopt;
            }
            at = i + 1;
            if (i == 0)
                continue;
            const char before = html_[i - 1];
            // Keeps "src" from matching inside "data-src", where a "-" stands before it. The test
            // for "=" below does the same for "srcset".
            if (before != ' ' && before != '\t' && before != '\n' && before != '\r' && before != '/')
                continue;
            if (!inside_tag(i))
                continue;
            std::size_t p = i + name_.size();
            while (p < html_.size() && is_tag_space(html_[p]))
                ++p;
            if (p >= html_.size() || html_[p] != '=') {
                at = i + name_.size();
                continue;
            }
            ++p;
            while (p < html_.size() && is_tag_space(html_[p]))
                ++p;
            // Nothing but white space follows the "=", so no later match is possible either.
            if (p >= html_.size()) {
                exhausted_ = true;
                exhausted_from_ = from;
                return std::nullopt;
            }
            AttributeSpan span{i, 0, 0};
            if (html_[p] == '"' || html_[p] == '\'') {
                const char quote = html_[p];
                span.value_start = p + 1;
                const auto close = html_.find(quote, p + 1);
                // A quote that is not closed makes the rest of the text the value.
                span.value_end = close == std::string_view::npos ? html_.size() : close;
            } else {
                span.value_start = p;
                std::size_t e = p;
                while (e < html_.size() && !is_tag_space(html_[e]) && html_[e] != '>')
                    ++e;
                span.value_end = e;
            }
            found_ = span;
            return found_;
        }
    }

  private:
    // Whether the last "<" or ">" before i is a "<". Looked for backwards from i, no further
    // than the previous question's position, whose answer stands when nothing is between.
    bool inside_tag(std::size_t i) {
        // For a position before the previous one the remembered bracket may lie too far on, so the
        // search starts afresh.
        if (i < scanned_) {
            scanned_ = 0;
            last_bracket_ = 0;
        }
        for (std::size_t k = i; k > scanned_; --k) {
            const char c = html_[k - 1];
            if (c == '<' || c == '>') {
                last_bracket_ = c;
                break;
            }
        }
        // This moves to i even when the loop stopped early: the bracket found is the nearest one,
        // so those before it no longer matter.
        scanned_ = i;
        return last_bracket_ == '<';
    }

    std::string_view html_;
    std::string_view name_;
    std::size_t scanned_ = 0;
    char last_bracket_ = 0;
    std::optional<AttributeSpan> found_;
    bool exhausted_ = false;
    std::size_t exhausted_from_ = 0;
};

bool starts_with_data_scheme(std::string_view value) {
    return value.size() > 4 && equals_ignoring_ascii_case(value.substr(0, 5), "data:");
}

// Text put in is not searched again, so "&amp;amp;" gives "&amp;". from must not be empty, as pos
// would then stand still.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto at = text.find(from, pos);
        if (at == std::string_view::npos)
            break;
        out.append(text.substr(pos, at - pos));
        out.append(to);
        pos = at + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

std::optional<AttributeSpan> find_attribute_value(std::string_view html, std::size_t from,
                                                  std::string_view name) {
    return AttributeFinder(html, name).find(from);
}

std::string prepare_content_html(std::string_view html, const url::Url& content_base) {
    // The finder whose match is not chosen gives it again in the next round from found_, so each
    // one passes over the text about once.
    AttributeFinder src(html, "src");
    AttributeFinder href(html, "href");
    std::string out;
    out.reserve(html.size());
    // Marks how much of the input has been written. A link that is left alone writes nothing; its
    // bytes go out with the next piece or after the loop.
    std::size_t copied = 0;
    std::size_t from = 0;
    for (;;) {
        const auto a = src.find(from);
        const auto b = href.find(from);
        if (!a && !b)
            break;
        // The earlier match has to be taken first, because from and copied only move forward.
        const AttributeSpan span = !b || (a && a->name_start < b->name_start) ? *a : *b;
        // An empty value ends where it starts; the + 1 moves past it all the same.
        from = std::max(span.value_start + 1, span.value_end);
        const std::string_view written = html.substr(span.value_start, span.value_end - span.value_start);
        const std::string_view value = trim_white_space(written);
        // A "#" link points within the page and a data address carries its own content, so neither
        // is resolved.
        if (value.empty() || value.front() == '#' || starts_with_data_scheme(value))
            continue;
        const std::string unescaped =
            value.find("&amp;") == std::string_view::npos ? std::string(value) : replace_all(value, "&amp;", "&");
        const auto resolved = url::parse_url(unescaped, &content_base);
        if (!resolved)
            continue;
        std::string address = resolved->href();
        // A quote inside the address could end the attribute value it is written into.
        address = replace_all(address, "\"", "%22");
        address = replace_all(address, "'", "%27");
        out.append(html.substr(copied, span.value_start - copied));
        out.append(address);
        copied = span.value_end;
    }
    out.append(html.substr(copied));
    if (out.size() > k_max_post_html_bytes) {
        std::size_t cut = k_max_post_html_bytes;
        // out[cut] is the first byte to be dropped. If it is a continuation byte, the cut would
        // split a character, so it moves back to the lead byte.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
        const auto lt = out.rfind('<');
        const auto gt = out.rfind('>');
        // A last "<" with no ">" after it is a tag cut in two, so it goes as well.
        if (lt != std::string::npos && (gt == std::string::npos || lt > gt))
            out.resize(lt);
    }
    return out;
}

std::optional<std::string> first_content_image(std::string_view html, const url::Url& base) {
    if (html.find('<') == std::string_view::npos)
        return std::nullopt;
    FirstImage image(base);
    scan_html(html, image);
    return image.found;
}

std::optional<std::string> pick_feed_media_image_url(const MediaContent& content,
                                                     const url::Url& document_address) {
    if (!content.url)
        return std::nullopt;
    if (content.type) {
        const std::string_view type = *content.type;
        const auto slash = type.find('/');
        // Without a slash substr takes the whole type, so "image" passes just as "image/png" does.
        if (type.substr(0, slash) != "image")
            return std::nullopt;
    } else {
        std::string_view path = *content.url;
        // The query and fragment are dropped before the ending is looked at: "a.JPG?w=100" is
        // judged as "a.jpg".
        path = path.substr(0, path.find_first_of("?#"));
        const std::string lower = ascii_lowercase(path);
        static constexpr std::string_view k_endings[] = {".jpg", ".jpeg", ".png", ".webp", ".gif", ".avif"};
        if (std::none_of(std::begin(k_endings), std::end(k_endings),
                         [&](std::string_view e) { return lower.ends_with(e); }))
            return std::nullopt;
    }
    return resolve_http_link(document_address, *content.url);
}

std::optional<std::string> choose_post_thumbnail(const ThumbnailSources& s, const url::Url& document_address,
                                                 const url::Url& content_base) {
    auto from_thumbnails = [&]() -> std::optional<std::string> {
        for (const auto& m : s.media)
            for (const auto& t : m.thumbnails)
                if (auto r = resolve_http_link(document_address, t))
                    return r;
        return std::nullopt;
    };
    // The first source that resolves wins. A JSON feed offers its picture, then media contents of
    // whatever type, then thumbnails; other feeds offer thumbnails, then contents that pass
    // pick_feed_media_image_url, then image enclosures. Both fall back on the first image in the
    // content, then in the summary. Addresses from feed fields resolve against document_address,
    // those inside HTML against content_base.
    if (s.is_json_feed) {
        if (s.json_picture)
            if (auto r = resolve_http_link(document_address, *s.json_picture))
                return r;
        for (const auto& m : s.media)
            for (const auto& c : m.contents)
                if (c.url)
                    if (auto r = resolve_http_link(document_address, *c.url))
                        return r;
        if (auto r = from_thumbnails())
            return r;
    } else {
        if (auto r = from_thumbnails())
            return r;
        for (const auto& m : s.media)
            for (const auto& c : m.contents)
                if (auto r = pick_feed_media_image_url(c, document_address))
                    return r;
        for (const auto& link : s.links)
            if (link.rel == "enclosure" && link.type && link.type->size() > 5 &&
                link.type->starts_with("image/"))
                if (auto r = resolve_http_link(document_address, link.href))
                    return r;
    }
    if (s.content_html)
        if (auto r = first_content_image(*s.content_html, content_base))
            return r;
    if (s.summary_html)
        if (auto r = first_content_image(*s.summary_html, content_base))
            return r;
    return std::nullopt;
}

// True exactly when join_words would return an empty string, so an empty text is blank and an
// ill-formed byte counts as content.
bool is_blank(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            if (!(byte == ' ' || (byte >= '\t' && byte <= '\r') || (byte >= 0x1C && byte <= 0x1F)))
                return false;
            ++pos;
            continue;
        }
        const auto d = utf8::decode_next(text, pos);
        if (!d.valid || !is_white_space(d.scalar))
            return false;
        pos += d.length;
    }
    return true;
}

bool has_at_least_words(std::string_view text, std::size_t count) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        bool space;
        if (c < 0x80) {
            space = is_white_space(c);
            ++pos;
        } else {
            const auto d = utf8::decode_next(text, pos);
            space = d.valid && is_white_space(d.scalar);
            pos += d.length;
        }
        // The count rises only at the first character of a word, and the scan stops as soon as it
        // suffices: "a  bc d" with count 2 ends at the b.
        if (!space && !in_word && ++words >= count)
            return true;
        in_word = !space;
    }
    // A count of 0 is met even by a text without words.
    return count == 0;
}

}  // namespace nt::feeds
