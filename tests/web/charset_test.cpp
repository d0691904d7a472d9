/*
 * Checks how page bytes become UTF-8 text: a label is matched to an encoding, an encoding is
 * picked for a page, and the bytes are decoded with it. The pick weighs a byte order mark first,
 * then the charset of the Content-Type, then a meta element, and last whether the bytes are valid
 * UTF-8. Each test is a table of cases with one loop over it.
 */
#include "web/charset.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nt::web {
namespace {

using namespace std::string_literals;

TEST(Charset, LabelsOfTheStandard) {
    // Case and outer ASCII white space are ignored, so " UTF8\t" matches, while a space or
    // no-break space inside a label gives nothing. The literal with the no-break space is split
    // before its 8 because a hex escape takes in the hex digits that follow it.
    const struct {
        const char* label;
        std::optional<Encoding> encoding;
    } cases[] = {
        {"utf-8", Encoding::utf_8},          {" UTF8\t", Encoding::utf_8},
        {"unicode-1-1-utf-8", Encoding::utf_8}, {"latin1", Encoding::windows_1252},
        {"ISO-8859-1", Encoding::windows_1252}, {"us-ascii", Encoding::windows_1252},
        {"iso-8859-9", Encoding::windows_1254}, {"sjis", Encoding::shift_jis},
        {"windows-31j", Encoding::shift_jis},   {"gb2312", Encoding::gbk},
        {"gb18030", Encoding::gb18030},         {"big5-hkscs", Encoding::big5},
        {"ks_c_5601-1987", Encoding::euc_kr},   {"utf-16", Encoding::utf_16le},
        {"unicodefffe", Encoding::utf_16be},    {"iso-2022-kr", Encoding::replacement},
        {"x-user-defined", Encoding::x_user_defined}, {"koi8-ru", Encoding::koi8_u},
        {"logical", Encoding::iso_8859_8_i},    {"iso_8859-15", Encoding::iso_8859_15},
        {"bogus", std::nullopt},                {"", std::nullopt},
        {"utf-8 x", std::nullopt},              {"utf\xC2\xA0" "8", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encoding_for_label(c.label), c.encoding) << c.label;
    EXPECT_EQ(encoding_name(Encoding::shift_jis), "Shift_JIS");
    EXPECT_EQ(encoding_name(Encoding::windows_1252), "windows-1252");
    EXPECT_EQ(encoding_name(Encoding::utf_16le), "UTF-16LE");
}

// A header with an unknown label falls through to the meta element. A bare charset=utf-8 without a
// media type is not read, so E9 followed by a space, invalid as UTF-8, gives windows_1252. In a
// meta element utf-16 means utf_8 and x-user-defined means windows_1252, but utf-16 in the header
// is taken at its word.
TEST(Charset, PickingTheEncoding) {
    // Puts the meta element behind 16384 bytes, too far in to be found; the E9 after it then
    // decides for windows_1252.
    const std::string long_prefix(16384, ' ');
    const struct {
        // The UTF-16 cases need the s suffix: they hold zero bytes, at which a conversion from a
        // plain literal would end.
        std::string bytes;
        std::optional<std::string> content_type;
        Encoding expected;
    } cases[] = {
        {"\xEF\xBB\xBFhi", "text/html; charset=iso-8859-1", Encoding::utf_8},
        {"\xFF\xFEh\0"s, std::nullopt, Encoding::utf_16le},
        {"\xFE\xFF\0h"s, "text/html; charset=utf-8", Encoding::utf_16be},
        {"abc", "text/html; charset=\"Shift_JIS\"", Encoding::shift_jis},
        {"abc", "text/html;charset='koi8-r' ", Encoding::koi8_r},
        {"abc", "text/html; format=x; CHARSET = gbk", Encoding::gbk},
        {"<meta charset=utf-8>\xE9", "text/html; charset=bogus", Encoding::utf_8},
        {"\xE9 x", "charset=utf-8", Encoding::windows_1252},
        {"abc", "text/html; charset=utf-16", Encoding::utf_16le},
        {"<meta charset=\"utf-16\">", std::nullopt, Encoding::utf_8},
        {"<meta charset=x-user-defined>", std::nullopt, Encoding::windows_1252},
        {"<META HTTP-EQUIV=Content-Type CONTENT='text/html; charset=EUC-JP'>", std::nullopt,
         Encoding::euc_jp},
        {"<meta charset=nonsense><meta charset = 'big5'>", std::nullopt, Encoding::big5},
        {"<meta name=x>", std::nullopt, Encoding::utf_8},
        {long_prefix + "<meta charset=shift_jis>\xE9 x", std::nullopt, Encoding::windows_1252},
        {"caf\xC3\xA9 \xE2\x82", std::nullopt, Encoding::utf_8},
        {"caf\xE9 ok", std::nullopt, Encoding::windows_1252},
        {"\xE9 x", std::nullopt, Encoding::windows_1252},
        // A lone lead byte at the end is a character cut by the size cap.
        {"ok \xE9", std::nullopt, Encoding::utf_8},
        {"", std::nullopt, Encoding::utf_8},
    };
    for (const auto& c : cases) {
        const std::optional<std::string_view> ct =
            c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt;
        EXPECT_EQ(pick_page_encoding(c.bytes, ct), c.expected) << c.bytes;
    }
}

TEST(Charset, Decoding) {
    // Undecodable input becomes U+FFFD, written EF BF BD: one for the cut sequence E2 82, one for
    // the lone D8 ending the UTF-16BE text, one for the whole of "ab" under the replacement
    // encoding. Under windows-1252 the byte 81 passes through as U+0081, and x-user-defined moves
    // 80 up to U+F780. A byte order mark is left out of the text.
    const struct {
        std::string bytes;
        std::optional<std::string> content_type;
        std::string text;
        Encoding encoding;
    } cases[] = {
        {"\xEF\xBB\xBF" "caf\xC3\xA9", "text/html; charset=iso-8859-1", "caf\xC3\xA9",
         Encoding::utf_8},
        {"caf\xC3\xA9 \xE2\x82", std::nullopt, "caf\xC3\xA9 \xEF\xBF\xBD", Encoding::utf_8},
        {"caf\xE9 \x80", std::nullopt, "caf\xC3\xA9 \xE2\x82\xAC", Encoding::windows_1252},
        {"\x81\x8D", "text/html; charset=windows-1252", "\xC2\x81\xC2\x8D",
         Encoding::windows_1252},
        {"\x82\xA0", "text/html; charset=Shift_JIS", "\xE3\x81\x82", Encoding::shift_jis},
        {"\xFF\xFEh\0i\0"s, std::nullopt, "hi", Encoding::utf_16le},
        {"\xFE\xFF\0h\xD8"s, std::nullopt, "h\xEF\xBF\xBD", Encoding::utf_16be},
        {"ab", "text/html; charset=iso-2022-kr", "\xEF\xBF\xBD", Encoding::replacement},
        {"a\x80", "text/html; charset=x-user-defined", "a\xEF\x9E\x80", Encoding::x_user_defined},
        {"\xC1\xE0", "text/html; charset=koi8-r", "\xD0\xB0\xD0\xAE", Encoding::koi8_r},
        {"\xA4\x40", "text/html; charset=big5", "\xE4\xB8\x80", Encoding::big5},
        {"\xB0\xA1", "text/html; charset=euc-kr", "\xEA\xB0\x80", Encoding::euc_kr},
        {"\xD2\xBB", "text/html; charset=gbk", "\xE4\xB8\x80", Encoding::gbk},
        {"\x1B$B$\"\x1B(B", "text/html; charset=iso-2022-jp", "\xE3\x81\x82",
         Encoding::iso_2022_jp},
        {"\xA4\xA2", "text/html; charset=euc-jp", "\xE3\x81\x82", Encoding::euc_jp},
        {"", std::nullopt, "", Encoding::utf_8},
    };
    for (const auto& c : cases) {
        const std::optional<std::string_view> ct =
            c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt;
        const auto page = decode_page_text(c.bytes, ct);
        EXPECT_EQ(page.text, c.text) << c.bytes;
        // Checked besides the text, since an empty page reads the same under several encodings.
        EXPECT_EQ(page.encoding, c.encoding) << c.bytes;
    }
}

}  // namespace
}  // namespace nt::web
