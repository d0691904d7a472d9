/*
 * Checks how JSON text becomes typed C++ values, and pins the exact wording of the refusals. Most
 * tests are tables: a text is parsed to a tree, a reader is applied to it, and the result is
 * turned into one string that holds either the value or the message. The readers for records and
 * choices are defined between the tests and built on one another, from basic values up to nested
 * records, tagged variants and command arguments. Some tests also read straight from text, because
 * a repeated key is seen there but is already gone in a tree.
 */
#include "core/json_read.hpp"

#include <array>
#include <functional>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_write.hpp"

namespace nt::json {
namespace {

using Json = nlohmann::json;

// ---- Showing a read value as text, so one table column holds value or refusal ----------

void show_into(JsonWriter& w, std::int64_t v) {
    w.integer(v);
}
// Each integer width needs its own overload: from uint32_t the conversions to int64_t, uint64_t,
// bool and double rank equally, so a call would be ambiguous without this one.
void show_into(JsonWriter& w, std::uint32_t v) {
    w.unsigned_integer(v);
}
void show_into(JsonWriter& w, std::uint64_t v) {
    w.unsigned_integer(v);
}
void show_into(JsonWriter& w, bool v) {
    w.boolean(v);
}
void show_into(JsonWriter& w, double v) {
    // A whole number read as a real is written with its fraction, so 5 shows as 5.0 and cannot
    // pass for an integer.
    w.real(v);
}
void show_into(JsonWriter& w, const std::string& v) {
    w.string(v);
}
// An empty optional shows as null, the same text for a key left out and for a key holding null.
template <typename T>
void show_into(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
        show_into(w, *v);
    } else {
        w.null();
    }
}
// The element's overload may be declared further down, as the one for Window is; it is found
// through the element's namespace when the template is instantiated.
template <typename T>
void show_into(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v)
        show_into(w, e);
    w.end_array();
}

// "= <value as compact JSON>" on success, else the refusal's message.
template <typename T>
std::string outcome(const ReadResult<T>& r) {
    if (!r)
        return r.error().message;
    JsonWriter w;
    show_into(w, *r);
    return "= " + w.take();
}

// A text that does not parse gets its own prefix, so a slip in a table row is not taken for a
// refusal by the reader.
template <typename Reader>
std::string read_text(const Reader& reader, std::string_view text) {
    auto tree = parse_json(text);
    if (!tree)
        return "parse failed: " + tree.error().message;
    return outcome(reader(*tree));
}

// The views point at string literals in the tables, which live as long as the program. The outcome
// starts with "= " for a value and is the bare message for a refusal.
struct Case {
    std::string_view text;
    std::string_view outcome;
};

// Uses EXPECT, so one wrong row does not hide the rows after it, and the text of the row is
// printed to tell them apart.
template <typename Reader>
void check_cases(const Reader& reader, std::span<const Case> cases) {
    for (const auto& c : cases)
        EXPECT_EQ(read_text(reader, c.text), c.outcome) << c.text;
}

// ---- Parsing ---------------------------------------------------------------------------

std::string nested_arrays(std::size_t depth) {
    // The innermost, empty array counts as a level: a depth of 2 gives [[]].
    return std::string(depth, '[') + std::string(depth, ']');
}

// A depth of 2 gives {"a":{"a":1}}; the number at the centre adds no level.
std::string nested_objects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i)
        s += R"({"a":)";
    s += "1";
    s += std::string(depth, '}');
    return s;
}

// Arrays and objects count towards one shared limit of 128 levels, and text nested far beyond it
// has to be refused with a message rather than by running out of stack.
TEST(ParseJson, NestingLimit) {
    struct DepthCase {
        std::string text;
        bool accepted;
    };
    // An array around 127 objects makes 128 levels and passes; around 128 objects it makes 129 and
    // fails. The texts of nothing but opening brackets are also unfinished, yet the nesting is
    // what has to be reported, so the limit must apply before the end of the text is reached.
    const DepthCase cases[] = {
        {nested_arrays(1), true},
        {nested_arrays(128), true},
        {nested_arrays(129), false},
        {nested_objects(128), true},
        {nested_objects(129), false},
        {"[" + nested_objects(127) + "]", true},
        {"[" + nested_objects(128) + "]", false},
        {std::string(1'000'000, '['), false},
        {nested_arrays(1'000'000), false},
        {[] {
             // Each round adds five characters, so this comes to 1,000,000 characters and 200,000
             // levels, none of them closed.
             std::string s;
             for (int i = 0; i < 200'000; ++i)
                 s += R"({"a":)";
             return s;
         }(),
         false},
    };
    for (const auto& c : cases) {
        const auto r = parse_json(c.text);
        EXPECT_EQ(r.has_value(), c.accepted) << c.text.size();
        // The error exists only when parsing failed, so a text accepted by mistake is reported
        // above and not looked into here.
        if (!c.accepted && !r) {
            EXPECT_EQ(r.error().message,
                      "recursion limit exceeded: more than 128 levels of nesting");
        }
        // Reading straight from text applies the same limit.
        EXPECT_EQ(read_json_text(c.text, [](const Json&) -> ReadResult<bool> { return true; })
                      .has_value(),
                  c.accepted)
            << c.text.size();
    }
}

TEST(ParseJson, RefusesMalformedTextWithAReadableMessage) {
    // Besides broken grammar the list holds bytes that are not UTF-8, a two-byte sequence cut
    // short, a number too large for a double, and half of a surrogate pair.
    const std::string_view bad[] = {
        "",         " ",  "{",     "[1,]",        "nul",        "{\"a\" 1}", "1 2", "\"\xff\"",
        "\"\xc3\"", "01", "1e400", "\"\\ud800\"", "{\"a\":1,}", "[1] x",     "'a'",
    };
    for (auto text : bad) {
        const auto r = parse_json(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_FALSE(r.error().message.empty()) << text;
        // The messages of nlohmann's exceptions start with a bracketed identifier, so a leading
        // bracket would mean that such a message was passed on unchanged.
        EXPECT_NE(r.error().message.front(), '[') << r.error().message;
    }
}

TEST(ParseJson, KeepsTheLastOfARepeatedKeyAndNumberKinds) {
    auto r = parse_json(R"({"a":1,"b":[true,null,"x"],"a":2})");
    ASSERT_TRUE(r.has_value());
    // The tree has one entry per key, and the later value replaced the earlier one, leaving "a" at
    // 2.
    EXPECT_EQ(*r, Json::parse(R"({"a":2,"b":[true,null,"x"]})"));

    r = parse_json("[9223372036854775807,9223372036854775808,-1,18446744073709551616,5.0]");
    ASSERT_TRUE(r.has_value());
    // The parser picks the number kind from the spelling and the size. Without a minus sign an
    // integer is held as unsigned even when it would fit a signed one; 18446744073709551616 is
    // 2^64, one past the unsigned range, and becomes a real, as does 5.0 because of its fraction.
    // The integer readers depend on these kinds.
    EXPECT_TRUE((*r)[0].is_number_unsigned());
    EXPECT_TRUE((*r)[1].is_number_unsigned());
    EXPECT_TRUE((*r)[2].is_number_integer());
    EXPECT_TRUE((*r)[3].is_number_float());
    EXPECT_TRUE((*r)[4].is_number_float());
}

// ---- Basic values ----------------------------------------------------------------------

TEST(ReadValue, Integers) {
    // A number of the right kind but out of range is an invalid value; another kind is an invalid
    // type. A fraction or an exponent is enough to make the kind a real, so 5.0 and 1e2 are
    // refused although they are whole.
    const Case i64[] = {
        {"5", "= 5"},
        {"-5", "= -5"},
        {"0", "= 0"},
        {"-0", "= 0"},
        {"9223372036854775807", "= 9223372036854775807"},
        {"-9223372036854775808", "= -9223372036854775808"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64"},
        // Past 64 bits the parser holds only a floating-point value.
        {"18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected i64"},
        {"5.0", "invalid type: floating point `5.0`, expected i64"},
        {"1.5", "invalid type: floating point `1.5`, expected i64"},
        {"-2.0", "invalid type: floating point `-2.0`, expected i64"},
        {"1e2", "invalid type: floating point `100.0`, expected i64"},
        {"1e-7", "invalid type: floating point `1e-7`, expected i64"},
        {R"("7")", R"(invalid type: string "7", expected i64)"},
        {"null", "invalid type: null, expected i64"},
        {"true", "invalid type: boolean `true`, expected i64"},
        {"false", "invalid type: boolean `false`, expected i64"},
        {"[1]", "invalid type: sequence, expected i64"},
        {"{}", "invalid type: map, expected i64"},
    };
    check_cases(read_i64, i64);

    // 4294967295 is 2^32 - 1, the last value that fits. A negative number is an integer all the
    // same, so -1 is refused for its value and not for its type.
    const Case u32[] = {
        {"0", "= 0"},
        {"4294967295", "= 4294967295"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"2.0", "invalid type: floating point `2.0`, expected u32"},
        {R"("1")", R"(invalid type: string "1", expected u32)"},
    };
    check_cases(read_u32, u32);

    // The upper half of this range does not fit i64, so it has to be read from the unsigned kind
    // without passing through a signed number.
    const Case u64[] = {
        {"18446744073709551615", "= 18446744073709551615"},
        {"-1", "invalid value: integer `-1`, expected u64"},
        {"1.0", "invalid type: floating point `1.0`, expected u64"},
    };
    check_cases(read_u64, u64);
}

TEST(ReadValue, BooleansTextsAndReals) {
    // Nothing is converted to a boolean: the text "true" and the number 0 are refused.
    const Case booleans[] = {
        {"true", "= true"},
        {"false", "= false"},
        {R"("true")", R"(invalid type: string "true", expected a boolean)"},
        {"0", "invalid type: integer `0`, expected a boolean"},
        {"null", "invalid type: null, expected a boolean"},
    };
    check_cases(read_bool, booleans);

    // The escape for é comes out as its two UTF-8 bytes, while the control character is escaped
    // again when the value is written for comparison.
    const Case texts[] = {
        // Kept exactly: no trimming, no normalisation.
        {R"("  Caf\u00e9 / \u001b ")", "= \"  Caf\xc3\xa9 / \\u001b \""},
        {R"("")", R"(= "")"},
        {"5", "invalid type: integer `5`, expected a string"},
        {"-5", "invalid type: integer `-5`, expected a string"},
        {"[]", "invalid type: sequence, expected a string"},
        {"null", "invalid type: null, expected a string"},
    };
    check_cases(read_string, texts);

    // Reals are the lenient case: integers are accepted and converted, and 2^64, which the integer
    // readers refuse, is read as the nearest double.
    const Case reals[] = {
        {"5", "= 5.0"},
        {"-1.5", "= -1.5"},
        {"1e-7", "= 1e-7"},
        {"18446744073709551616", "= 1.8446744073709552e19"},
        {R"("1")", R"(invalid type: string "1", expected f64)"},
    };
    check_cases(read_f64, reals);
}

TEST(ReadValue, DescribesFoundStringsWithJsonEscapes) {
    // The text is decoded first and escaped again for the message, so the tab, quotation marks,
    // backslash and control character come back as escapes, and the slash stays as it is.
    EXPECT_EQ(read_text(read_i64, R"("tab\there \"q\" \\ \u0001 /")"),
              R"(invalid type: string "tab\there \"q\" \\ \u0001 /", expected i64)");
}

TEST(ReadValue, OptionalsAndLists) {
    // Null gives an empty optional and anything else goes to the inner reader, so the refusal of
    // "3" names i64 and says nothing of null being allowed.
    const Case optional_ids[] = {
        {"null", "= null"},
        {"3", "= 3"},
        {R"("3")", R"(invalid type: string "3", expected i64)"},
    };
    check_cases(optional_of(read_i64), optional_ids);

    // Repeated elements and their order are kept. The first element that cannot be read refuses
    // the whole list, with the element's own message and no position.
    const Case texts[] = {
        {"[]", "= []"},
        {R"(["a","b","a"])", R"(= ["a","b","a"])"},
        {R"("a")", R"(invalid type: string "a", expected a sequence)"},
        {"{}", "invalid type: map, expected a sequence"},
        {"null", "invalid type: null, expected a sequence"},
        {R"(["a",1])", "invalid type: integer `1`, expected a string"},
    };
    check_cases(default_reader<std::vector<std::string>>(), texts);

    // The last row shows that the range check of the inner reader also holds inside a list.
    const Case ids[] = {
        {"[1,-2,9223372036854775807]", "= [1,-2,9223372036854775807]"},
        {"[1,2.0]", "invalid type: floating point `2.0`, expected i64"},
        {"[1,9223372036854775808]", "invalid value: integer `9223372036854775808`, expected i64"},
    };
    check_cases(list_of(read_i64), ids);
}

// A long list of small values read as large records is refused at its first value, on the
// fast path and the tree path alike, without first asking for room for all of them as records
// (200,000 here would be 200 GiB).
TEST(ReadValue, ALongListOfSmallValuesReadAsLargeRecords) {
    // A record takes a little over 1 MiB, while its text in the list below takes two characters,
    // so a guess of memory from the number of elements would be far too high.
    struct Large {
        std::array<char, 1 << 20> bytes{};
        std::int64_t n = 0;
    };
    const RecordReader<Large> large{"Large", {field("n", &Large::n)}};
    // The first zero and 199,999 rounds of the loop make 200,000 elements.
    std::string zeros = "[0";
    for (int i = 1; i < 200000; ++i)
        zeros += ",0";
    zeros += "]";
    // The list of one gives the reference error; the long list has to fail with an equal one on
    // both paths, whatever its length.
    const auto one = read_json_document("[0]", list_of(large));
    ASSERT_FALSE(one.has_value());
    const auto fast = read_json_document(zeros, list_of(large));
    ASSERT_FALSE(fast.has_value());
    EXPECT_EQ(fast.error(), one.error());
    const auto tree = read_json_document_by_tree(zeros, list_of(large));
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error(), one.error());
}

TEST(UnknownVariant, ListsTheNames) {
    // The wording depends on the number of names: one stands alone, two are joined by "or", and
    // three or more follow "one of" with commas.
    const std::string_view one[] = {"only"};
    const std::string_view two[] = {"on", "off"};
    const std::string_view three[] = {"newest", "oldest", "title"};
    EXPECT_EQ(unknown_variant("x", one).message, "unknown variant `x`, expected `only`");
    EXPECT_EQ(unknown_variant("x", two).message, "unknown variant `x`, expected `on` or `off`");
    EXPECT_EQ(unknown_variant("x", three).message,
              "unknown variant `x`, expected one of `newest`, `oldest`, `title`");
}

// ---- Records ---------------------------------------------------------------------------

enum class Sort { newest, oldest, title };

// Ties each name to its value in both directions: the reader looks up the name, and name_of goes
// back from the value. The first argument appears in messages such as "unit variant Sort::newest".
const ChoiceReader<Sort> sort_reader{
    "Sort", {{"newest", Sort::newest}, {"oldest", Sort::oldest}, {"title", Sort::title}}};

// Has a required number, an optional text, a required list and two defaulted fields, so the tests
// can tell a missing key from null and from a default.
struct Probe {
    std::int64_t id = 0;
    std::optional<std::string> title;
    std::vector<std::string> tags;
    bool flag = false;
    // The reader's default is 50, so a 50 in an expected outcome comes from the reader and not
    // from this initialiser.
    std::int64_t limit = 0;
};

// The order of the fields matters twice: it gives the positions in the array form, and it is the
// order in which refusals list the names.
const RecordReader<Probe> probe_reader{"Probe",
                                       {
                                           field("id", &Probe::id),
                                           optional_field("title", &Probe::title),
                                           field("tags", &Probe::tags),
                                           defaulted_field("flag", &Probe::flag),
                                           defaulted_field("limit", &Probe::limit, 50),
                                       }};

// Writes the fields as an array in the reader's order, so an expected outcome looks like the
// record's own array form.
void show_into(JsonWriter& w, const Probe& p) {
    w.begin_array();
    show_into(w, p.id);
    show_into(w, p.title);
    show_into(w, p.tags);
    show_into(w, p.flag);
    show_into(w, p.limit);
    w.end_array();
}

TEST(RecordReader, FromAnObject) {
    // The keys of a tree are sorted, which is why the order in the text has no say: "id" comes
    // before "tags" and "tags" before "title". So {"title":5,"tags":"x"} is refused for tags, and
    // the missing id is not mentioned, because absent fields are judged after the present ones.
    const Case cases[] = {
        {R"({"id":1,"title":"t","tags":["a"],"flag":true,"limit":3})", R"(= [1,"t",["a"],true,3])"},
        {R"({"id":1,"tags":[]})", "= [1,null,[],false,50]"},
        {R"({"id":1,"tags":[],"title":null})", "= [1,null,[],false,50]"},
        {R"({"limit":-4,"tags":["z"],"id":2})", R"(= [2,null,["z"],false,-4])"},
        // Unknown keys are skipped with their values; keys match case-sensitively.
        {R"({"id":1,"tags":[],"extra":{"deep":[1,{"x":null}]},"Title":5})",
         "= [1,null,[],false,50]"},
        {R"({"ID":1,"tags":[]})", "missing field `id`"},
        // A defaulted flag refuses null; only leaving it out gives the default.
        {R"({"id":1,"tags":[],"flag":null})", "invalid type: null, expected a boolean"},
        {R"({"id":1,"tags":[],"limit":null})", "invalid type: null, expected i64"},
        {R"({"tags":[]})", "missing field `id`"},
        {"{}", "missing field `id`"},
        {R"({"id":1})", "missing field `tags`"},
        // Of several wrong values the first key in byte order is reported, whatever the
        // order of the text; a wrong value comes before a missing key.
        {R"({"title":5,"tags":"x","id":"y"})", R"(invalid type: string "y", expected i64)"},
        {R"({"title":5,"tags":"x"})", R"(invalid type: string "x", expected a sequence)"},
        {R"({"title":5})", "invalid type: integer `5`, expected a string"},
        {R"({"id":5.0,"tags":[]})", "invalid type: floating point `5.0`, expected i64"},
        {R"({"id":9223372036854775808,"tags":[]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
    };
    check_cases(probe_reader, cases);
}

// The two defaulted fields come before the required one, so an array that is too short runs
// through the defaults before it meets a field that has to be there.
struct Window {
    bool first = false;
    std::int64_t second = 0;
    std::string third;
};

const RecordReader<Window> window_reader{"Window",
                                         {
                                             defaulted_field("first", &Window::first),
                                             defaulted_field("second", &Window::second, 9),
                                             field("third", &Window::third),
                                         }};

void show_into(JsonWriter& w, const Window& v) {
    // The calls can be chained because each returns the writer.
    w.begin_array().boolean(v.first).integer(v.second).string(v.third).end_array();
}

TEST(RecordReader, FromAnArray) {
    // Only trailing fields with a default may be left out. [1,null,[]] stops after three elements
    // and takes false and 50, but [1] is refused at position 1, although title may be left out of
    // an object.
    const Case probes[] = {
        {R"([1,"t",["a"],true,3])", R"(= [1,"t",["a"],true,3])"},
        {"[1,null,[]]", "= [1,null,[],false,50]"},
        {"[1,null,[],true]", "= [1,null,[],true,50]"},
        {"[]", "invalid length 0, expected struct Probe with 5 elements"},
        // An optional field without a default needs its position; null gives none.
        {"[1]", "invalid length 1, expected struct Probe with 5 elements"},
        {"[1,null]", "invalid length 2, expected struct Probe with 5 elements"},
        {"[1,null,[],null]", "invalid type: null, expected a boolean"},
        {"[1,null,[],true,3,6]", "invalid length 6, expected fewer elements in array"},
        // Elements are read before the length is judged.
        {R"(["x",null,[],true,3,6])", R"(invalid type: string "x", expected i64)"},
    };
    check_cases(probe_reader, probes);

    // For [] the fields at positions 0 and 1 take their defaults, and the required one at position
    // 2 finds no element, so the message says length 2 for an array of length 0.
    const Case windows[] = {
        {R"([true,1,"x"])", R"(= [true,1,"x"])"},
        // The position named can lie past the end when defaulted fields were passed over.
        {"[]", "invalid length 2, expected struct Window with 3 elements"},
        {"[true]", "invalid length 2, expected struct Window with 3 elements"},
        {R"({"third":"x"})", R"(= [false,9,"x"])"},
    };
    check_cases(window_reader, windows);
}

TEST(RecordReader, RefusesOtherJsonTypes) {
    // A record is read from an object or an array; for any other type the message names the struct
    // by the first argument of its reader.
    const Case cases[] = {
        {R"("q")", R"(invalid type: string "q", expected struct Probe)"},
        {"5", "invalid type: integer `5`, expected struct Probe"},
        {"1.5", "invalid type: floating point `1.5`, expected struct Probe"},
        {"null", "invalid type: null, expected struct Probe"},
        {"true", "invalid type: boolean `true`, expected struct Probe"},
    };
    check_cases(probe_reader, cases);
}

// Holds records, a list of records and two choices, so refusals from inner readers can be seen
// coming out through an outer one.
struct Outer {
    Probe probe;
    std::optional<Sort> sort;
    std::vector<Window> windows;
    // Sort{} would be newest, and the reader is given no default for this field. A left-out
    // "order" that reads as title therefore comes from this initialiser, so changing it changes
    // the expected outcomes.
    Sort order = Sort::title;
};

// Built from three readers defined above it. Globals of one source file are initialised from top
// to bottom, so this definition has to stay below them.
const RecordReader<Outer> outer_reader{
    "Outer",
    {
        field("probe", &Outer::probe, probe_reader),
        optional_field("sort", &Outer::sort, sort_reader),
        defaulted_field("windows", &Outer::windows, list_of(window_reader), std::vector<Window>{}),
        defaulted_field("order", &Outer::order, sort_reader),
    }};

// Sort has no show_into overload, so the two choices are written here by name, through the reader
// that read them.
std::string outer_outcome(const ReadResult<Outer>& r) {
    if (!r)
        return r.error().message;
    JsonWriter w;
    w.begin_array();
    show_into(w, r->probe);
    if (r->sort) {
        w.string(sort_reader.name_of(*r->sort));
    } else {
        w.null();
    }
    show_into(w, r->windows);
    w.string(sort_reader.name_of(r->order));
    w.end_array();
    return "= " + w.take();
}

TEST(RecordReader, NestedRecordsAndChoices) {
    // Null means none for the optional "sort" but is refused for the defaulted "order", which
    // accepts a left-out key only. Messages from inner records come out unchanged, without the
    // path to the place.
    const Case cases[] = {
        {R"({"probe":[1,null,[]],"sort":{"oldest":null},"windows":[{"third":"w"}]})",
         R"(= [[1,null,[],false,50],"oldest",[[false,9,"w"]],"title"])"},
        {R"({"probe":[1,null,[]],"order":{"newest":null}})",
         R"(= [[1,null,[],false,50],null,[],"newest"])"},
        {R"({"probe":[1,null,[]],"order":null})", "invalid type: null, expected string or map"},
        {R"({"probe":{"id":2,"tags":[]},"sort":null})",
         R"(= [[2,null,[],false,50],null,[],"title"])"},
        {R"({"probe":{"id":2,"tags":[]},"sort":"Title"})",
         "unknown variant `Title`, expected one of `newest`, `oldest`, `title`"},
        {R"({"probe":{"tags":[]}})", "missing field `id`"},
        {R"({"probe":{"id":1,"tags":[]},"windows":[{}]})", "missing field `third`"},
        {R"({"probe":"p"})", R"(invalid type: string "p", expected struct Probe)"},
    };
    for (const auto& c : cases) {
        auto tree = parse_json(c.text);
        // The tree is dereferenced on the next line, so a row that does not parse has to stop the
        // test here.
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(outer_outcome(outer_reader(*tree)), c.outcome) << c.text;
    }
}

struct Single {
    std::int64_t id = 0;
};

void show_into(JsonWriter& w, const Single& v) {
    w.begin_array().integer(v.id).end_array();
}

// A record without fields, for the message about an unknown key when there are no names to list.
struct Empty {};

void show_into(JsonWriter& w, const Empty&) {
    w.begin_array().end_array();
}

TEST(RecordReader, RefusesUnknownKeysWhenAsked) {
    const RecordReader<Single> single{"Single", {field("id", &Single::id)}, UnknownKeys::refuse};
    // The keys are visited in byte order and the first problem ends the reading. With "zz" and
    // "id" the wrong value of id is met first; with "a" and "id" the unknown key is. In the array
    // form there are no keys, so extra elements are refused by length.
    const Case singles[] = {
        {R"({"id":4})", "= [4]"},
        {R"({"id":4,"x":1})", "unknown field `x`, expected `id`"},
        // Keys are met in byte order: a wrong value under an earlier key is reported first.
        {R"({"zz":1,"id":"4"})", R"(invalid type: string "4", expected i64)"},
        {R"({"a":1,"id":"4"})", "unknown field `a`, expected `id`"},
        {"[]", "invalid length 0, expected struct Single with 1 element"},
        {"[4,5]", "invalid length 2, expected fewer elements in array"},
    };
    check_cases(single, singles);

    const RecordReader<Probe> strict_probe{"Probe",
                                           {
                                               field("id", &Probe::id),
                                               optional_field("title", &Probe::title),
                                               field("tags", &Probe::tags),
                                           },
                                           UnknownKeys::refuse};
    // With three fields the message lists the names in the order of the reader's definition, not
    // in byte order.
    const Case probes[] = {
        {R"({"id":1,"tags":[],"x":0})", "unknown field `x`, expected one of `id`, `title`, `tags`"},
    };
    check_cases(strict_probe, probes);

    const RecordReader<Empty> none{"Empty", {}, UnknownKeys::refuse};
    // Both the empty object and the empty array give the record. Of the two unknown keys "a" is
    // reported, although "b" stands first in the text.
    const Case empties[] = {
        {"{}", "= []"},
        {"[]", "= []"},
        {R"({"b":1,"a":2})", "unknown field `a`, there are no fields"},
        {"[null]", "invalid length 1, expected fewer elements in array"},
        {"0", "invalid type: integer `0`, expected struct Empty"},
    };
    check_cases(none, empties);
}

TEST(ReadValue, DateTimes) {
    using namespace std::chrono;
    const auto t = read_datetime_utc(Json("2025-03-09T16:05:07.5+02:00"));
    ASSERT_TRUE(t.has_value());
    // The offset of two hours is subtracted: 16:05:07.5 at +02:00 is 14:05:07.5 in UTC, with the
    // half second kept.
    EXPECT_EQ(*t, sys_days{2025y / 3 / 9} + 14h + 5min + 7s + 500ms);
    // A number is the wrong type, while a string that is no date is the right type with a wrong
    // value, so the two messages start differently.
    EXPECT_EQ(read_datetime_utc(Json(5)).error().message,
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
    EXPECT_EQ(read_datetime_utc(Json("yesterday")).error().message,
              R"(invalid value: string "yesterday", expected an RFC 3339 formatted date and )"
              "time string");
}

// Reading from text notices a repeated key, whereas a tree keeps the last value and no trace of
// the first. The same text can therefore be refused one way and accepted the other, and the table
// has a column for each.
TEST(RecordReader, RepeatedKeysStraightFromText) {
    struct TextCase {
        std::string_view text;
        std::string_view from_text;  // read_json_text
        std::string_view from_tree;  // parse_json, then the reader
    };
    // Repetition counts even when both values are equal, but only for keys that the record has a
    // field for.
    const TextCase cases[] = {
        {R"({"id":1,"tags":[],"id":2})", "duplicate field `id`", "= [2,null,[],false,50]"},
        {R"({"id":1,"tags":[],"id":1})", "duplicate field `id`", "= [1,null,[],false,50]"},
        {R"({"id":1,"tags":[],"flag":true,"flag":true})", "duplicate field `flag`",
         "= [1,null,[],true,50]"},
        // A repeated key the record does not know is skipped like any unknown key.
        {R"({"id":1,"tags":[],"x":1,"x":2})", "= [1,null,[],false,50]", "= [1,null,[],false,50]"},
        // Repetition inside a skipped value does not matter either.
        {R"({"id":1,"tags":[],"x":{"id":1,"id":2}})", "= [1,null,[],false,50]",
         "= [1,null,[],false,50]"},
        {"not json", "", ""},
    };
    for (const auto& c : cases) {
        auto tree = parse_json(c.text);
        // For text that is not JSON the two outcome columns are unused; reading it directly just
        // has to fail as well.
        if (!tree) {
            EXPECT_FALSE(read_json_text(c.text, probe_reader).has_value());
            continue;
        }
        EXPECT_EQ(outcome(read_json_text(c.text, probe_reader)), c.from_text) << c.text;
        EXPECT_EQ(outcome(probe_reader(*tree)), c.from_tree) << c.text;
    }

    // In a nested record, and only for the object where the key repeats.
    EXPECT_EQ(
        outer_outcome(read_json_text(R"({"probe":{"id":1,"tags":[],"tags":[]}})", outer_reader)),
        "duplicate field `tags`");
    // The key "third" appears twice in the text but in two different objects, so it is no
    // repetition: keys are remembered per object.
    EXPECT_EQ(outer_outcome(read_json_text(
                  R"({"probe":{"id":1,"tags":[]},"windows":[{"third":"a"},{"third":"b"}]})",
                  outer_reader)),
              R"(= [[1,null,[],false,50],null,[[false,9,"a"],[false,9,"b"]],"title"])");
    // Outside read_json_text nothing is remembered.
    EXPECT_EQ(outcome(probe_reader(Json::parse(R"({"id":1,"tags":[],"id":2})"))),
              "= [2,null,[],false,50]");
}

// ---- Choices ---------------------------------------------------------------------------

std::string show_sort(const ReadResult<Sort>& r) {
    // Goes back through name_of, so a row passes only if the name was mapped to the right value
    // and that value back to the same name.
    return r ? "= " + std::string(sort_reader.name_of(*r)) : r.error().message;
}

TEST(ChoiceReader, NamesAsStringOrOneKeyMap) {
    // A choice without data may be written as its name or as an object with that name as its one
    // key and null under it. Names are matched exactly, so "Newest" is unknown, and an object with
    // no key or with two is refused before any name is looked at.
    const Case cases[] = {
        {R"("newest")", "= newest"},
        {R"("title")", "= title"},
        {R"({"newest":null})", "= newest"},
        {R"("Newest")", "unknown variant `Newest`, expected one of `newest`, `oldest`, `title`"},
        {R"("")", "unknown variant ``, expected one of `newest`, `oldest`, `title`"},
        {R"({"nope":null})", "unknown variant `nope`, expected one of `newest`, `oldest`, `title`"},
        {R"({"newest":1})", "invalid type: integer `1`, expected unit variant Sort::newest"},
        {R"({"newest":{}})", "invalid type: map, expected unit variant Sort::newest"},
        {R"({"newest":null,"oldest":null})", "invalid value: map, expected map with a single key"},
        {"{}", "invalid value: map, expected map with a single key"},
        {"5", "invalid type: integer `5`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
        {R"(["newest"])", "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        auto tree = parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(show_sort(sort_reader(*tree)), c.outcome) << c.text;
    }
    EXPECT_EQ(sort_reader.name_of(Sort::oldest), "oldest");
}

// Carries no data, so two of them are equal without anything to compare.
struct Clear {
    friend bool operator==(Clear, Clear) = default;
};
using Patch = std::variant<Clear, std::string, std::optional<std::int64_t>>;

// The key "op" holds the name of the choice and "value" its data. Clear has no data and gives a
// fixed value; the other two hand "value" to their own reader. Move reads an optional number, so
// null is proper data there.
const AdjacentChoiceReader<Patch> patch_reader{
    "CollectionPatch",
    "op",
    "value",
    {
        unit_choice("clear", Patch{Clear{}}),
        data_choice<Patch>("rename", read_string),
        data_choice<Patch>("move", optional_of(read_i64)),
    }};

// The three alternatives have different types, so the type of the held value is enough to tell
// which choice was read.
std::string show_patch(const ReadResult<Patch>& r) {
    if (!r)
        return r.error().message;
    JsonWriter w;
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // A plain if would compile each branch for each type, and writing a Clear as a string
            // does not compile.
            if constexpr (std::is_same_v<V, Clear>) {
                w.string("clear");
            } else if constexpr (std::is_same_v<V, std::string>) {
                w.begin_array().string("rename").string(v).end_array();
            } else {
                w.begin_array().string("move");
                // The value is an optional number here, so the writer's chain is broken off to let
                // show_into choose between the number and null.
                show_into(w, v);
                w.end_array();
            }
        },
        *r);
    return "= " + w.take();
}

TEST(AdjacentChoiceReader, FromAnObject) {
    // The data can come before the name in the text. Clear accepts a "value" that is absent or
    // null but refuses 1, rename needs the key, and other keys such as "other" are skipped.
    const Case cases[] = {
        {R"({"op":"clear"})", R"(= "clear")"},
        {R"({"op":"clear","value":null})", R"(= "clear")"},
        {R"({"op":"clear","other":[1]})", R"(= "clear")"},
        {R"({"op":"rename","value":"x"})", R"(= ["rename","x"])"},
        {R"({"value":"x","op":"rename"})", R"(= ["rename","x"])"},
        {R"({"op":{"rename":null},"value":"x"})", R"(= ["rename","x"])"},
        {R"({"op":"move","value":null})", R"(= ["move",null])"},
        {R"({"op":"move","value":4})", R"(= ["move",4])"},
        {R"({"op":"clear","value":1})",
         "invalid type: integer `1`, expected unit variant CollectionPatch::clear"},
        {R"({"op":"rename"})", "missing field `value`"},
        {R"({"value":"x"})", "missing field `op`"},
        {"{}", "missing field `op`"},
        {R"({"op":"rename","value":5})", "invalid type: integer `5`, expected a string"},
        {R"({"op":"zap"})", "unknown variant `zap`, expected one of `clear`, `rename`, `move`"},
        {R"({"op":5})", "invalid type: integer `5`, expected string or map"},
        {R"({"op":{"rename":null,"move":null},"value":"x"})",
         "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) {
        auto tree = parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(show_patch(patch_reader(*tree)), c.outcome) << c.text;
    }
}

TEST(AdjacentChoiceReader, FromAnArrayAndOtherTypes) {
    // In the array form the name is at position 0 and the data at position 1, and both must be
    // there: ["clear"] is refused although {"op":"clear"} is accepted. The name has to be a plain
    // string here. Extra elements are judged last, so ["rename",5,1] is refused for the 5 and not
    // for its length.
    const Case cases[] = {
        {R"(["clear",null])", R"(= "clear")"},
        {R"(["rename","x"])", R"(= ["rename","x"])"},
        {R"(["move",7])", R"(= ["move",7])"},
        {"[]", "invalid length 0, expected adjacently tagged enum CollectionPatch"},
        {R"(["clear"])", "invalid length 1, expected adjacently tagged enum CollectionPatch"},
        {R"(["rename"])", "invalid length 1, expected adjacently tagged enum CollectionPatch"},
        {R"(["clear",1])",
         "invalid type: integer `1`, expected unit variant CollectionPatch::clear"},
        {R"(["clear",null,null])", "invalid length 3, expected fewer elements in array"},
        {R"(["rename","x",1,2])", "invalid length 4, expected fewer elements in array"},
        {R"(["rename",5,1])", "invalid type: integer `5`, expected a string"},
        {R"(["zap",null])", "unknown variant `zap`, expected one of `clear`, `rename`, `move`"},
        {R"([{"rename":null},"x"])", "invalid type: map, expected variant identifier"},
        {"5", "invalid type: integer `5`, expected adjacently tagged enum CollectionPatch"},
        {R"("clear")",
         R"(invalid type: string "clear", expected adjacently tagged enum CollectionPatch)"},
        {"null", "invalid type: null, expected adjacently tagged enum CollectionPatch"},
    };
    for (const auto& c : cases) {
        auto tree = parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(show_patch(patch_reader(*tree)), c.outcome) << c.text;
    }
}

TEST(AdjacentChoiceReader, RepeatedTagOrContentStraightFromText) {
    // The two keys of the tagged form are watched for repetition just as a record's fields are,
    // and an unknown key may repeat.
    const Case cases[] = {
        {R"({"op":"clear","op":"clear"})", "duplicate field `op`"},
        {R"({"op":"rename","value":"a","value":"b"})", "duplicate field `value`"},
        {R"({"op":"clear","x":1,"x":2})", R"(= "clear")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show_patch(read_json_text(c.text, patch_reader)), c.outcome) << c.text;
    // Parsed to a tree first, the same text loses "a" without notice and is read with "b".
    EXPECT_EQ(show_patch(patch_reader(Json::parse(R"({"op":"rename","value":"a","value":"b"})"))),
              R"(= ["rename","b"])");
}

// ---- Command arguments -----------------------------------------------------------------

struct ArgCase {
    std::string_view args;  // JSON text, or "<bytes>" for a raw payload
    std::string_view command;
    std::string_view key;
    // Hides the type of the argument behind a function that returns text, so a single table can
    // hold rows for numbers, lists, booleans and records.
    std::function<std::string(std::string_view, const CommandArgs&, std::string_view)> take;
    std::string_view outcome;
};

// Shows an argument the way outcome shows a read value; it is separate because the command
// functions return a TextResult.
template <typename T>
std::string arg_outcome(const TextResult<T>& r) {
    if (!r)
        return r.error().message;
    JsonWriter w;
    show_into(w, *r);
    return "= " + w.take();
}

// The lambda captures nothing: the type is fixed by the template argument, and the command,
// arguments and key come from the table row.
template <typename T>
auto required_arg() {
    return [](std::string_view command, const CommandArgs& args, std::string_view key) {
        return arg_outcome(command_arg<T>(command, args, key));
    };
}
// T is the type inside the optional, so a missing argument shows as null and a present one as the
// bare value.
template <typename T>
auto optional_arg() {
    return [](std::string_view command, const CommandArgs& args, std::string_view key) {
        return arg_outcome(optional_command_arg<T>(command, args, key));
    };
}
// Hands over the reader explicitly, which lets an argument be a whole record with its own fields
// and defaults.
auto probe_arg() {
    return [](std::string_view command, const CommandArgs& args, std::string_view key) {
        return arg_outcome(command_arg(command, args, key, probe_reader));
    };
}

TEST(CommandArgs, ExtractionAndFailureTexts) {
    using Ids = std::vector<std::int64_t>;
    // A refusal names the key and the command first and then gives the reason, which is either the
    // reader's own message or one about the call itself. A required argument tells a missing key
    // from a null: {"tags":null} is refused for its type, not as missing. Arguments that are no
    // object count as having no keys, so a required one is missing and an optional one is none,
    // but a bytes payload is refused for both.
    const ArgCase cases[] = {
        {R"({"id":7,"extra":true})", "trash_bookmark", "id", required_arg<std::int64_t>(), "= 7"},
        {R"({"id":1.5})", "trash_bookmark", "id", required_arg<std::int64_t>(),
         "invalid args `id` for command `trash_bookmark`: invalid type: floating point `1.5`, "
         "expected i64"},
        {R"({"id":"7"})", "trash_bookmark", "id", required_arg<std::int64_t>(),
         R"(invalid args `id` for command `trash_bookmark`: invalid type: string "7", expected i64)"},
        {R"({"url":"https://a.example/"})", "add_bookmark", "tags", required_arg<Ids>(),
         "invalid args `tags` for command `add_bookmark`: command add_bookmark missing required "
         "key tags"},
        {R"({"Tags":[]})", "add_bookmark", "tags", required_arg<Ids>(),
         "invalid args `tags` for command `add_bookmark`: command add_bookmark missing required "
         "key tags"},
        {"[]", "add_bookmark", "tags", required_arg<Ids>(),
         "invalid args `tags` for command `add_bookmark`: command add_bookmark missing required "
         "key tags"},
        {R"({"tags":null})", "add_bookmark", "tags", required_arg<Ids>(),
         "invalid args `tags` for command `add_bookmark`: invalid type: null, expected a "
         "sequence"},
        {"<bytes>", "add_bookmark", "url", required_arg<std::string>(),
         "invalid args `url` for command `add_bookmark`: command add_bookmark expected a value "
         "for key url but the IPC call used a bytes payload"},
        {"<bytes>", "add_bookmark", "collectionId", optional_arg<std::int64_t>(),
         "invalid args `collectionId` for command `add_bookmark`: command add_bookmark expected a "
         "value for key collectionId but the IPC call used a bytes payload"},
        {R"({"":1})", "odd", "", required_arg<std::int64_t>(),
         "invalid args `` for command `odd`: command odd has an argument with no name with a "
         "non-optional value"},
        // Optional arguments: absent, null or no object at all give none.
        {"{}", "add_bookmark", "collectionId", optional_arg<std::int64_t>(), "= null"},
        {R"({"collectionId":null})", "add_bookmark", "collectionId", optional_arg<std::int64_t>(),
         "= null"},
        {"5", "add_bookmark", "collectionId", optional_arg<std::int64_t>(), "= null"},
        {R"({"collectionId":3})", "add_bookmark", "collectionId", optional_arg<std::int64_t>(),
         "= 3"},
        {R"({"collectionId":true})", "add_bookmark", "collectionId", optional_arg<std::int64_t>(),
         "invalid args `collectionId` for command `add_bookmark`: invalid type: boolean `true`, "
         "expected i64"},
        {R"({"ticket":4294967295})", "download_list", "ticket", required_arg<std::uint32_t>(),
         "= 4294967295"},
        {R"({"ticket":4294967296})", "download_list", "ticket", required_arg<std::uint32_t>(),
         "invalid args `ticket` for command `download_list`: invalid value: integer "
         "`4294967296`, expected u32"},
        {R"({"ticket":-1})", "cancel_list_download", "ticket", required_arg<std::uint32_t>(),
         "invalid args `ticket` for command `cancel_list_download`: invalid value: integer `-1`, "
         "expected u32"},
        {R"({"enabled":"true"})", "set_autostart", "enabled", required_arg<bool>(),
         R"(invalid args `enabled` for command `set_autostart`: invalid type: string "true", )"
         "expected a boolean"},
        {R"({"enabled":true})", "set_autostart", "enabled", required_arg<bool>(), "= true"},
        // Argument records.
        {R"({"query":"abc"})", "get_bookmarks", "query", probe_arg(),
         R"(invalid args `query` for command `get_bookmarks`: invalid type: string "abc", )"
         "expected struct Probe"},
        {R"({"query":{"tags":[]}})", "get_bookmarks", "query", probe_arg(),
         "invalid args `query` for command `get_bookmarks`: missing field `id`"},
        {R"({"query":[4,"t",[]]})", "get_bookmarks", "query", probe_arg(),
         R"(= [4,"t",[],false,50])"},
        // The arguments come as a tree: a repeated key counts once, with its last value.
        {R"({"query":{"id":1,"tags":[],"id":2}})", "get_bookmarks", "query", probe_arg(),
         "= [2,null,[],false,50]"},
    };
    for (const auto& c : cases) {
        std::string got;
        // The marker is not valid JSON, so it cannot be confused with the arguments of another
        // row.
        if (c.args == "<bytes>") {
            got = c.take(c.command, CommandArgs::bytes_payload(), c.key);
        } else {
            // The tree is a local of this branch and stays alive until the extractor has returned
            // its text.
            auto tree = parse_json(c.args);
            ASSERT_TRUE(tree.has_value()) << c.args;
            got = c.take(c.command, CommandArgs::of(*tree), c.key);
        }
        EXPECT_EQ(got, c.outcome) << c.command << " " << c.args;
    }
}

}  // namespace
}  // namespace nt::json
