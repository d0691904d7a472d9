/*
 * Finds out which character encoding a page's bytes are in and turns them into UTF-8 text.
 * decode_page_text asks pick_page_encoding, which tries a byte order mark, the Content-Type
 * header, a meta tag and the look of the bytes, in that order; decode_with then sends the bytes to
 * the decoder for that encoding. Encoding names from the header and the meta tag both pass through
 * encoding_for_label. Bad input never makes a decoder fail: it leaves a replacement character and
 * reading goes on. Nothing is kept from one call to the next, and the tables are constant.
 */
#include "web/charset.hpp"


#include <algorithm>
#include <array>
#include <vector>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace nt::web {

namespace {

using E = Encoding;

// Labels are stored in lower case, since the lookup lowers its key before comparing.
struct Label {
    std::string_view label;
    Encoding encoding;
};

// Every label of the Encoding Standard, in byte order for a binary search.
constexpr Label k_labels[] = {
    {"866", E::ibm866},
    {"ansi_x3.4-1968", E::windows_1252},
    {"arabic", E::iso_8859_6},
    {"ascii", E::windows_1252},
    {"asmo-708", E::iso_8859_6},
    {"big5", E::big5},
    {"big5-hkscs", E::big5},
    {"chinese", E::gbk},
    {"cn-big5", E::big5},
    {"cp1250", E::windows_1250},
    {"cp1251", E::windows_1251},
    {"cp1252", E::windows_1252},
    {"cp1253", E::windows_1253},
    {"cp1254", E::windows_1254},
    {"cp1255", E::windows_1255},
    {"cp1256", E::windows_1256},
    {"cp1257", E::windows_1257},
    {"cp1258", E::windows_1258},
    {"cp819", E::windows_1252},
    {"cp866", E::ibm866},
    {"csbig5", E::big5},
    {"cseuckr", E::euc_kr},
    {"cseucpkdfmtjapanese", E::euc_jp},
    {"csgb2312", E::gbk},
    {"csibm866", E::ibm866},
    {"csiso2022jp", E::iso_2022_jp},
    {"csiso2022kr", E::replacement},
    {"csiso58gb231280", E::gbk},
    {"csiso88596e", E::iso_8859_6},
    {"csiso88596i", E::iso_8859_6},
    {"csiso88598e", E::iso_8859_8},
    {"csiso88598i", E::iso_8859_8_i},
    {"csisolatin1", E::windows_1252},
    {"csisolatin2", E::iso_8859_2},
    {"csisolatin3", E::iso_8859_3},
    {"csisolatin4", E::iso_8859_4},
    {"csisolatin5", E::windows_1254},
    {"csisolatin6", E::iso_8859_10},
    {"csisolatin9", E::iso_8859_15},
    {"csisolatinarabic", E::iso_8859_6},
    {"csisolatincyrillic", E::iso_8859_5},
    {"csisolatingreek", E::iso_8859_7},
    {"csisolatinhebrew", E::iso_8859_8},
    {"cskoi8r", E::koi8_r},
    {"csksc56011987", E::euc_kr},
    {"csmacintosh", E::macintosh},
    {"csshiftjis", E::shift_jis},
    {"csunicode", E::utf_16le},
    {"cyrillic", E::iso_8859_5},
    {"dos-874", E::windows_874},
    {"ecma-114", E::iso_8859_6},
    {"ecma-118", E::iso_8859_7},
    {"elot_928", E::iso_8859_7},
    {"euc-jp", E::euc_jp},
    {"euc-kr", E::euc_kr},
    {"gb18030", E::gb18030},
    {"gb2312", E::gbk},
    {"gb_2312", E::gbk},
    {"gb_2312-80", E::gbk},
    {"gbk", E::gbk},
    {"greek", E::iso_8859_7},
    {"greek8", E::iso_8859_7},
    {"hebrew", E::iso_8859_8},
    {"hz-gb-2312", E::replacement},
    {"ibm819", E::windows_1252},
    {"ibm866", E::ibm866},
    {"iso-10646-ucs-2", E::utf_16le},
    {"iso-2022-cn", E::replacement},
    {"iso-2022-cn-ext", E::replacement},
    {"iso-2022-jp", E::iso_2022_jp},
    {"iso-2022-kr", E::replacement},
    {"iso-8859-1", E::windows_1252},
    {"iso-8859-10", E::iso_8859_10},
    {"iso-8859-11", E::windows_874},
    {"iso-8859-13", E::iso_8859_13},
    {"iso-8859-14", E::iso_8859_14},
    {"iso-8859-15", E::iso_8859_15},
    {"iso-8859-16", E::iso_8859_16},
    {"iso-8859-2", E::iso_8859_2},
    {"iso-8859-3", E::iso_8859_3},
    {"iso-8859-4", E::iso_8859_4},
    {"iso-8859-5", E::iso_8859_5},
    {"iso-8859-6", E::iso_8859_6},
    {"iso-8859-6-e", E::iso_8859_6},
    {"iso-8859-6-i", E::iso_8859_6},
    {"iso-8859-7", E::iso_8859_7},
    {"iso-8859-8", E::iso_8859_8},
    {"iso-8859-8-e", E::iso_8859_8},
    {"iso-8859-8-i", E::iso_8859_8_i},
    {"iso-8859-9", E::windows_1254},
    {"iso-ir-100", E::windows_1252},
    {"iso-ir-101", E::iso_8859_2},
    {"iso-ir-109", E::iso_8859_3},
    {"iso-ir-110", E::iso_8859_4},
    {"iso-ir-126", E::iso_8859_7},
    {"iso-ir-127", E::iso_8859_6},
    {"iso-ir-138", E::iso_8859_8},
    {"iso-ir-144", E::iso_8859_5},
    {"iso-ir-148", E::windows_1254},
    {"iso-ir-149", E::euc_kr},
    {"iso-ir-157", E::iso_8859_10},
    {"iso-ir-58", E::gbk},
    {"iso8859-1", E::windows_1252},
    {"iso8859-10", E::iso_8859_10},
    {"iso8859-11", E::windows_874},
    {"iso8859-13", E::iso_8859_13},
    {"iso8859-14", E::iso_8859_14},
    {"iso8859-15", E::iso_8859_15},
    {"iso8859-2", E::iso_8859_2},
    {"iso8859-3", E::iso_8859_3},
    {"iso8859-4", E::iso_8859_4},
    {"iso8859-5", E::iso_8859_5},
    {"iso8859-6", E::iso_8859_6},
    {"iso8859-7", E::iso_8859_7},
    {"iso8859-8", E::iso_8859_8},
    {"iso8859-9", E::windows_1254},
    {"iso88591", E::windows_1252},
    {"iso885910", E::iso_8859_10},
    {"iso885911", E::windows_874},
    {"iso885913", E::iso_8859_13},
    {"iso885914", E::iso_8859_14},
    {"iso885915", E::iso_8859_15},
    {"iso88592", E::iso_8859_2},
    {"iso88593", E::iso_8859_3},
    {"iso88594", E::iso_8859_4},
    {"iso88595", E::iso_8859_5},
    {"iso88596", E::iso_8859_6},
    {"iso88597", E::iso_8859_7},
    {"iso88598", E::iso_8859_8},
    {"iso88599", E::windows_1254},
    {"iso_8859-1", E::windows_1252},
    {"iso_8859-15", E::iso_8859_15},
    {"iso_8859-1:1987", E::windows_1252},
    {"iso_8859-2", E::iso_8859_2},
    {"iso_8859-2:1987", E::iso_8859_2},
    {"iso_8859-3", E::iso_8859_3},
    {"iso_8859-3:1988", E::iso_8859_3},
    {"iso_8859-4", E::iso_8859_4},
    {"iso_8859-4:1988", E::iso_8859_4},
    {"iso_8859-5", E::iso_8859_5},
    {"iso_8859-5:1988", E::iso_8859_5},
    {"iso_8859-6", E::iso_8859_6},
    {"iso_8859-6:1987", E::iso_8859_6},
    {"iso_8859-7", E::iso_8859_7},
    {"iso_8859-7:1987", E::iso_8859_7},
    {"iso_8859-8", E::iso_8859_8},
    {"iso_8859-8:1988", E::iso_8859_8},
    {"iso_8859-9", E::windows_1254},
    {"iso_8859-9:1989", E::windows_1254},
    {"koi", E::koi8_r},
    {"koi8", E::koi8_r},
    {"koi8-r", E::koi8_r},
    {"koi8-ru", E::koi8_u},
    {"koi8-u", E::koi8_u},
    {"koi8_r", E::koi8_r},
    {"korean", E::euc_kr},
    {"ks_c_5601-1987", E::euc_kr},
    {"ks_c_5601-1989", E::euc_kr},
    {"ksc5601", E::euc_kr},
    {"ksc_5601", E::euc_kr},
    {"l1", E::windows_1252},
    {"l2", E::iso_8859_2},
    {"l3", E::iso_8859_3},
    {"l4", E::iso_8859_4},
    {"l5", E::windows_1254},
    {"l6", E::iso_8859_10},
    {"l9", E::iso_8859_15},
    {"latin1", E::windows_1252},
    {"latin2", E::iso_8859_2},
    {"latin3", E::iso_8859_3},
    {"latin4", E::iso_8859_4},
    {"latin5", E::windows_1254},
    {"latin6", E::iso_8859_10},
    {"logical", E::iso_8859_8_i},
    {"mac", E::macintosh},
    {"macintosh", E::macintosh},
    {"ms932", E::shift_jis},
    {"ms_kanji", E::shift_jis},
    {"replacement", E::replacement},
    {"shift-jis", E::shift_jis},
    {"shift_jis", E::shift_jis},
    {"sjis", E::shift_jis},
    {"sun_eu_greek", E::iso_8859_7},
    {"tis-620", E::windows_874},
    {"ucs-2", E::utf_16le},
    {"unicode", E::utf_16le},
    {"unicode-1-1-utf-8", E::utf_8},
    {"unicode11utf8", E::utf_8},
    {"unicode20utf8", E::utf_8},
    {"unicodefeff", E::utf_16le},
    {"unicodefffe", E::utf_16be},
    {"us-ascii", E::windows_1252},
    {"utf-16", E::utf_16le},
    {"utf-16be", E::utf_16be},
    {"utf-16le", E::utf_16le},
    {"utf-8", E::utf_8},
    {"utf8", E::utf_8},
    {"visual", E::iso_8859_8},
    {"windows-1250", E::windows_1250},
    {"windows-1251", E::windows_1251},
    {"windows-1252", E::windows_1252},
    {"windows-1253", E::windows_1253},
    {"windows-1254", E::windows_1254},
    {"windows-1255", E::windows_1255},
    {"windows-1256", E::windows_1256},
    {"windows-1257", E::windows_1257},
    {"windows-1258", E::windows_1258},
    {"windows-31j", E::shift_jis},
    {"windows-874", E::windows_874},
    {"windows-949", E::euc_kr},
    {"x-cp1250", E::windows_1250},
    {"x-cp1251", E::windows_1251},
    {"x-cp1252", E::windows_1252},
    {"x-cp1253", E::windows_1253},
    {"x-cp1254", E::windows_1254},
    {"x-cp1255", E::windows_1255},
    {"x-cp1256", E::windows_1256},
    {"x-cp1257", E::windows_1257},
    {"x-cp1258", E::windows_1258},
    {"x-euc-jp", E::euc_jp},
    {"x-gbk", E::gbk},
    {"x-mac-cyrillic", E::x_mac_cyrillic},
    {"x-mac-roman", E::macintosh},
    {"x-mac-ukrainian", E::x_mac_cyrillic},
    {"x-sjis", E::shift_jis},
    {"x-unicode20utf8", E::utf_8},
    {"x-user-defined", E::x_user_defined},
    {"x-x-big5", E::big5},
};

// One row per encoding. The row's position is its key, so a change in the order of the Encoding
// values must be made in k_info too.
struct Info {
    std::string_view name;
    // The index of a single-byte encoding (bytes 80 to FF), else null.
    const std::uint16_t* single_byte;
};

#include "web/encoding_indexes.inc"

// Indexed by Encoding.
constexpr Info k_info[] = {
    {"UTF-8", nullptr},
    {"IBM866", k_index_ibm866},
    {"ISO-8859-2", k_index_iso_8859_2},
    {"ISO-8859-3", k_index_iso_8859_3},
    {"ISO-8859-4", k_index_iso_8859_4},
    {"ISO-8859-5", k_index_iso_8859_5},
    {"ISO-8859-6", k_index_iso_8859_6},
    {"ISO-8859-7", k_index_iso_8859_7},
    {"ISO-8859-8", k_index_iso_8859_8},
    {"ISO-8859-8-I", k_index_iso_8859_8},
    {"ISO-8859-10", k_index_iso_8859_10},
    {"ISO-8859-13", k_index_iso_8859_13},
    {"ISO-8859-14", k_index_iso_8859_14},
    {"ISO-8859-15", k_index_iso_8859_15},
    {"ISO-8859-16", k_index_iso_8859_16},
    {"KOI8-R", k_index_koi8_r},
    {"KOI8-U", k_index_koi8_u},
    {"macintosh", k_index_macintosh},
    {"windows-874", k_index_windows_874},
    {"windows-1250", k_index_windows_1250},
    {"windows-1251", k_index_windows_1251},
    {"windows-1252", k_index_windows_1252},
    {"windows-1253", k_index_windows_1253},
    {"windows-1254", k_index_windows_1254},
    {"windows-1255", k_index_windows_1255},
    {"windows-1256", k_index_windows_1256},
    {"windows-1257", k_index_windows_1257},
    {"windows-1258", k_index_windows_1258},
    {"x-mac-cyrillic", k_index_x_mac_cyrillic},
    {"GBK", nullptr},
    {"gb18030", nullptr},
    {"Big5", nullptr},
    {"EUC-JP", nullptr},
    {"ISO-2022-JP", nullptr},
    {"Shift_JIS", nullptr},
    {"EUC-KR", nullptr},
    {"replacement", nullptr},
    {"UTF-16BE", nullptr},
    {"UTF-16LE", nullptr},
    {"x-user-defined", nullptr},
};

// There is no range check: the value must be a declared Encoding with a row in k_info.
const Info& info_of(Encoding e) { return k_info[static_cast<std::size_t>(e)]; }

// The vertical tab is left out, so this differs from the C library's isspace.
bool is_ascii_space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view trim_ascii_space(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// The decoders of the Encoding Standard, byte by byte. ICU's converters differ from them
// in how many bytes an error takes and in some mappings (gb18030's 80, Big5's HKSCS
// additions, Shift_JIS's 80 and A0), and pages must read as a browser reads them.

constexpr char32_t k_error = 0xFFFFFFFF;

// Collects the UTF-8 output of a decoder. A decoder reports bad input through error(), or by
// passing k_error to put(), and both write the same replacement character.
struct Out {
    std::string text;
    void put(char32_t c) {
        // ASCII takes the short way as a single byte. k_error must not reach append_scalar as it
        // stands, because it is no code point.
        if (c < 0x80)
            text.push_back(static_cast<char>(c));
        else
            utf8::append_scalar(text, c == k_error ? utf8::k_replacement : c);
    }
    void error() { utf8::append_scalar(text, utf8::k_replacement); }
};

// The cast matters because char may be signed: a byte of 0x81 would otherwise turn negative and
// fail the range tests of the decoders.
std::uint8_t byte_at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

// Needs a non-null index of 128 entries, one for each byte from 0x80 to 0xFF.
std::string decode_single_byte(const std::uint16_t* index, std::string_view bytes) {
    Out out;
    out.text.reserve(bytes.size() + bytes.size() / 2);
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (b < 0x80) {
            out.text.push_back(c);
        } else {
            // Byte 0xE9, for example, reads entry 0x69. A zero entry marks a byte that the
            // encoding leaves undefined.
            const std::uint16_t cp = index[b - 0x80];
            if (cp == 0)
                out.error();
            else
                out.put(cp);
        }
    }
    // A member of a local object is not moved by a plain return, so without std::move the whole
    // text would be copied.
    return std::move(out.text);
}

std::string decode_x_user_defined(std::string_view bytes) {
    Out out;
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        // The upper half lands in the private use area: 0x80 becomes U+F780 and 0xFF becomes
        // U+F7FF, so the original byte can be told from the character.
        out.put(b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
    }
    return std::move(out.text);
}

// Maps the pointer of a four-byte sequence to a code point. The table holds pairs of a first
// pointer and a first code point, and inside a range both count up together.
char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
    // These pointers belong to no range. Without the test the search would still settle on the
    // nearest lower pair and make up a character.
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575)
        return k_error;
    // A single exception that the ranges do not cover, so it is answered before the search.
    if (pointer == 7457)
        return 0xE7C7;
    constexpr std::size_t pairs = std::size(k_index_gb18030_ranges) / 2;
    std::size_t lo = 0, hi = pairs;
    // Keeps pair lo starting at or below the pointer and pair hi, if there is one, starting above
    // it; when they are neighbours, lo is the range that holds the pointer. This relies on the
    // pairs being sorted by pointer.
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (k_index_gb18030_ranges[2 * mid] <= pointer)
            lo = mid;
        else
            hi = mid;
    }
    return k_index_gb18030_ranges[2 * lo + 1] + (pointer - k_index_gb18030_ranges[2 * lo]);
}

// Reads one-, two- and four-byte sequences. Bytes held back wait in first, second and third, and i
// is moved back when a sequence breaks, so that only its first byte is lost.
std::string decode_gb18030(std::string_view b) {
    Out out;
    out.text.reserve(b.size() * 3 / 2);
    // Zero means that nothing is held. That works because the bytes stored here are never zero:
    // first and third are at least 0x81 and second is at least 0x30.
    std::uint8_t first = 0, second = 0, third = 0;
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t byte = byte_at(b, i);
        // The longest held sequence is tested first, because a held third byte implies a held
        // first and second too.
        if (third != 0) {
            if (byte < 0x30 || byte > 0x39) {
                first = second = third = 0;
                out.error();
                // In 81 30 81 41 the 41 breaks the sequence: the first 81 becomes an error, 30 is
                // read as the digit 0, and 81 41 is then tried as a pair.
                i -= 2;  // second, third and this byte are read again
                continue;
            }
            // Mixed-radix number: the second and fourth bytes have 10 values each and the third
            // has 126, hence 1260 and 12600. The bytes 90 30 81 30 give 15 * 12600 = 189000, the
            // first pointer after the gap that gb18030_ranges_code_point refuses.
            const std::uint32_t pointer = (first - 0x81u) * 12600 + (second - 0x30u) * 1260 +
                                          (third - 0x81u) * 10 + byte - 0x30u;
            first = second = third = 0;
            out.put(gb18030_ranges_code_point(pointer));
            ++i;
            continue;
        }
        if (second != 0) {
            if (byte >= 0x81 && byte <= 0xFE) {
                third = byte;
                ++i;
                continue;
            }
            first = second = 0;
            out.error();
            i -= 1;  // second and this byte are read again
            continue;
        }
        // With one byte held, a digit opens a four-byte sequence and any other byte has to
        // complete a pair. The two cannot be confused, since pair trails start at 0x40.
        if (first != 0) {
            if (byte >= 0x30 && byte <= 0x39) {
                second = byte;
                ++i;
                continue;
            }
            const std::uint8_t lead = first;
            first = 0;
            char32_t cp = k_error;
            // 0x7F is no trail, so the trails above it move down by one to leave no hole: 0x7E
            // gives 62 and 0x80 gives 63. That makes 190 trails for each lead.
            const unsigned offset = byte < 0x7F ? 0x40 : 0x41;
            if ((byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFE)) {
                const std::size_t pointer = (lead - 0x81u) * 190 + (byte - offset);
                if (pointer < std::size(k_index_gb18030) && k_index_gb18030[pointer] != 0)
                    cp = k_index_gb18030[pointer];
            }
            if (cp != k_error) {
                out.put(cp);
                ++i;
                continue;
            }
            out.error();
            // An ASCII byte is not swallowed by the broken pair but read again, so a stray lead
            // before "<" does not eat the tag. A higher byte goes with its lead under the one
            // error.
            if (byte >= 0x80)
                ++i;
            continue;
        }
        ++i;
        // A byte with nothing held. 0x80 alone is the euro sign, 0x81 to 0xFE open a sequence, and
        // 0xFF is an error.
        if (byte < 0x80)
            out.put(byte);
        else if (byte == 0x80)
            out.put(0x20AC);
        else if (byte <= 0xFE)
            first = byte;
        else
            out.error();
    }
    // Input that ends inside a sequence leaves one replacement character, however many bytes were
    // held.
    if (first != 0 || second != 0 || third != 0)
        out.error();
    return std::move(out.text);
}

// The lead-and-trail decoders (Big5, Shift_JIS, EUC-KR): `single` takes a byte outside a
// pair and answers false when it leads one; `pair` writes the character a lead and a trail
// name and answers false when they name none. A trail that is ASCII is read again.
template <typename Single, typename Pair>
std::string decode_pairs(std::string_view b, Single single, Pair pair) {
    Out out;
    out.text.reserve(b.size() * 3 / 2);
    std::uint8_t lead = 0;
    // The loop header does not advance i; each branch does so when it has used up the byte, and
    // leaving i alone is how a byte gets read again.
    for (std::size_t i = 0; i < b.size();) {
        const std::uint8_t byte = byte_at(b, i);
        if (lead != 0) {
            const std::uint8_t l = lead;
            // Cleared before pair runs, so a byte that is read again goes to single and the loop
            // cannot stall on it.
            lead = 0;
            // pair must write nothing when it answers false, since an error is written for it
            // here.
            if (pair(l, byte, out)) {
                ++i;
                continue;
            }
            out.error();
            // For Big5 input 81 3C the output is a replacement character followed by "<".
            if (byte >= 0x80)
                ++i;
            continue;
        }
        ++i;
        // single must write its own output, an error included, whenever it answers true; on false
        // the byte is held as the lead.
        if (!single(byte, out))
            lead = byte;
    }
    if (lead != 0)
        out.error();
    return std::move(out.text);
}

// Writes the character at the pointer, or nothing at all when the pointer is past the table or its
// entry is zero. The array is taken by reference so that N is its true size, and the size is
// tested before the entry is read.
template <typename T, std::size_t N>
bool put_indexed(const T (&index)[N], std::size_t pointer, Out& out) {
    if (pointer >= N || index[pointer] == 0)
        return false;
    out.put(index[pointer]);
    return true;
}

std::string decode_big5(std::string_view b) {
    return decode_pairs(
        b,
        [](std::uint8_t byte, Out& out) {
            // Leads run from 0x81 to 0xFE, which leaves 0x80 and 0xFF as errors on their own.
            if (byte >= 0x81 && byte <= 0xFE)
                return false;
            if (byte < 0x80)
                out.put(byte);
            else
                out.error();
            return true;
        },
        [](std::uint8_t l, std::uint8_t byte, Out& out) {
            // Trails come in two blocks of 63 and 94 bytes. Refusing everything else first also
            // keeps the unsigned subtraction below from wrapping around.
            if (!((byte >= 0x40 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xFE)))
                return false;
            // The 157 trails of a lead are numbered without the gap between the blocks: 0x7E gives
            // 62 and 0xA1 gives 63. The bytes 88 62 give 7 * 157 + 34 = 1133.
            const std::size_t pointer = (l - 0x81u) * 157 + (byte - (byte < 0x7F ? 0x40u : 0x62u));
            // Four pointers name a letter with a combining mark.
            const char32_t base = pointer == 1133 || pointer == 1135   ? 0xCA
                                  : pointer == 1164 || pointer == 1166 ? 0xEA
                                                                       : 0;
            // These need two code points, while an index entry holds one, so they are written
            // here. Pointer 1133 becomes U+00CA followed by the macron U+0304, and 1135 takes the
            // caron U+030C instead.
            if (base != 0) {
                out.put(base);
                out.put(pointer == 1133 || pointer == 1164 ? 0x304 : 0x30C);
                return true;
            }
            return put_indexed(k_index_big5, pointer, out);
        });
}

// Besides pairs this has single-byte katakana, which sit between the two blocks of lead bytes.
std::string decode_shift_jis(std::string_view b) {
    return decode_pairs(
        b,
        [](std::uint8_t byte, Out& out) {
            if ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC))
                return false;
            // 0x80 passes through as U+0080. The bytes 0xA1 to 0xDF map in order to the half-width
            // forms U+FF61 to U+FF9F, and 0xA0 and 0xFD to 0xFF are errors.
            if (byte <= 0x80)
                out.put(byte);
            else if (byte >= 0xA1 && byte <= 0xDF)
                out.put(0xFF61 - 0xA1 + byte);
            else
                out.error();
            return true;
        },
        [](std::uint8_t l, std::uint8_t byte, Out& out) {
            if (!((byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFC)))
                return false;
            // Both gaps are closed: lead 0x9F counts as 30 and 0xE0 as 31, and the trail count
            // skips 0x7F, which gives 188 trails for each lead.
            const std::size_t pointer =
                (l - (l < 0xA0 ? 0x81u : 0xC1u)) * 188 + byte - (byte < 0x7F ? 0x40u : 0x41u);
            // Leads 0xF0 to 0xF9 are for private use and are computed, not looked up: F0 40 gives
            // 47 * 188 = 8836 and so U+E000, and the last pointer, 10715, gives U+E757. This has
            // to come before the index lookup.
            if (pointer >= 8836 && pointer <= 10715) {
                out.put(static_cast<char32_t>(0xE000 - 8836 + pointer));
                return true;
            }
            // The same index serves EUC-JP and ISO-2022-JP, which compute their pointers with 94
            // trails for each lead.
            return put_indexed(k_index_jis0208, pointer, out);
        });
}

std::string decode_euc_kr(std::string_view b) {
    return decode_pairs(
        b,
        [](std::uint8_t byte, Out& out) {
            if (byte >= 0x81 && byte <= 0xFE)
                return false;
            if (byte < 0x80)
                out.put(byte);
            else
                out.error();
            return true;
        },
        [](std::uint8_t l, std::uint8_t byte, Out& out) {
            // The range test comes first because a trail below 0x41 would wrap around in the
            // unsigned subtraction. The trails form one block of 190, so B0 A1 gives 47 * 190 + 96
            // = 9026; trails that name nothing are caught by their zero entries.
            return byte >= 0x41 && byte <= 0xFE &&
                   put_indexed(k_index_euc_kr, (l - 0x81u) * 190 + (byte - 0x41u), out);
        });
}
// Has its own loop instead of decode_pairs because a sequence that opens with 0x8F is three bytes
// long.
std::string decode_euc_jp(std::string_view b) {
    Out out;
    out.text.reserve(b.size() * 3 / 2);
    std::uint8_t lead = 0;
    // True while lead holds the second byte of a three-byte sequence, which is then looked up in
    // the JIS X 0212 index.
    bool jis0212 = false;
    for (std::size_t i = 0; i < b.size();) {
        const std::uint8_t byte = byte_at(b, i);
        // After 0x8E a single byte names a half-width katakana, computed as in decode_shift_jis.
        if (lead == 0x8E && byte >= 0xA1 && byte <= 0xDF) {
            lead = 0;
            out.put(0xFF61 - 0xA1 + byte);
            ++i;
            continue;
        }
        // The 0x8F is dropped and this byte takes its place as the lead, with the flag to remember
        // it. The new lead is at least 0xA1, so neither this test nor the one before can match on
        // the next byte.
        if (lead == 0x8F && byte >= 0xA1 && byte <= 0xFE) {
            jis0212 = true;
            lead = byte;
            ++i;
            continue;
        }
        if (lead != 0) {
            const std::uint8_t l = lead;
            lead = 0;
            char32_t cp = k_error;
            // A lead of 0x8E or 0x8F whose next byte did not fit gets here as well; it fails this
            // range test and ends as an error.
            if (l >= 0xA1 && l <= 0xFE && byte >= 0xA1 && byte <= 0xFE) {
                // Both bytes count from 0xA1 in a grid of 94 by 94: A4 A2 gives 3 * 94 + 1 = 283.
                const std::size_t pointer = (l - 0xA1u) * 94 + byte - 0xA1u;
                const std::uint16_t* index = jis0212 ? k_index_jis0212 : k_index_jis0208;
                const std::size_t size = jis0212 ? std::size(k_index_jis0212) : std::size(k_index_jis0208);
                if (pointer < size && index[pointer] != 0)
                    cp = index[pointer];
            }
            // Must be reset on success and on error alike, or the next ordinary pair would be
            // looked up in the wrong index.
            jis0212 = false;
            if (cp != k_error) {
                out.put(cp);
                ++i;
                continue;
            }
            out.error();
            // As in the other decoders, an ASCII byte after a broken sequence is kept and read
            // again.
            if (byte >= 0x80)
                ++i;
            continue;
        }
        ++i;
        if (byte < 0x80)
            out.put(byte);
        else if (byte == 0x8E || byte == 0x8F || (byte >= 0xA1 && byte <= 0xFE))
            lead = byte;
        else
            out.error();
    }
    if (lead != 0)
        out.error();
    return std::move(out.text);
}

// Unlike the other decoders this one has modes: escape sequences switch the meaning of the bytes
// that follow until the next switch. The loop is a state machine over one byte at a time, with the
// end of the input as a step of its own.
std::string decode_iso_2022_jp(std::string_view b) {
    enum class S : std::uint8_t { ascii, roman, katakana, lead_byte, trail_byte, escape_start, escape };
    Out out;
    // state is what the next byte is read as; output_state is the mode set by the last accepted
    // escape, to which a broken escape returns.
    S state = S::ascii, output_state = S::ascii;
    std::uint8_t lead = 0;
    // True from an accepted escape until a byte is read in one of the modes. It serves to notice
    // two escapes with nothing between them.
    bool output = false;
    std::size_t i = 0;
    // The end of the input is one more step (byte -1), as the Standard's end-of-queue.
    while (i <= b.size()) {
        const int byte = i < b.size() ? byte_at(b, i) : -1;
        switch (state) {
            case S::ascii:
            case S::roman:
            case S::katakana:
            case S::lead_byte:
                // An escape can start in any of the four modes. It leaves output alone, so that
                // the escape's end can still see whether anything came before it.
                if (byte == 0x1B) {
                    state = S::escape_start;
                    ++i;
                    continue;
                }
                // The end of the input between characters writes nothing; moving i past the size
                // ends the loop.
                if (byte < 0) {
                    ++i;
                    continue;
                }
                output = false;
                ++i;
                if (state == S::ascii) {
                    if (byte <= 0x7F && byte != 0x0E && byte != 0x0F)
                        out.put(static_cast<char32_t>(byte));
                    else
                        out.error();
                } else if (state == S::roman) {
                    // The roman mode is ASCII except for two places: 0x5C is the yen sign and 0x7E
                    // the overline.
                    if (byte == 0x5C)
                        out.put(0xA5);
                    else if (byte == 0x7E)
                        out.put(0x203E);
                    else if (byte <= 0x7F && byte != 0x0E && byte != 0x0F)
                        out.put(static_cast<char32_t>(byte));
                    else
                        out.error();
                } else if (state == S::katakana) {
                    // Seven-bit katakana: 0x21 becomes U+FF61 and 0x5F becomes U+FF9F.
                    if (byte >= 0x21 && byte <= 0x5F)
                        out.put(0xFF61 - 0x21 + static_cast<char32_t>(byte));
                    else
                        out.error();
                } else {
                    // The first byte of a pair is kept in lead. Any other byte is an error and the
                    // mode stays as it is.
                    if (byte >= 0x21 && byte <= 0x7E) {
                        lead = static_cast<std::uint8_t>(byte);
                        state = S::trail_byte;
                    } else {
                        out.error();
                    }
                }
                continue;
            case S::trail_byte:
                // The escape cuts a pair in half: the lost lead is reported as an error and the
                // escape is still followed.
                if (byte == 0x1B) {
                    state = S::escape_start;
                    out.error();
                    ++i;
                    continue;
                }
                // Set before the byte is looked at, so that after this step the next byte starts a
                // new pair whether or not this one was good.
                state = S::lead_byte;
                if (byte >= 0x21 && byte <= 0x7E) {
                    // The same grid as EUC-JP without the high bits: 24 22 gives 283, as A4 A2
                    // does there. Both bytes lie in 0x21 to 0x7E, so the pointer is at most 8835
                    // and the table must be at least that long, since it is read without a size
                    // test.
                    const std::size_t pointer = (lead - 0x21u) * 94 + static_cast<unsigned>(byte) - 0x21u;
                    if (k_index_jis0208[pointer] != 0)
                        out.put(k_index_jis0208[pointer]);
                    else
                        out.error();
                    ++i;
                    continue;
                }
                out.error();
                // At the end of the input i stays put; the next step meets the end again in the
                // two-byte mode and finishes there without a second error.
                if (byte >= 0)
                    ++i;
                continue;
            case S::escape_start:
                // "$" and "(" are the two bytes that may follow an escape. lead is free to hold
                // the one seen, because no pair is open at this point.
                if (byte == 0x24 || byte == 0x28) {
                    lead = static_cast<std::uint8_t>(byte);
                    state = S::escape;
                    ++i;
                    continue;
                }
                // The escape byte alone is replaced by an error, and the text goes on in the mode
                // that was in force before it.
                output = false;
                state = output_state;
                out.error();
                continue;  // this byte is read again
            case S::escape: {
                const std::uint8_t l = lead;
                lead = 0;
                std::optional<S> next;
                // The third byte names the new mode: "(B" is ASCII, "(J" roman, "(I" katakana, and
                // "$@" and "$B" both select two-byte characters.
                if (l == 0x28 && byte == 0x42)
                    next = S::ascii;
                else if (l == 0x28 && byte == 0x4A)
                    next = S::roman;
                else if (l == 0x28 && byte == 0x49)
                    next = S::katakana;
                else if (l == 0x24 && (byte == 0x40 || byte == 0x42))
                    next = S::lead_byte;
                if (next) {
                    state = output_state = *next;
                    // The old value has to be read before it is overwritten. Two accepted escapes
                    // in a row, such as ESC ( J ESC ( B, leave one replacement character, though
                    // both switches take effect.
                    const bool was_output = output;
                    output = true;
                    if (was_output)
                        out.error();
                    ++i;
                    continue;
                }
                output = false;
                state = output_state;
                out.error();
                // For ESC ( X the output is a replacement character and then "(X" read in the
                // earlier mode. It holds at the end of the input too, where i equals the size and
                // steps back to the last byte.
                --i;  // the lead and this byte are read again
                continue;
            }
        }
    }
    return std::move(out.text);
}

// Reads 16-bit units in the given byte order and joins surrogate pairs; a surrogate without its
// partner becomes a replacement character.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t pairs = bytes.size() / 2;
    std::optional<char32_t> lead;
    for (std::size_t i = 0; i < pairs; ++i) {
        const auto b0 = static_cast<unsigned char>(bytes[2 * i]);
        const auto b1 = static_cast<unsigned char>(bytes[2 * i + 1]);
        const char32_t unit = big_endian ? (char32_t(b0) << 8 | b1) : (char32_t(b1) << 8 | b0);
        if (lead) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // Each half brings ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // U+1F600.
                utf8::append_scalar(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
            // The waiting lead had no partner. The present unit is not lost: it goes on to the
            // tests below and may itself be a new lead.
            utf8::append_scalar(out, utf8::k_replacement);
            lead.reset();
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            lead = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            utf8::append_scalar(out, utf8::k_replacement);
        else
            utf8::append_scalar(out, unit);
    }
    // A waiting lead and an odd last byte give one replacement character between them, not two.
    if (lead || bytes.size() % 2 != 0)
        utf8::append_scalar(out, utf8::k_replacement);
    return out;
}

// Looks for the charset parameter after the media type, in a value such as text/html;
// Charset="UTF-8".
std::optional<Encoding> charset_from_content_type(std::string_view content_type) {
    const auto semicolon = content_type.find(';');
    if (semicolon == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = content_type.substr(semicolon + 1);
    for (;;) {
        const auto end = rest.find(';');
        // On the last parameter end is npos, and substr then takes all that is left.
        const std::string_view parameter = rest.substr(0, end);
        const auto equals = parameter.find('=');
        if (equals != std::string_view::npos &&
            equals_ignoring_ascii_case(trim_ascii_space(parameter.substr(0, equals)), "charset")) {
            std::string_view value = trim_ascii_space(parameter.substr(equals + 1));
            // Quotes of either kind are peeled off each end separately, so an unbalanced pair does
            // no harm to the label.
            while (!value.empty() && (value.front() == '"' || value.front() == '\''))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == '"' || value.back() == '\''))
                value.remove_suffix(1);
            // The first charset parameter decides: if its label is unknown the answer is nothing
            // and later parameters are not tried.
            return encoding_for_label(trim_ascii_space(value));
        }
        if (end == std::string_view::npos)
            return std::nullopt;
        rest = rest.substr(end + 1);
    }
}

// Scans for meta tags as plain text, without parsing the HTML, so a tag inside a comment or a
// script counts as well.
std::optional<Encoding> charset_from_meta(std::string_view bytes) {
    // The search is limited to the first 16384 bytes. Lowering them once makes all the comparisons
    // below ignore case; text is a view of head, which has to stay alive beside it.
    const std::string head = ascii_lowercase(bytes.substr(0, 16384));
    const std::string_view text = head;
    std::size_t at = 0;
    while ((at = text.find("<meta", at)) != std::string_view::npos) {
        // Moves past the match before anything else, so that each continue below goes on to a
        // later tag and the loop ends.
        at += 5;
        const auto close = text.find('>', at);
        const std::string_view tag =
            text.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at);
        // Finding the word anywhere in the tag covers both the charset attribute and the form
        // content="text/html; charset=...". Only its first occurrence in a tag is tried.
        const auto name = tag.find("charset");
        if (name == std::string_view::npos)
            continue;
        std::size_t i = name + 7;
        while (i < tag.size() && is_ascii_space(tag[i]))
            ++i;
        if (i >= tag.size() || tag[i] != '=')
            continue;
        ++i;
        while (i < tag.size() && is_ascii_space(tag[i]))
            ++i;
        if (i < tag.size() && (tag[i] == '"' || tag[i] == '\''))
            ++i;
        // The value ends at a space, quote, slash, semicolon or the end of the tag, so it is read
        // the same way with or without quotes.
        std::size_t end = i;
        while (end < tag.size() && !is_ascii_space(tag[end]) && tag[end] != '"' &&
               tag[end] != '\'' && tag[end] != '/' && tag[end] != ';' && tag[end] != '>')
            ++end;
        const auto found = encoding_for_label(tag.substr(i, end - i));
        // An empty or unknown label does not end the search; a later meta tag may still name a
        // known one.
        if (!found)
            continue;
        // The tag was found by reading single ASCII bytes, which could not have worked in UTF-16,
        // so the claim is wrong and UTF-8 is taken instead.
        if (*found == Encoding::utf_16be || *found == Encoding::utf_16le)
            return Encoding::utf_8;
        if (*found == Encoding::x_user_defined)
            return Encoding::windows_1252;
        return found;
    }
    return std::nullopt;
}

// Answers the encoding and the length of the mark, which decode_page_text needs to cut it off.
std::optional<std::pair<Encoding, std::size_t>> byte_order_mark(std::string_view bytes) {
    if (bytes.size() > 2 && bytes.starts_with("\xEF\xBB\xBF"))
        return std::pair{Encoding::utf_8, std::size_t{3}};
    if (bytes.starts_with("\xFF\xFE"))
        return std::pair{Encoding::utf_16le, std::size_t{2}};
    if (bytes.starts_with("\xFE\xFF"))
        return std::pair{Encoding::utf_16be, std::size_t{2}};
    return std::nullopt;
}

}  // namespace

// The view points at a string literal in the table, so it stays valid for the whole run.
std::string_view encoding_name(Encoding encoding) { return info_of(encoding).name; }

// Plain ASCII and empty input both answer true.
bool reads_as_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto d = utf8::decode_next(bytes, pos);
        if (!d.valid) {
            const auto lead = static_cast<unsigned char>(bytes[pos]);
            // A bad piece is forgiven if it reaches the very end and starts with a byte that can
            // lead a UTF-8 sequence: a page cut off in the middle of a character still counts as
            // UTF-8. A bad piece anywhere earlier answers false.
            return pos + d.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4;
        }
        pos += d.length;
    }
    return true;
}

std::optional<Encoding> encoding_for_label(std::string_view label) {
    label = trim_ascii_space(label);
    // The limit is longer than any label in the table, so nothing is lost, and it keeps the
    // lowered copy below small.
    if (label.empty() || label.size() > 32)
        return std::nullopt;
    const std::string key = ascii_lowercase(label);
    const auto it = std::lower_bound(std::begin(k_labels), std::end(k_labels), key,
                                     [](const Label& l, const std::string& k) { return l.label < k; });
    // lower_bound gives the first label not below the key, which need not be the key: "utf-7"
    // lands on "utf-8" and must be refused here.
    if (it == std::end(k_labels) || it->label != key)
        return std::nullopt;
    return it->encoding;
}

// Stops at the first source that gives an answer; a header or tag with an unknown label counts as
// no answer.
Encoding pick_page_encoding(std::string_view bytes, std::optional<std::string_view> content_type) {
    if (const auto bom = byte_order_mark(bytes))
        return bom->first;
    if (content_type)
        if (const auto e = charset_from_content_type(*content_type))
            return *e;
    if (const auto e = charset_from_meta(bytes))
        return *e;
    // Guessing from the bytes comes last, so a page that declares another encoding is believed
    // even if its bytes are also valid UTF-8.
    if (reads_as_utf8(bytes))
        return Encoding::utf_8;
    return Encoding::windows_1252;
}

// Does not look for a byte order mark; a caller that wants it gone removes it first, as
// decode_page_text does.
std::string decode_with(Encoding encoding, std::string_view bytes) {
    switch (encoding) {
        case Encoding::utf_8:
            return utf8::to_valid(bytes);
        case Encoding::utf_16be:
            return decode_utf16(bytes, true);
        case Encoding::utf_16le:
            return decode_utf16(bytes, false);
        case Encoding::replacement:
            // The content is not decoded at all: any input that is not empty becomes a single
            // replacement character.
            return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
        case Encoding::x_user_defined:
            return decode_x_user_defined(bytes);
        // GBK shares the gb18030 decoder, so four-byte sequences are read under the GBK label too.
        case Encoding::gbk:
        case Encoding::gb18030:
            return decode_gb18030(bytes);
        case Encoding::big5:
            return decode_big5(bytes);
        case Encoding::euc_jp:
            return decode_euc_jp(bytes);
        case Encoding::iso_2022_jp:
            return decode_iso_2022_jp(bytes);
        case Encoding::shift_jis:
            return decode_shift_jis(bytes);
        case Encoding::euc_kr:
            return decode_euc_kr(bytes);
        // What is left are the single-byte encodings. An encoding whose k_info row has a null
        // index needs a case of its own above, or decode_single_byte would read through that null.
        default:
            break;
    }
    return decode_single_byte(info_of(encoding).single_byte, bytes);
}

DecodedPage decode_page_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    Encoding encoding = pick_page_encoding(bytes, content_type);
    // The mark is looked up again because pick_page_encoding does not say how long it is. Without
    // the cut the text would start with U+FEFF.
    if (const auto bom = byte_order_mark(bytes)) {
        encoding = bom->first;
        bytes.remove_prefix(bom->second);
    }
    return {decode_with(encoding, bytes), encoding};
}

}  // namespace nt::web
