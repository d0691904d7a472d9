#pragma once

// Character sets of fetched pages: the encodings and labels of the WHATWG Encoding
// Standard, the browser-like choice of a page's encoding and its decoding to UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nt::web {

enum class Encoding : std::uint8_t {
    utf_8,
    ibm866,
    iso_8859_2,
    iso_8859_3,
    iso_8859_4,
    iso_8859_5,
    iso_8859_6,
    iso_8859_7,
    iso_8859_8,
    iso_8859_8_i,
    iso_8859_10,
    iso_8859_13,
    iso_8859_14,
    iso_8859_15,
    iso_8859_16,
    koi8_r,
    koi8_u,
    macintosh,
    windows_874,
    windows_1250,
    windows_1251,
    windows_1252,
    windows_1253,
    windows_1254,
    windows_1255,
    windows_1256,
    windows_1257,
    windows_1258,
    x_mac_cyrillic,
    gbk,
    gb18030,
    big5,
    euc_jp,
    iso_2022_jp,
    shift_jis,
    euc_kr,
    replacement,
    utf_16be,
    utf_16le,
    x_user_defined,
};

// The standard's name, e.g. "UTF-8", "windows-1252", "Shift_JIS".
std::string_view encoding_name(Encoding encoding);
// The encoding a label names: ASCII white space around it is ignored, letters compared
// without regard to ASCII case. None for an unknown label.
std::optional<Encoding> encoding_for_label(std::string_view label);

struct DecodedPage {
    std::string text;
    Encoding encoding = Encoding::utf_8;
};

// Byte-order mark, then the Content-Type's charset, then a meta declaration in the first
// 16,384 bytes, then a UTF-8 test (an end cut inside a character still counts), then
// windows-1252.
Encoding pick_page_encoding(std::string_view bytes, std::optional<std::string_view> content_type);

// The page as UTF-8 text in the encoding picked above (a byte-order mark wins and is
// dropped); malformed input becomes U+FFFD. Never fails.
DecodedPage decode_page_text(std::string_view bytes, std::optional<std::string_view> content_type);

// Decodes with one encoding, with no byte-order-mark handling.
std::string decode_with(Encoding encoding, std::string_view bytes);

// Valid UTF-8, or valid but for a character cut off at the very end (an answer that broke
// off inside it).
bool reads_as_utf8(std::string_view bytes);

}  // namespace nt::web
