#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nt {

namespace json {
class JsonWriter;
}

// The first n characters (Unicode scalar values) of a UTF-8 text, or all of it when it has
// fewer; a cut always falls on a character boundary. Ill-formed input is never split or
// repaired: each ill-formed sequence (its maximal subpart, see utf8::decode_next) counts as
// one character and its bytes are copied unchanged.
std::string take_first_chars(std::string_view text, std::size_t n);

// How many characters (Unicode scalar values) a UTF-8 text holds, counted as
// take_first_chars counts them.
std::size_t count_chars(std::string_view text);

constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
// The text with A-Z lowered; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The text without C0 controls other than tab and line feed, DEL and the C1 controls, the
// zero-width and direction marks U+200B..U+200F, the bidirectional embeddings and
// overrides U+202A..U+202E, U+2060..U+2069 and the byte order mark. Ill-formed bytes are
// not characters of any set and are kept unchanged.
std::string strip_invisible_chars(std::string_view text);

// Decodes UTF-16 code units up to the first NUL (or the end). Unpaired surrogates are
// dropped without a replacement character.
std::string utf16_until_nul_to_string(std::span<const char16_t> units);
std::string utf16_until_nul_to_string(std::span<const std::uint16_t> units);

// At most n leading ASCII digits of the text.
std::string take_leading_digits(std::string_view text, std::size_t n);

// Writes "status":<status> into the JSON object under way in out; object_has_keys says
// whether the object already holds a key, so that a comma goes first.
void serialize_page_status_field(std::string& out, bool object_has_keys, std::uint16_t status);
// The same through a writer, which knows itself whether a comma is due.
void serialize_page_status_field(json::JsonWriter& writer, std::uint16_t status);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// The text without White_Space characters at either end; ill-formed bytes count as text.
std::string_view trim_white_space(std::string_view text);

}  // namespace nt
