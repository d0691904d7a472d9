/*
 * Pins the exact text written by the JSON functions and by JsonWriter, comparing it with literals
 * and, in places, asking nlohmann::json to parse it as a second opinion. The checks build up from
 * escaped text to numbers, then to whole records in the compact and pretty layouts, and end with
 * free-form values and arrays of ids and strings. The free write functions append to a string the
 * caller owns, while JsonWriter gathers its own text through chained calls. Most tests are tables
 * of cases, and a fresh string or writer per case keeps one result from leaking into the next.
 */
#include "core/json_write.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nt::json {
namespace {

using namespace std::string_view_literals;

TEST(JsonEscape, EscapesExactlyTheRequiredBytes) {
    struct Case {
        std::string_view text;
        std::string_view written;  // the quoted JSON string
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x01", R"("\u0001")"},
        {"\x1b[0m", R"("\u001b[0m")"},
        {"\x1f", R"("\u001f")"},
        {"a\0b"sv, R"("a\u0000b")"},
        {"\x0b", R"("\u000b")"},
        {"\"\\\t\n\x01", R"("\"\\\t\n\u0001")"},
        // Copied unchanged: solidus, DEL, and non-ASCII as raw UTF-8.
        {"a/b</script>", R"("a/b</script>")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xf0\x9f\x93\x9a \xe2\x80\xa8", "\"\xf0\x9f\x93\x9a \xe2\x80\xa8\""},
        {"x\"y\"z", R"("x\"y\"z")"},
    };
    for (const auto& c : cases) {
        // Starting from a non-empty string shows that the function appends and leaves what is
        // already there.
        std::string out = "prefix:";
        write_json_string_value(out, c.text);
        EXPECT_EQ(out, "prefix:" + std::string(c.written)) << c.text;

        // The bare form must be the quoted form less its two quotes. For the empty text the
        // expected string has size 2, so substr(1, 0) gives an empty string.
        std::string bare;
        write_json_escaped_text(bare, c.text);
        EXPECT_EQ(bare, c.written.substr(1, c.written.size() - 2)) << c.text;
    }
}

// Ill-formed UTF-8 (a file name's bytes, an echoed request path) must still give JSON: each
// maximal subpart becomes one U+FFFD, as a replacing decoder in a browser would read it.
TEST(JsonEscape, WritesIllFormedSequencesAsReplacementCharacters) {
    // The three UTF-8 bytes of U+FFFD.
    constexpr std::string_view r = "\xef\xbf\xbd";
    struct Case {
        std::string_view text;
        std::string written;  // the escaped content
    };
    // The number of replacements follows from where a sequence stops being a possible prefix.
    // After E0 only A0 to BF may come, so E0 80 80 breaks at once and gives three. F0 9F 98 is a
    // good start of a four-byte sequence, so it gives one. E2 82 FF gives two, one for E2 82 and
    // one for FF.
    const Case cases[] = {
        {"\xff", std::string(r)},
        {"a\x80" "b", "a" + std::string(r) + "b"},
        {"\xc0\xaf", std::string(r) + std::string(r)},                     // overlong slash
        {"\xe0\x80\x80", std::string(r) + std::string(r) + std::string(r)},  // overlong
        {"\xed\xa0\x80", std::string(r) + std::string(r) + std::string(r)},  // a surrogate
        {"\xf4\x90\x80\x80", std::string(r) + std::string(r) + std::string(r) + std::string(r)},
        {"\xf0\x9f\x98", std::string(r)},       // cut at the end: one subpart
        {"\xf0\x9f\x98x", std::string(r) + "x"},  // cut before ASCII
        {"\xe2\x82\xff", std::string(r) + std::string(r)},
        {"\xc3", std::string(r)},
        {"\xff\"\n", std::string(r) + "\\\"\\n"},
        {"caf\xc3\xa9\xe9", "caf\xc3\xa9" + std::string(r)},
        // The example of the Unicode standard's chapter on conversion.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + std::string(r) + std::string(r) + std::string(r) + "b" + std::string(r) + "c" +
             std::string(r) + std::string(r) + "d"},
    };
    for (const auto& c : cases) {
        std::string bare;
        write_json_escaped_text(bare, c.text);
        EXPECT_EQ(bare, c.written) << c.text;
        // The quoted form is needed here because bare text is not a JSON document. The parser
        // rejects ill-formed UTF-8 inside strings, so acceptance shows that no bad byte got
        // through.
        std::string quoted;
        write_json_string_value(quoted, c.text);
        EXPECT_TRUE(nlohmann::json::accept(quoted)) << quoted;
    }
    // Keys and string values both have to go through the replacement, or the whole record would be
    // unreadable.
    JsonWriter w;
    w.begin_object().key("name\xfe").string("\xfe").end_object();
    EXPECT_TRUE(nlohmann::json::accept(w.text())) << w.text();
}

// Every byte, and a few whole and cut sequences, of two and three bytes among them.
std::vector<std::string> special_texts() {
    std::vector<std::string> specials;
    // The counter is an int because an unsigned char could not reach 256 and the loop would not
    // end. Building each string from a count and a char keeps byte 0 as a text of length one.
    for (int b = 0; b < 256; ++b)
        specials.push_back(std::string(1, static_cast<char>(b)));
    // These are C strings, so none may contain a NUL. Sequences cut short, such as E6 9D, stand
    // beside complete ones, because what follows them decides how they are read.
    for (const char* whole : {"\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x93\x9a", "\xe2\x82\xff",
                              "\xe0\xa4\x85", "\xed\x9f\xbf", "\xef\xbf\xbd", "\xc3\x28", "\xe6\x9d",
                              "\xe6\x9d\xb1\xe4\xba\xac"})
        specials.push_back(whole);
    return specials;
}

// Plain bytes are passed over a word at a time, the last few too: every special text at
// every place in a longer text, and at every distance from its end, is escaped as it is on
// its own.
TEST(JsonEscape, AByteNeedingEscapeIsFoundAtEveryPlaceInALongText) {
    for (const auto& special : special_texts()) {
        // The expected text comes from the function under test, so this sweep checks only that
        // position makes no difference. The tables above pin what the escapes themselves look
        // like.
        std::string alone;
        write_json_escaped_text(alone, special);
        // Eighteen starting places cover every offset in an eight-byte word at least twice. The
        // distances 0 to 9 put the special text in or near the last word, and 24 leaves whole
        // words after it.
        for (std::size_t before = 0; before <= 17; ++before) {
            for (const std::size_t after : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 24}) {
                // The padding must be plain ASCII. A continuation byte after a cut sequence such
                // as E6 9D could complete it, and the result would then rightly differ from the
                // one for the text alone.
                const std::string text =
                    std::string(before, 'a') + special + std::string(after, 'z');
                std::string out;
                write_json_escaped_text(out, text);
                EXPECT_EQ(out, std::string(before, 'a') + alone + std::string(after, 'z'))
                    << "byte " << static_cast<int>(static_cast<unsigned char>(special[0]))
                    << " after " << before << ", before " << after;
            }
        }
    }
}

// The rows bracket the change of notation: 0.00001 and 1e15 are written in plain digits, 1e-6 and
// 1e16 with an exponent. Whole numbers in plain digits keep ".0", so they still read as reals.
TEST(JsonReal, ShortestRoundTripText) {
    struct Case {
        double value;
        std::string_view written;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Some literals are rounded before the writer sees them. 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, so the value passed is 9007199254740992. JSON has no text for NaN or the
    // infinities, hence null.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {123.456, "123.456"},
        {100.0, "100.0"},
        {0.00001, "0.00001"},
        {0.000123, "0.000123"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {-1.25e-7, "-1.25e-7"},
        {1e15, "1000000000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e16, "1e16"},
        {1.2345678901234567e16, "1.2345678901234568e16"},
        {1e21, "1e21"},
        {1e300, "1e300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {nan, "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_json_real(out, c.value);
        EXPECT_EQ(out, c.written) << c.written;
        // Text reading "null" has no number to read back. Zero and negative zero compare equal
        // here, so only the text comparison above catches a lost sign.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;
        }
    }
}

// The limits for plain digits differ from those for double: 0.000001f is still plain, while 1e13f
// already takes an exponent.
TEST(JsonReal, SinglePrecisionUsesTheFloatsOwnShortestText) {
    struct Case {
        float value;
        std::string_view written;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 16777217 is 2^24 + 1 and rounds to 16777216 as a float. For 1234567890123.0f the seven
    // digits 1234568 are enough to identify the float, and zeros fill the remaining places, so the
    // text is not the exact stored value.
    const Case cases[] = {
        // The widening of 0.1f to double is 0.10000000149011612.
        {0.1f, "0.1"},
        {2.0f, "2.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f / 3.0f, "0.33333334"},
        {16777217.0f, "16777216.0"},
        {1234567890123.0f, "1234568000000.0"},
        {1e13f, "1e13"},
        {0.00001f, "0.00001"},
        {0.000001f, "0.000001"},
        {0.0000001f, "1e-7"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {nan, "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_json_real32(out, c.value);
        EXPECT_EQ(out, c.written) << c.written;
        if (std::isfinite(c.value)) {
            // The text has to be read as a float. Read as a double, "0.1" gives a value different
            // from the widened 0.1f, and the comparison would fail.
            EXPECT_EQ(std::strtof(out.c_str(), nullptr), c.value) << out;
        }
    }
    // The same float goes in twice. real() takes it widened to double and needs 17 significant
    // digits to identify that double, where real32() needs one.
    JsonWriter w;
    w.begin_array().real32(0.1f).real(0.1f).end_array();
    EXPECT_EQ(w.text(), "[0.1,0.10000000149011612]");
}

TEST(JsonWriter, CompactRecordKeepsKeyOrderAndHasNoSpaces) {
    // A writer made without a layout argument is compact.
    JsonWriter w;
    std::optional<std::string> no_text;
    std::optional<std::int64_t> some_id = 7;
    // Members come out in the order of the calls, with z_first ahead of a_second. The two integers
    // are the ends of their ranges: the smallest int64 has no positive counterpart, and the
    // largest uint64 does not fit in an int64. An empty optional keeps its key and writes null.
    w.begin_object()
        .key("z_first")
        .integer(std::numeric_limits<std::int64_t>::min())
        .key("a_second")
        .unsigned_integer(std::numeric_limits<std::uint64_t>::max())
        .key("title")
        .optional_string(no_text)
        .key("collection_id")
        .optional_integer(some_id)
        .key("ratio")
        .real(0.0)
        .key("flags")
        .begin_array()
        .boolean(true)
        .boolean(false)
        .null()
        .end_array()
        .key("empty_list")
        .begin_array()
        .end_array()
        .key("empty_record")
        .begin_object()
        .end_object()
        .key("nested")
        .begin_object()
        .key("k")
        .string("v")
        .end_object()
        .key("raw")
        .raw_value(R"({"x":1})")
        .end_object();
    EXPECT_EQ(w.text(), R"({"z_first":-9223372036854775808,"a_second":18446744073709551615,)"
                        R"("title":null,"collection_id":7,"ratio":0.0,"flags":[true,false,null],)"
                        R"("empty_list":[],"empty_record":{},"nested":{"k":"v"},"raw":{"x":1}})");
}

TEST(JsonWriter, EscapesKeys) {
    JsonWriter w;
    w.begin_object().key("a\"b\n").integer(1).end_object();
    EXPECT_EQ(w.take(), R"({"a\"b\n":1})");
    // A name is written as the same text as a value, in either layout, at the usual depths
    // and deeper, short or long.
    for (const auto& special : special_texts()) {
        // With a one-byte special text the names are 1, 7, 19 and 41 bytes long, and the special
        // text sits at a different offset in each.
        for (const std::size_t around : {0, 3, 9, 20}) {
            const std::string name = std::string(around, 'k') + special + std::string(around, 'k');
            std::string quoted;
            write_json_string_value(quoted, name);
            for (const std::size_t depth : {1, 8, 9}) {
                for (const Layout layout : {Layout::compact, Layout::pretty}) {
                    JsonWriter nested(layout);
                    // Each level gets a first member before anything else, so the name under test
                    // is never the first in its object and a comma must come before it.
                    for (std::size_t d = 0; d < depth; ++d) {
                        if (d > 0)
                            nested.key("next");
                        nested.begin_object().key("first").integer(0);
                    }
                    // Taken as a copy before the next calls add to the writer, so the comparison
                    // covers just what one key and its value append.
                    const std::string before = nested.text();
                    nested.key(name).integer(1);
                    const bool pretty = layout == Layout::pretty;
                    // At depth 8 in the pretty layout the addition is a comma, a newline, 16
                    // spaces, the quoted name and ": 1". In the compact layout it is a comma, the
                    // quoted name and ":1".
                    EXPECT_EQ(nested.text(), before + "," +
                                            (pretty ? "\n" + std::string(2 * depth, ' ') : "") +
                                            quoted + (pretty ? ": 1" : ":1"))
                        << name << " at depth " << depth;
                    // One end_object per level opened; the parser would reject a record left open.
                    for (std::size_t d = 0; d < depth; ++d)
                        nested.end_object();
                    EXPECT_TRUE(nlohmann::json::accept(nested.text())) << nested.text();
                }
            }
        }
    }
}

TEST(JsonWriter, PrettyLayout) {
    struct Case {
        const char* name;
        // Holds the calls to make, so that the loop below can run them on a new pretty writer for
        // each case.
        std::function<void(JsonWriter&)> build;
        std::string_view pretty;
    };
    const Case cases[] = {
        {"empty object", [](JsonWriter& w) { w.begin_object().end_object(); }, "{}"},
        {"empty array", [](JsonWriter& w) { w.begin_array().end_array(); }, "[]"},
        {"scalar", [](JsonWriter& w) { w.real(2.5); }, "2.5"},
        {"flat object",
         [](JsonWriter& w) { w.begin_object().key("b").integer(1).key("a").null().end_object(); },
         "{\n  \"b\": 1,\n  \"a\": null\n}"},
        {"array of scalars",
         [](JsonWriter& w) { w.begin_array().integer(1).string("x").end_array(); },
         "[\n  1,\n  \"x\"\n]"},
        {"empty containers stay on one line",
         [](JsonWriter& w) {
             // The chain may be split over statements, since the open containers are remembered in
             // the writer itself.
             w.begin_object().key("o").begin_object().end_object();
             w.key("l").begin_array().end_array().end_object();
         },
         "{\n  \"o\": {},\n  \"l\": []\n}"},
        {"nesting indents one unit per level",
         [](JsonWriter& w) {
             // The number 1 sits inside four open containers and so gets eight spaces. Each
             // closing bracket lines up with the line that opened it, one level less than its
             // contents.
             w.begin_object().key("name").string("n").key("allowed").begin_array();
             w.string("a").begin_object().key("deep").begin_array().integer(1).end_array();
             w.end_object().end_array().key("last").boolean(true).end_object();
         },
         "{\n"
         "  \"name\": \"n\",\n"
         "  \"allowed\": [\n"
         "    \"a\",\n"
         "    {\n"
         "      \"deep\": [\n"
         "        1\n"
         "      ]\n"
         "    }\n"
         "  ],\n"
         "  \"last\": true\n"
         "}"},
        {"array of arrays",
         [](JsonWriter& w) {
             w.begin_array().begin_array().end_array().begin_array().integer(2).end_array();
             w.end_array();
         },
         "[\n  [],\n  [\n    2\n  ]\n]"},
    };
    for (const auto& c : cases) {
        JsonWriter w(Layout::pretty);
        c.build(w);
        EXPECT_EQ(w.text(), c.pretty) << c.name;
    }
}

TEST(FreeFormValue, CompactAndPrettyWithKeysInByteOrder) {
    struct Case {
        nlohmann::json value;
        std::string_view compact;
        std::string_view pretty;
    };
    // nlohmann reads a braced list of pairs that start with a string as an object. It also keeps
    // 1.0 and 1 as different kinds of number, which is why they are written differently. The keys
    // are given out of order on purpose: B is 0x42, a is 0x61, z is 0x7a and the accented letter
    // starts with 0xc3.
    const Case cases[] = {
        {nlohmann::json::object(), "{}", "{}"},
        {nlohmann::json::array(), "[]", "[]"},
        {nullptr, "null", "null"},
        {"\x1b/\xc3\xa9", "\"\\u001b/\xc3\xa9\"", "\"\\u001b/\xc3\xa9\""},
        {1.0, "1.0", "1.0"},
        {1, "1", "1"},
        {std::numeric_limits<double>::quiet_NaN(), "null", "null"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615", "18446744073709551615"},
        // Byte order: upper case before lower case, non-ASCII after ASCII.
        {{{"z", 1}, {"\xc3\xa9", 2}, {"B", 3}, {"a", {{"y", nlohmann::json::array()}}}},
         "{\"B\":3,\"a\":{\"y\":[]},\"z\":1,\"\xc3\xa9\":2}",
         "{\n  \"B\": 3,\n  \"a\": {\n    \"y\": []\n  },\n  \"z\": 1,\n  \"\xc3\xa9\": 2\n}"},
        {nlohmann::json::array({1.5, false, nlohmann::json::object()}), "[1.5,false,{}]",
         "[\n  1.5,\n  false,\n  {}\n]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_json_value_compact(c.value), c.compact) << c.compact;
        EXPECT_EQ(write_json_value_pretty(c.value), c.pretty) << c.compact;
    }
}

TEST(FreeFormValue, NestsInsideAPrettyRecordAtItsDepth) {
    JsonWriter w(Layout::pretty);
    // The value's own lines must start from the depth of the record around it: "k" gets four
    // spaces and its element six, where the same value written alone would have two and four.
    w.begin_object().key("manifest").value(nlohmann::json{{"k", {1}}}).end_object();
    EXPECT_EQ(w.text(), "{\n  \"manifest\": {\n    \"k\": [\n      1\n    ]\n  }\n}");
}

TEST(SqlListParameters, CompactArrays) {
    // C++ has no arrays of length zero, so the one element is a filler that the span of length 0
    // below leaves out.
    const std::int64_t none[] = {0};
    const std::int64_t ids[] = {1, 2, 3};
    // The ids must be written as integers. Passing through a double would turn the largest into
    // 9223372036854775808.
    const std::int64_t extremes[] = {std::numeric_limits<std::int64_t>::min(), -1,
                                     std::numeric_limits<std::int64_t>::max()};
    EXPECT_EQ(ids_to_json_array_text(std::span(none, 0)), "[]");
    EXPECT_EQ(ids_to_json_array_text(ids), "[1,2,3]");
    EXPECT_EQ(ids_to_json_array_text(extremes), "[-9223372036854775808,-1,9223372036854775807]");

    const std::vector<std::string> texts = {"a", "b"};
    // An empty string has to stay as an element of its own, or the list would lose an entry.
    const std::vector<std::string> awkward = {"", "q\"\\", "\xc3\xa9\n"};
    EXPECT_EQ(serialize_to_json_text({}), "[]");
    EXPECT_EQ(serialize_to_json_text(texts), R"(["a","b"])");
    EXPECT_EQ(serialize_to_json_text(awkward), "[\"\",\"q\\\"\\\\\",\"\xc3\xa9\\n\"]");
    // What json_each will read back.
    EXPECT_EQ(nlohmann::json::parse(serialize_to_json_text(awkward)), nlohmann::json(awkward));
}

}  // namespace
}  // namespace nt::json
