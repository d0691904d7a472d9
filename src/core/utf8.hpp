#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nt::utf8 {

// One step of decoding. An ill-formed sequence comes back as valid == false with the
// replacement character as scalar and the length of its maximal subpart (1 to 3 bytes): the
// bytes a replacing decoder would turn into one U+FFFD. Decoding never reads past the text.
struct Decoded {
    char32_t scalar;
    std::size_t length;
    bool valid;
};

inline constexpr char32_t k_replacement = U'\uFFFD';

// Decodes the sequence starting at byte offset pos; pos must be below text.size().
Decoded decode_next(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a scalar value; a surrogate or a value above U+10FFFF is
// written as U+FFFD so the output is always well formed.
void append_scalar(std::string& out, char32_t scalar);

// True when the whole text is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool is_valid(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD; well-formed text comes back
// unchanged.
std::string to_valid(std::string_view text);

}  // namespace nt::utf8
