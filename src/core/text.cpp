/*
 * Cuts, counts, cleans, compares and trims UTF-8 text, and turns zero-terminated UTF-16 into
 * UTF-8. The character walks advance by the length that utf8::decode_next reports, so an
 * ill-formed sequence is passed as a unit and kept as text instead of raising an error. Trimming
 * answers a view into its argument, which must outlive the result; the other text results are
 * copies.
 */
#include "core/text.hpp"

#include <algorithm>
#include <charconv>

#include "core/json_write.hpp"
#include "core/utf8.hpp"

namespace nt {

namespace {

// Tab and newline stay visible, but carriage return does not, so stripping turns CR LF into LF.
// The zero-width joiner U+200D is in the set too, so joined emoji fall apart into their parts.
bool is_invisible(char32_t c) {
    return (c <= 0x1F && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F) ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

bool is_high_surrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

template <typename Unit>
std::string decode_utf16_until_nul(std::span<const Unit> units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto u = static_cast<char16_t>(units[i]);
        if (u == 0)
            break;
        if (is_high_surrogate(u)) {
            const bool paired =
                i + 1 < units.size() && is_low_surrogate(static_cast<char16_t>(units[i + 1]));
            // An unpaired high surrogate is dropped: D83D 0041 gives just "A".
            if (!paired)
                continue;  // the next unit is decoded on its own
            // Advancing i here consumes the low half. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            const auto low = static_cast<char16_t>(units[++i]);
            utf8::append_scalar(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (low - 0xDC00));
        } else if (!is_low_surrogate(u)) {
            utf8::append_scalar(out, u);
        }
    }
    return out;
}

}  // namespace

// Counts decoded characters, not bytes: the first 2 of "aéb" take 3 bytes. A text with fewer than
// n characters is copied whole.
std::string take_first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
        pos += utf8::decode_next(text, pos).length;
    }
    return std::string(text.substr(0, pos));
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count)
        pos += utf8::decode_next(text, pos).length;
    return count;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b,
                              [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string strip_invisible_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const utf8::Decoded d = utf8::decode_next(text, pos);
        // Ill-formed bytes are copied as they stand; only a validly decoded character can be
        // removed.
        if (!d.valid || !is_invisible(d.scalar))
            out.append(text.substr(pos, d.length));
        pos += d.length;
    }
    return out;
}

std::string utf16_until_nul_to_string(std::span<const char16_t> units) {
    return decode_utf16_until_nul(units);
}

std::string utf16_until_nul_to_string(std::span<const std::uint16_t> units) {
    return decode_utf16_until_nul(units);
}

// Stops at the first byte that is no ASCII digit: with n = 4, "2024-05" gives "2024", "12ab" gives
// "12" and "ab" gives an empty string.
std::string take_leading_digits(std::string_view text, std::size_t n) {
    std::size_t len = 0;
    while (len < n && len < text.size() && text[len] >= '0' && text[len] <= '9')
        ++len;
    return std::string(text.substr(0, len));
}

// Appends only the member, such as "status":404; the caller writes the braces and must say whether
// a comma is needed.
void serialize_page_status_field(std::string& out, bool object_has_keys, std::uint16_t status) {
    if (object_has_keys)
        out.push_back(',');
    json::write_json_string_value(out, "status");
    out.push_back(':');
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, status);
    (void)ec;  // five digits always fit
    out.append(buf, end);
}

void serialize_page_status_field(json::JsonWriter& writer, std::uint16_t status) {
    writer.key("status").unsigned_integer(status);
}

// The Unicode White_Space set. The zero-width space U+200B is not in it, so trimming keeps that
// character.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto d = utf8::decode_next(text, begin);
        if (!d.valid || !is_white_space(d.scalar))
            break;
        begin += d.length;
    }
    // The end is found from the back. Every byte that is no continuation byte starts a
    // character (or an ill-formed sequence) of the text read from the front, and a sequence
    // is at most four bytes long; so the last one starts at the first such byte at most four
    // bytes back, unless what follows it there is ill-formed, which is text.
    std::size_t end = text.size();
    while (end > begin) {
        // Bounded by begin, so the search does not go back into what the front loop removed. For
        // "a" followed by U+3000 (E3 80 80), end is 4, start moves from 3 to 1, and end becomes 1.
        const std::size_t floor = end - std::min<std::size_t>(end - begin, 4);
        std::size_t start = end - 1;
        while (start > floor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto d = utf8::decode_next(text, start);
        // The length test catches stray bytes: in "a", 20, 80 the space at 1 ends at 2, not 3, so
        // the trailing 80 counts as text and trimming stops.
        if (start + d.length != end || !d.valid || !is_white_space(d.scalar))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace nt
