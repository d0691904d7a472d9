#pragma once

// Byte-level helpers shared by the URL parser, the host parser and the form reader.
// Internal to the url folder.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace nt::url::detail {

// A set of bytes to percent-encode. Every set also holds all bytes above 0x7E, so a valid
// UTF-8 text is encoded one byte at a time.
class EncodeSet {
  public:
    constexpr bool contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

    constexpr EncodeSet with(std::string_view chars) const {
        EncodeSet s = *this;
        for (char ch : chars) {
            auto c = static_cast<unsigned char>(ch);
            s.bits_[c >> 6] |= std::uint64_t{1} << (c & 63);
        }
        return s;
    }

    static constexpr EncodeSet c0_control() {
        EncodeSet s;
        s.bits_[0] = 0xFFFFFFFFu;                      // 0x00-0x1F
        s.bits_[1] = std::uint64_t{1} << (0x7F - 64);  // 0x7F
        s.bits_[2] = ~std::uint64_t{0};
        s.bits_[3] = ~std::uint64_t{0};
        return s;
    }

  private:
    std::array<std::uint64_t, 4> bits_{};
};

inline constexpr EncodeSet k_c0_control_set = EncodeSet::c0_control();
inline constexpr EncodeSet k_fragment_set = k_c0_control_set.with(" \"<>`");
inline constexpr EncodeSet k_query_set = k_c0_control_set.with(" \"#<>");
inline constexpr EncodeSet k_special_query_set = k_query_set.with("'");
inline constexpr EncodeSet k_path_set = k_query_set.with("?^`{}");
inline constexpr EncodeSet k_userinfo_set = k_path_set.with("/:;=@[\\]|");
inline constexpr EncodeSet k_component_set = k_userinfo_set.with("$%&+,");
inline constexpr EncodeSet k_form_set = k_component_set.with("!'()~");

// Appends `in` to `out`, percent-encoding (upper-case hex) every byte that is in `set`.
void append_percent_encoded(std::string& out, std::string_view in, const EncodeSet& set);

// Appends the percent-decoded bytes of `in` to `out`; a "%" not followed by two hex digits
// stays as it is.
void append_percent_decoded(std::string& out, std::string_view in);

bool is_valid_utf8(std::string_view in);

// Appends `in` decoded as UTF-8 and encoded again, every maximal invalid subsequence
// replaced by U+FFFD (the behaviour of the web's UTF-8 decoder).
void append_utf8_with_replacement(std::string& out, std::string_view in);

constexpr bool is_ascii_alpha(int c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
constexpr bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_hex_digit(int c) {
    return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr int hex_value(int c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

}  // namespace nt::url::detail
