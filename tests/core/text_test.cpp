/*
 * Checks the text helpers for cutting, trimming, case folding, stripping, UTF-16 conversion and
 * leading digits, the writing of one JSON field, and the UTF-8 decoder. Most of it is tables of
 * input and expected output, run row by row. One rule links many of the tables: ill-formed UTF-8
 * is split into maximal subparts, and each subpart counts as one character. The trim is also
 * compared with a simple reference version over thousands of generated texts.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <vector>

#include "core/json_write.hpp"
#include "core/utf8.hpp"

namespace nt {
namespace {

TEST(TakeFirstChars, CountsCharactersNotBytes) {
    struct Case {
        std::string_view text;
        std::size_t n;
        std::string_view expected;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: "\xfeab"
    // would be read as one oversized escape, not as a byte and two letters.
    const Case cases[] = {
        {"h\u00e9llo", 2, "h\u00e9"},
        {"h\u00e9llo", 10, "h\u00e9llo"},
        {"h\u00e9llo", 5, "h\u00e9llo"},
        {"h\u00e9llo", 0, ""},
        {"", 3, ""},
        {"\U0001F600x", 1, "\U0001F600"},
        {"a\U0001F600b", 2, "a\U0001F600"},
        {"\u20ac\u20ac\u20ac", 2, "\u20ac\u20ac"},
        // Ill-formed input: each maximal ill-formed subpart is one character, bytes kept.
        {"\xff\xfe"
         "ab",
         1, "\xff"},
        {"\xff\xfe"
         "ab",
         3,
         "\xff\xfe"
         "a"},
        {"\xe2\x82"
         "ab",
         1, "\xe2\x82"},  // a cut-off three-byte sequence
        {"a\xe2\x82", 5, "a\xe2\x82"},
        {"\xc0\xaf"
         "z",
         2, "\xc0\xaf"},  // overlong: two lone bytes
        {"\xed\xa0\x80"
         "z",
         3, "\xed\xa0\x80"},  // encoded surrogate: three lone bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take_first_chars(c.text, c.n), c.expected) << c.text << " n=" << c.n;
        // Counting agrees with cutting: the whole text is count_chars long, a cut at most n.
        EXPECT_EQ(take_first_chars(c.text, count_chars(c.text)), c.text) << c.text;
        // For the bytes ff fe followed by "ab", the text has 4 characters. A cut at 3 must
        // therefore count 3, and a cut at 10 would count 4.
        EXPECT_EQ(count_chars(c.expected), std::min(c.n, count_chars(c.text))) << c.text;
    }
    // Seven bytes, of lengths 4, 2 and 1, make three characters.
    EXPECT_EQ(count_chars("\U0001F600\u00e9a"), 3u);
}

// The ends found by reading every character from the front, as the trim is defined.
std::string_view trim_from_the_front(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto d = utf8::decode_next(text, begin);
        // An ill-formed subpart is text, so it ends the leading white space just as a letter does.
        if (!d.valid || !is_white_space(d.scalar))
            break;
        begin += d.length;
    }
    // end moves only past characters that are kept, so trailing white space never pulls it along.
    // For " a b " begin is 1 and end goes to 2 and then 4, giving "a b". If all is white space,
    // begin reaches the size and the result is empty.
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        const auto d = utf8::decode_next(text, pos);
        pos += d.length;
        if (!d.valid || !is_white_space(d.scalar))
            end = pos;
    }
    return text.substr(begin, end - begin);
}

// Finding the end of the text by stepping backwards is delicate when the tail is ill-formed,
// because a continuation byte may belong to a character or stand alone. The results must match
// those of a forward read.
TEST(TrimWhiteSpace, EndsAsReadFromTheFrontWithIllFormedTails) {
    const struct {
        std::string_view text;
        std::string_view trimmed;
    } cases[] = {
        {"  a b \t\n", "a b"},
        {"\u00a0\u3000x\u2028\u00a0", "x"},
        {" \u2009 ", ""},
        {"", ""},
        {"a \xE2\x80", "a \xE2\x80"},    // a cut sequence is text
        {"a\x80 ", "a\x80"},                // so is a lone continuation byte
        {"a \xE2\x80\xA8\x80", "a \xE2\x80\xA8\x80"},
        {"\x80\x80\x80\x80\x80 ", "\x80\x80\x80\x80\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    // Every text of up to four pieces of white space, letters and ill-formed bytes.
    const std::string_view pieces[] = {" ",   "a",         "\xC2\xA0",     "\xE2\x80\xA8", "\x80",
                                       "\xE2", "\xE2\x80", "\xF0\x9F\x98", "\xED\xA0\x80", "\xE0\x80"};
    // Starts from the empty text, and each pass appends every piece to every text of the pass
    // before. Ten pieces and four passes give 10 + 100 + 1000 + 10000 = 11110 texts. Pieces can
    // also join into new characters: e2 80 followed by 80 is a well-formed U+2000.
    std::vector<std::string> texts{""};
    for (int length = 0; length < 4; ++length) {
        std::vector<std::string> longer;
        for (const auto& t : texts)
            for (const auto piece : pieces)
                longer.push_back(t + std::string(piece));
        for (const auto& t : longer)
            ASSERT_EQ(trim_white_space(t), trim_from_the_front(t)) << t;
        texts = std::move(longer);
    }
}

TEST(AsciiCase, LowersOnlyAToZ) {
    // The accented capital keeps its bytes, since only A to Z are mapped.
    EXPECT_EQ(ascii_lowercase("HTTPS://WWW.\u00c9X.Test"), "https://www.\u00c9x.test");
    EXPECT_TRUE(equals_ignoring_ascii_case("NTAC", "ntac"));
    EXPECT_FALSE(equals_ignoring_ascii_case("ntac", "ntacx"));
    // The two letters differ only in case, but outside ASCII that makes them different.
    EXPECT_FALSE(equals_ignoring_ascii_case("\u00c9", "\u00e9"));
}

TEST(StripInvisibleChars, DropsExactlyTheInvisibleSet) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Rows sit on both sides of the range edges: U+200A stays while U+200B goes, and U+2069 goes
    // while U+206A stays. Tab and line feed are kept but carriage return is dropped, which turns
    // CRLF into LF. The NUL row passes its length, because a string_view made from the bare
    // literal would end at the NUL.
    const Case cases[] = {
        {"line one\r\nline two", "line one\nline two"},
        {"a\tb\nc", "a\tb\nc"},
        {"\u200bzero\u200bwidth\ufeff", "zerowidth"},
        {"\ufeffstart", "start"},
        {"no\u00a0break", "no\u00a0break"},
        {"sep\u2028\u2029", "sep\u2028\u2029"},
        {std::string_view("nul\0x", 5), "nulx"},
        {"\x01\x08\x0b\x0c\x0e\x1f\x7f", ""},
        {"\u0080\u0085\u009f", ""},
        {"\u00a0", "\u00a0"},  // just above the C1 range
        {"\u200a\u200b\u200f\u2010", "\u200a\u2010"},
        {"\u2029\u202a\u202e\u202f", "\u2029\u202f"},
        {"\u205f\u2060\u2064\u2069\u206a", "\u205f\u206a"},
        {"\u200b\u200c\u200d\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\ufeff\r", ""},
        {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
        {"bad\xff\xc2", "bad\xff\xc2"},  // ill-formed bytes are no character of the set
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_invisible_chars(c.text), c.expected) << c.text;
    }
}

TEST(Utf16UntilNul, DecodesPairsAndDropsLoneSurrogates) {
    struct Case {
        std::vector<char16_t> units;
        std::string_view expected;
    };
    // Reading stops at the first zero unit, so the "!" after it is not returned. A surrogate
    // without a partner disappears and is not turned into U+FFFD, and the unit after it is still
    // read on its own merits.
    const Case cases[] = {
        {{0x0048, 0x0069, 0x0000, 0x0021}, "Hi"},
        {{0xD83D, 0xDE00}, "\U0001F600"},
        {{0xDC00, 0x0041}, "A"},
        {{0xD800, 0x0041}, "A"},
        {{0xD800}, ""},
        {{0xD800, 0x0000, 0x0041}, ""},
        {{0xD800, 0xD83D, 0xDE00}, "\U0001F600"},  // the second high surrogate pairs
        {{0xDBFF, 0xDFFF}, "\U0010FFFF"},
        {{0x00E9, 0x20AC, 0xFFFF}, "\u00e9\u20ac\uffff"},
        {{}, ""},
        {{0x0000}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_until_nul_to_string(std::span<const char16_t>(c.units)), c.expected);
        // The same units are passed as uint16_t, a distinct type from char16_t, and both forms
        // must give the same text.
        std::vector<std::uint16_t> raw(c.units.begin(), c.units.end());
        EXPECT_EQ(utf16_until_nul_to_string(std::span<const std::uint16_t>(raw)), c.expected);
    }
}

TEST(TakeLeadingDigits, StopsAtLimitOrFirstOtherCharacter) {
    struct Case {
        std::string_view text;
        std::size_t n;
        std::string_view expected;
    };
    // The digits must be at the very start, so "x404" gives nothing, and only ASCII digits count.
    // The limit is an upper bound: asking for 10 from "42" gives "42".
    const Case cases[] = {
        {"404 Not Found", 3, "404"},
        {"12345", 3, "123"},
        {"x404", 3, ""},
        {"12345", 0, ""},
        {"42", 10, "42"},
        {"", 3, ""},
        {"\uff14\uff10\uff14", 3, ""},  // full-width digits
        {"4\u0660", 3, "4"},            // Arabic-Indic zero
        {"-1", 3, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take_leading_digits(c.text, c.n), c.expected) << c.text;
    }
}

TEST(SerializePageStatusField, WritesAPlainInteger) {
    struct Case {
        bool has_keys;
        std::uint16_t status;
        std::string_view expected;
    };
    // The expected texts have no closing brace, because the function adds just the field. has_keys
    // decides on the comma before it, and 65535 is the largest value the status type can hold.
    const Case cases[] = {
        {true, 404, R"({"url":"u","status":404)"},
        {true, 200, R"({"url":"u","status":200)"},
        {false, 0, R"({"status":0)"},
        {false, 65535, R"({"status":65535)"},
    };
    for (const auto& c : cases) {
        std::string out = c.has_keys ? R"({"url":"u")" : "{";
        serialize_page_status_field(out, c.has_keys, c.status);
        EXPECT_EQ(out, c.expected);
    }

    // The writer form takes no has_keys flag; the comma after the url member must appear all the
    // same.
    json::JsonWriter writer;
    writer.begin_object().key("url").string("https://a.example/");
    serialize_page_status_field(writer, 404);
    writer.end_object();
    EXPECT_EQ(writer.text(), R"({"url":"https://a.example/","status":404})");
}

TEST(Utf8, DecodesWellFormedAndSizesIllFormedSubparts) {
    struct Case {
        std::string_view bytes;
        char32_t scalar;
        std::size_t length;
        bool valid;
    };
    // Valid rows sit at the edges of the encoding lengths and on both sides of the surrogate gap.
    // For ill-formed rows, length says how far a well-formed start reaches: e2 82 could have been
    // completed, so it spans 2 bytes, while in e0 9f 80 the second byte is already impossible
    // after e0, so the lead stands alone with length 1.
    const Case cases[] = {
        {"A", U'A', 1, true},
        {"\xc2\x80", 0x80, 2, true},
        {"\xdf\xbf", 0x7FF, 2, true},
        {"\xe0\xa0\x80", 0x800, 3, true},
        {"\xed\x9f\xbf", 0xD7FF, 3, true},
        {"\xee\x80\x80", 0xE000, 3, true},
        {"\xf0\x90\x80\x80", 0x10000, 4, true},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
        {"\x80", utf8::k_replacement, 1, false},
        {"\xc0\x80", utf8::k_replacement, 1, false},  // overlong lead
        {"\xc1\xbf", utf8::k_replacement, 1, false},
        {"\xe0\x9f\x80", utf8::k_replacement, 1, false},  // overlong
        {"\xed\xa0\x80", utf8::k_replacement, 1, false},  // surrogate
        {"\xf0\x8f\x80\x80", utf8::k_replacement, 1, false},
        {"\xf4\x90\x80\x80", utf8::k_replacement, 1, false},  // above U+10FFFF
        {"\xf5\x80", utf8::k_replacement, 1, false},
        {"\xe2\x82", utf8::k_replacement, 2, false},  // cut off at the end
        {"\xe2\x82"
         "A",
         utf8::k_replacement, 2, false},  // cut off by another character
        {"\xf0\x9f\x98", utf8::k_replacement, 3, false},
        {"\xc3", utf8::k_replacement, 1, false},
    };
    for (const auto& c : cases) {
        const auto d = utf8::decode_next(c.bytes, 0);
        // PrintToString escapes the bytes, which keeps ill-formed input readable in a failure
        // message.
        EXPECT_EQ(d.scalar, c.scalar) << testing::PrintToString(c.bytes);
        EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(d.valid, c.valid) << testing::PrintToString(c.bytes);
        // is_valid judges the whole input, while decode_next looks at one character. A row is
        // valid as a whole only if its single character uses up all its bytes.
        EXPECT_EQ(utf8::is_valid(c.bytes), c.valid && c.length == c.bytes.size());
    }
}

TEST(Utf8, AppendScalarRoundTripsAndReplacesNonScalars) {
    for (char32_t c : {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                       char32_t{0x800}, char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF},
                       char32_t{0x10000}, char32_t{0x10FFFF}}) {
        // A fresh string for each scalar lets the length check below prove that exactly one
        // character was appended. U+0000 must add a real byte too.
        std::string out;
        utf8::append_scalar(out, c);
        const auto d = utf8::decode_next(out, 0);
        EXPECT_TRUE(d.valid);
        EXPECT_EQ(d.scalar, c);
        EXPECT_EQ(d.length, out.size());
    }
    // Both ends of the surrogate range and the first value above U+10FFFF cannot be encoded, so
    // U+FFFD is written instead of nothing.
    for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
        std::string out;
        utf8::append_scalar(out, c);
        EXPECT_EQ(out, "\ufffd");
    }
}

TEST(Utf8, ToValidReplacesEachIllFormedSubpart) {
    EXPECT_EQ(utf8::to_valid("ok \u00e9"), "ok \u00e9");
    // Replacement goes by subpart, not by byte or by run: ff gives one mark, the cut-off e2 82
    // gives one for its two bytes, and ed a0 80 gives three because none of its bytes can start or
    // continue a valid character there.
    EXPECT_EQ(utf8::to_valid("a\xff"
                             "b\xe2\x82"
                             "c\xed\xa0\x80"),
              "a\ufffd"
              "b\ufffd"
              "c\ufffd\ufffd\ufffd");
}

}  // namespace
}  // namespace nt
