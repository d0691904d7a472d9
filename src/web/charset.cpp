#include "web/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace nt::web {

namespace {

using E = Encoding;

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

struct Info {
    std::string_view name;
    // The ICU converter that decodes it; empty for the encodings decoded here.
    const char* icu;
    bool single_byte;
};

// Indexed by Encoding. GBK decodes as gb18030, Shift_JIS as windows-31j, EUC-KR as
// windows-949 and Big5 as Big5-HKSCS, as the standard's decoders do.
constexpr Info k_info[] = {
    {"UTF-8", "", false},
    {"IBM866", "ibm-866_P100-1995", true},
    {"ISO-8859-2", "ISO-8859-2", true},
    {"ISO-8859-3", "ISO-8859-3", true},
    {"ISO-8859-4", "ISO-8859-4", true},
    {"ISO-8859-5", "ISO-8859-5", true},
    {"ISO-8859-6", "ISO-8859-6", true},
    {"ISO-8859-7", "ISO-8859-7", true},
    {"ISO-8859-8", "ISO-8859-8", true},
    {"ISO-8859-8-I", "ISO-8859-8", true},
    {"ISO-8859-10", "ISO-8859-10", true},
    {"ISO-8859-13", "ISO-8859-13", true},
    {"ISO-8859-14", "ISO-8859-14", true},
    {"ISO-8859-15", "ISO-8859-15", true},
    {"ISO-8859-16", "ISO-8859-16", true},
    {"KOI8-R", "KOI8-R", true},
    {"KOI8-U", "KOI8-U", true},
    {"macintosh", "macos-0_2-10.2", true},
    {"windows-874", "windows-874-2000", true},
    {"windows-1250", "windows-1250", true},
    {"windows-1251", "windows-1251", true},
    {"windows-1252", "windows-1252", true},
    {"windows-1253", "windows-1253", true},
    {"windows-1254", "windows-1254", true},
    {"windows-1255", "windows-1255", true},
    {"windows-1256", "windows-1256", true},
    {"windows-1257", "windows-1257", true},
    {"windows-1258", "windows-1258", true},
    {"x-mac-cyrillic", "macos-7_3-10.2", true},
    {"GBK", "gb18030", false},
    {"gb18030", "gb18030", false},
    {"Big5", "ibm-1375_P100-2008", false},
    {"EUC-JP", "ibm-33722_P12A_P12A-2009_U2", false},
    {"ISO-2022-JP", "ISO_2022,locale=ja,version=0", false},
    {"Shift_JIS", "ibm-943_P15A-2003", false},
    {"EUC-KR", "windows-949-2000", false},
    {"replacement", "", false},
    {"UTF-16BE", "", false},
    {"UTF-16LE", "", false},
    {"x-user-defined", "", false},
};

const Info& info_of(Encoding e) { return k_info[static_cast<std::size_t>(e)]; }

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

// Malformed input becomes U+FFFD whatever the converter's own substitution character.
void to_unicode_replace(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                        UConverterCallbackReason reason, UErrorCode* error) {
    if (reason > UCNV_IRREGULAR)
        return;
    static const UChar replacement = 0xFFFD;
    *error = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr open_converter(const char* name) {
    UErrorCode error = U_ZERO_ERROR;
    ConverterPtr converter(ucnv_open(name, &error));
    if (U_FAILURE(error))
        return nullptr;
    ucnv_setToUCallBack(converter.get(), &to_unicode_replace, nullptr, nullptr, nullptr, &error);
    return converter;
}

void append_utf16(std::string& out, const UChar* units, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            utf8::append_scalar(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else {
            utf8::append_scalar(out, u);
        }
    }
}

// The UTF-8 text of each byte of a single-byte encoding, read once from ICU. In the
// Windows code pages, bytes 80 to 9F that ICU leaves unmapped are the C1 controls of the
// same number, as the standard's indexes have them; other unmapped bytes are U+FFFD.
struct ByteTable {
    std::array<std::string, 256> text;
};

const ByteTable& byte_table(Encoding e) {
    static std::array<std::unique_ptr<ByteTable>, std::size(k_info)> tables;
    static std::array<std::once_flag, std::size(k_info)> once;
    const auto index = static_cast<std::size_t>(e);
    std::call_once(once[index], [&] {
        auto table = std::make_unique<ByteTable>();
        const Info& info = info_of(e);
        const bool windows = info.name.starts_with("windows-");
        auto converter = open_converter(info.icu);
        for (int b = 0; b < 256; ++b) {
            std::string& text = table->text[static_cast<std::size_t>(b)];
            if (e == Encoding::x_user_defined) {
                utf8::append_scalar(text, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
                continue;
            }
            UChar units[4];
            int32_t n = 0;
            if (converter) {
                UErrorCode error = U_ZERO_ERROR;
                const char byte = static_cast<char>(b);
                ucnv_reset(converter.get());
                n = ucnv_toUChars(converter.get(), units, 4, &byte, 1, &error);
                if (U_FAILURE(error))
                    n = 0;
            }
            if (n == 1 && units[0] == 0xFFFD && windows && b >= 0x80 && b <= 0x9F)
                units[0] = static_cast<UChar>(b);
            if (n <= 0) {
                units[0] = (windows && b >= 0x80 && b <= 0x9F) ? static_cast<UChar>(b) : 0xFFFD;
                n = 1;
            }
            append_utf16(text, units, static_cast<std::size_t>(n));
        }
        tables[index] = std::move(table);
    });
    return *tables[index];
}

std::string decode_single_byte(Encoding e, std::string_view bytes) {
    const ByteTable& table = byte_table(e);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            out.push_back(c);
        else
            out.append(table.text[b]);
    }
    return out;
}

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
                utf8::append_scalar(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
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
    if (lead || bytes.size() % 2 != 0)
        utf8::append_scalar(out, utf8::k_replacement);
    return out;
}

std::string decode_icu(Encoding e, std::string_view bytes) {
    auto converter = open_converter(info_of(e).icu);
    if (!converter)
        return utf8::to_valid(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::vector<UChar> buffer(65536);
    const char* source = bytes.data();
    const char* const limit = bytes.data() + bytes.size();
    std::size_t kept = 0;  // a lead surrogate held back from the previous round
    for (;;) {
        UErrorCode error = U_ZERO_ERROR;
        UChar* target = buffer.data() + kept;
        ucnv_toUnicode(converter.get(), &target, buffer.data() + buffer.size(), &source, limit,
                       nullptr, /*flush=*/true, &error);
        const bool more = error == U_BUFFER_OVERFLOW_ERROR;
        std::size_t count = static_cast<std::size_t>(target - buffer.data());
        kept = 0;
        if (more && count > 0 && U16_IS_LEAD(buffer[count - 1])) {
            kept = 1;
            --count;
        }
        // ICU writes the UTF-8 straight into the reply; its input is well formed here.
        const std::size_t at = out.size();
        out.resize(at + count * 3);
        int32_t written = 0;
        UErrorCode to8 = U_ZERO_ERROR;
        u_strToUTF8WithSub(out.data() + at, static_cast<int32_t>(count * 3), &written,
                           buffer.data(), static_cast<int32_t>(count), 0xFFFD, nullptr, &to8);
        out.resize(at + static_cast<std::size_t>(written));
        if (kept)
            buffer[0] = buffer[count];
        if (!more)
            break;
    }
    return out;
}

std::optional<Encoding> charset_from_content_type(std::string_view content_type) {
    const auto semicolon = content_type.find(';');
    if (semicolon == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = content_type.substr(semicolon + 1);
    for (;;) {
        const auto end = rest.find(';');
        const std::string_view parameter = rest.substr(0, end);
        const auto equals = parameter.find('=');
        if (equals != std::string_view::npos &&
            equals_ignoring_ascii_case(trim_ascii_space(parameter.substr(0, equals)), "charset")) {
            std::string_view value = trim_ascii_space(parameter.substr(equals + 1));
            while (!value.empty() && (value.front() == '"' || value.front() == '\''))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == '"' || value.back() == '\''))
                value.remove_suffix(1);
            return encoding_for_label(trim_ascii_space(value));
        }
        if (end == std::string_view::npos)
            return std::nullopt;
        rest = rest.substr(end + 1);
    }
}

std::optional<Encoding> charset_from_meta(std::string_view bytes) {
    const std::string head = ascii_lowercase(bytes.substr(0, 16384));
    const std::string_view text = head;
    std::size_t at = 0;
    while ((at = text.find("<meta", at)) != std::string_view::npos) {
        at += 5;
        const auto close = text.find('>', at);
        const std::string_view tag =
            text.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at);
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
        std::size_t end = i;
        while (end < tag.size() && !is_ascii_space(tag[end]) && tag[end] != '"' &&
               tag[end] != '\'' && tag[end] != '/' && tag[end] != ';' && tag[end] != '>')
            ++end;
        const auto found = encoding_for_label(tag.substr(i, end - i));
        if (!found)
            continue;
        if (*found == Encoding::utf_16be || *found == Encoding::utf_16le)
            return Encoding::utf_8;
        if (*found == Encoding::x_user_defined)
            return Encoding::windows_1252;
        return found;
    }
    return std::nullopt;
}

// Valid UTF-8, or valid but for a character cut off at the very end.
bool reads_as_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto d = utf8::decode_next(bytes, pos);
        if (!d.valid) {
            const auto lead = static_cast<unsigned char>(bytes[pos]);
            return pos + d.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4;
        }
        pos += d.length;
    }
    return true;
}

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

std::string_view encoding_name(Encoding encoding) { return info_of(encoding).name; }

std::optional<Encoding> encoding_for_label(std::string_view label) {
    label = trim_ascii_space(label);
    if (label.empty() || label.size() > 32)
        return std::nullopt;
    const std::string key = ascii_lowercase(label);
    const auto it = std::lower_bound(std::begin(k_labels), std::end(k_labels), key,
                                     [](const Label& l, const std::string& k) { return l.label < k; });
    if (it == std::end(k_labels) || it->label != key)
        return std::nullopt;
    return it->encoding;
}

Encoding pick_page_encoding(std::string_view bytes, std::optional<std::string_view> content_type) {
    if (const auto bom = byte_order_mark(bytes))
        return bom->first;
    if (content_type)
        if (const auto e = charset_from_content_type(*content_type))
            return *e;
    if (const auto e = charset_from_meta(bytes))
        return *e;
    if (reads_as_utf8(bytes))
        return Encoding::utf_8;
    return Encoding::windows_1252;
}

std::string decode_with(Encoding encoding, std::string_view bytes) {
    switch (encoding) {
        case Encoding::utf_8:
            return utf8::to_valid(bytes);
        case Encoding::utf_16be:
            return decode_utf16(bytes, true);
        case Encoding::utf_16le:
            return decode_utf16(bytes, false);
        case Encoding::replacement:
            return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
        default:
            break;
    }
    if (info_of(encoding).single_byte || encoding == Encoding::x_user_defined)
        return decode_single_byte(encoding, bytes);
    return decode_icu(encoding, bytes);
}

DecodedPage decode_page_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    Encoding encoding = pick_page_encoding(bytes, content_type);
    if (const auto bom = byte_order_mark(bytes)) {
        encoding = bom->first;
        bytes.remove_prefix(bom->second);
    }
    return {decode_with(encoding, bytes), encoding};
}

}  // namespace nt::web
