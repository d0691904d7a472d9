/*
 * Walks HTML once from front to back and reports text and tags to a handler in document order. A
 * tag scanner finds the markup; the text between gathers in one buffer with its character
 * references decoded, and that buffer is handed over just before a reported tag and once more when
 * the input runs out. Reference decoding rests on two sorted name tables, one for names closed by
 * a semicolon and one for the older names that may lack it. The handler can end the scan early and
 * can decline the cost of reading attributes.
 */
#include "feeds/html_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/html_tags.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace nt::feeds {

namespace {

// The name is held without its "&" and ";", since lookups pass the bare run of letters and digits.
struct NamedReference {
    std::string_view name;
    std::string_view text;
};

// Must stay sorted by name in byte order, because the lookup is a binary search and would miss an
// entry out of place.
constexpr NamedReference k_named[] = {
#include "feeds/html_entities.inc"
};

// Sorted likewise. Names of 2 to 6 characters can match, as the caller tries no other lengths.
constexpr NamedReference k_legacy[] = {
#include "feeds/html_legacy_entities.inc"
};

// The search yields the first entry not less than the name, which may be a different name or the
// end, hence the equality test.
const NamedReference* find_in(std::span<const NamedReference> table, std::string_view name) {
    const auto it = std::lower_bound(table.begin(), table.end(), name,
                                     [](const NamedReference& r, std::string_view n) { return r.name < n; });
    return it != table.end() && it->name == name ? &*it : nullptr;
}

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The characters the standard reads numeric references 0x80..0x9F as (windows-1252).
constexpr char32_t k_c1_replacements[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// Decodes the reference at raw[pos] == '&' into out; answers the bytes consumed (1 when the
// "&" starts nothing and is copied as it stands).
std::size_t decode_reference_at(std::string& out, std::string_view raw, std::size_t pos, bool in_attribute) {
    const std::size_t n = raw.size();
    std::size_t p = pos + 1;
    if (p < n && raw[p] == '#') {
        ++p;
        const bool hex = p < n && (raw[p] == 'x' || raw[p] == 'X');
        if (hex)
            ++p;
        const std::size_t digits_start = p;
        std::uint64_t value = 0;
        while (p < n && (hex ? is_hex(raw[p]) : is_digit(raw[p]))) {
            const char c = raw[p];
            const unsigned d = is_digit(c) ? static_cast<unsigned>(c - '0')
                                           : static_cast<unsigned>((c | 0x20) - 'a' + 10);
            // Capped one past the last code point, so a long run of digits cannot wrap round to a
            // valid character and still counts as out of range below.
            value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + d, 0x110000);
            ++p;
        }
        // For "&#" or "&#x" with no digits the "&" alone is consumed; the rest is then read as
        // ordinary text.
        if (p == digits_start) {
            out.push_back('&');
            return 1;
        }
        if (p < n && raw[p] == ';')
            ++p;
        char32_t c = static_cast<char32_t>(value);
        // Zero, surrogates and values past U+10FFFF become the replacement character. "&#128;" has
        // the value 0x80, takes entry 0 of the table and gives U+20AC.
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            c = utf8::k_replacement;
        else if (value >= 0x80 && value <= 0x9F)
            c = k_c1_replacements[value - 0x80];
        utf8::append_scalar(out, c);
        return p - pos;
    }
    std::size_t end = p;
    // The limit of 32 bounds the work on a long run of letters after an "&".
    while (end < n && end - p < 32 && is_alnum(raw[end]))
        ++end;
    if (end == p) {
        out.push_back('&');
        return 1;
    }
    const std::string_view run = raw.substr(p, end - p);
    if (end < n && raw[end] == ';') {
        if (const auto* r = find_in(k_named, run)) {
            out.append(r->text);
            return end + 1 - pos;
        }
    }
    // The longest legacy name the run starts with, read without its ";".
    for (std::size_t len = std::min<std::size_t>(run.size(), 6); len >= 2; --len) {
        if (const auto* r = find_in(k_legacy, run.substr(0, len))) {
            const std::size_t after = p + len;
            // In an attribute a name without ";" that runs on into "=" or a letter or digit stays
            // as written, so the link "?a=1&copy=2" keeps its second parameter.
            if (in_attribute && after < n && (raw[after] == '=' || is_alnum(raw[after])))
                break;
            out.append(r->text);
            return after - pos;
        }
    }
    out.push_back('&');
    return 1;
}

void append_decoded(std::string& out, std::string_view raw, bool in_attribute) {
    std::size_t pos = 0;
    while (pos < raw.size()) {
        // References often come back to back; the search is only for the text between.
        const auto amp = raw[pos] == '&' ? pos : raw.find('&', pos);
        const std::string_view plain = raw.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        // NUL characters never reach the document's text.
        for (std::size_t start = 0; start < plain.size();) {
            const auto nul = plain.find('\0', start);
            out.append(plain.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
            if (nul == std::string_view::npos)
                break;
            start = nul + 1;
        }
        if (amp == std::string_view::npos)
            return;
        // At least one byte is consumed for an "&", so the loop moves on.
        pos = amp + decode_reference_at(out, raw, amp, in_attribute);
    }
}

}  // namespace

// Compares exactly, so the wanted name has to be in lower case. The pointer leads into this tag's
// own list and is valid only while that list is unchanged.
const std::string* HtmlTag::attribute(std::string_view wanted) const {
    for (const auto& [name, value] : attributes)
        if (name == wanted)
            return &value;
    return nullptr;
}

void append_html_text(std::string& out, std::string_view raw) { append_decoded(out, raw, false); }

void scan_html(std::string_view html, HtmlScanHandler& handler) {
    html::TagScanner scan(html);
    std::string text;
    // One tag object serves the whole scan, so a handler must copy what it wants to keep after its
    // call returns.
    HtmlTag tag;
    auto flush = [&] {
        if (!text.empty()) {
            handler.text(text);
            text.clear();
        }
    };
    for (;;) {
        auto m = scan.next();
        const std::size_t text_end = m ? m->start : html.size();
        if (text_end > scan.text_from())
            append_decoded(text, html.substr(scan.text_from(), text_end - scan.text_from()), false);
        if (!m)
            break;
        // The buffer is not handed over here, so "a<!-- x -->b" reaches the handler as the single
        // piece "ab".
        if (m->kind == html::MarkupKind::passed_over)
            continue;
        // A tag the text ends in is no tag.
        if (!m->closed)
            break;
        const bool end = m->kind == html::MarkupKind::end_tag;
        tag.name = std::move(m->name);
        tag.end = end;
        tag.attributes.clear();
        if (!end && handler.wants_attributes(tag.name)) {
            html::for_each_attribute(html, *m, [&](std::string_view raw_name, std::string_view raw_value,
                                                   bool has_value) {
                std::string name = ascii_lowercase(raw_name);
                // Tested before the value is decoded, so a repeated name costs no decoding.
                if (tag.attribute(name))
                    return;
                std::string value;
                if (has_value)
                    append_decoded(value, raw_value, true);
                tag.attributes.emplace_back(std::move(name), std::move(value));
            });
        }
        // Comes before the tag call, or the text would arrive after the tag that follows it.
        flush();
        if (!handler.tag(tag))
            return;
        if (end)
            continue;
        // The content of these elements is taken in one piece, so a "<" inside a script opens no
        // tag. It waits in the buffer until the next reported tag or the end of the input.
        const bool rcdata = html::is_escapable_raw_text_element(tag.name);
        if (rcdata || html::is_raw_text_element(tag.name) || tag.name == "plaintext") {
            const std::size_t from = m->end;
            const std::size_t close = tag.name == "plaintext" ? scan.skip_to_end() : scan.skip_raw_text(tag.name);
            const std::string_view content = html.substr(from, close - from);
            if (rcdata)
                append_decoded(text, content, false);
            else
                text.append(content);
        }
    }
    flush();
}

}  // namespace nt::feeds
