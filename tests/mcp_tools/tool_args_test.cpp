/*
 * Runs JSON texts through the readers for the tool argument records, the message envelope and the
 * access setting, and compares what comes out with expected strings. Most rows take one path: the
 * text is parsed to a tree, the tree goes to a reader, and the record that results is written back
 * as a compact array by the overload for its type. A refusal is compared by its exact message, so
 * the wording is pinned as firmly as the values. The last tests leave that path to cover repeated
 * keys, access names and the tag length rule.
 */
#include "mcp_tools/tool_args.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace nt::mcp_tools {
namespace {

using Json = nlohmann::json;

// One table row. Success and refusal share a single expected string, and the "= " prefix keeps
// them apart: {"id":7} read as an id record gives "= [7]", while a refusal is the bare message.
struct Case {
    const char* text;
    const char* outcome;  // "= <the record's fields as a compact JSON array>" or the refusal
};

// The overloads of this name write one slot for an optional field. An absent value becomes null
// instead of being left out, so later fields keep their positions; an empty string stays "" and
// can be told from null.
void put(json::JsonWriter& w, const std::optional<std::string>& v) {
    w.optional_string(v);
}
void put(json::JsonWriter& w, const std::optional<std::int64_t>& v) {
    w.optional_integer(v);
}
// The optional is dereferenced only in the branch where it holds a value. Going through the
// unsigned writer lets the top of the range, 4294967295, come out as it is.
void put(json::JsonWriter& w, const std::optional<std::uint32_t>& v) {
    v ? w.unsigned_integer(*v) : w.null();
}

// Writes the fields in the order the array form of the input uses, so
// ["recipes",null,null,null,"inbox"] comes back with the same first five slots. The filter is not
// optional: it goes out by name, and {} shows "all" there.
void show_into(json::JsonWriter& w, const SearchArgs& a) {
    w.begin_array();
    put(w, a.query);
    put(w, a.collection_id);
    put(w, a.collection);
    put(w, a.tag);
    w.string(filter_name(a.filter));
    put(w, a.limit);
    put(w, a.cursor);
    w.end_array();
}
void show_into(json::JsonWriter& w, const IdArgs& a) {
    w.begin_array().integer(a.id).end_array();
}
// The parameter is unnamed because only its type matters, to select this overload. With no fields
// to show, a successful read is always "= []".
void show_into(json::JsonWriter& w, const NoArgs&) {
    w.begin_array().end_array();
}
void show_into(json::JsonWriter& w, const AddArgs& a) {
    w.begin_array().string(a.url);
    put(w, a.title);
    w.end_array();
}
// The tags form an inner array, so their number and order are visible: id 5 with tags a and b
// gives [5,["a","b"]], and no tags gives [5,[]].
void show_into(json::JsonWriter& w, const TagArgs& a) {
    w.begin_array().integer(a.id).begin_array();
    for (const auto& t : a.tags)
        w.string(t);
    w.end_array().end_array();
}
void show_into(json::JsonWriter& w, const MoveArgs& a) {
    w.begin_array().integer(a.id);
    put(w, a.collection_id);
    put(w, a.collection);
    w.end_array();
}
void show_into(json::JsonWriter& w, const FavoriteArgs& a) {
    w.begin_array().integer(a.id).boolean(a.favorite).end_array();
}
// The client is a plain string, so a message without one shows "", while a missing protocol or
// tool shows null. The arguments are written as raw JSON, not read into a record at this stage; a
// message without them shows null in the last slot.
void show_into(json::JsonWriter& w, const Message& m) {
    w.begin_array();
    put(w, m.protocol);
    w.string(m.client);
    put(w, m.tool);
    w.value(m.arguments());
    w.end_array();
}

// T is deduced from the reader passed in, and it then decides which show_into overload is called.
// A new record type therefore needs its own overload before it can be used in a table.
template <typename T>
void check(json::ReadResult<T> (*reader)(const Json&), std::span<const Case> cases) {
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.text);
        // A fatal assertion leaves this function only. A row whose text doesn't parse ends its own
        // table, but the calling test goes on to its next table.
        ASSERT_TRUE(tree.has_value()) << c.text;
        const auto r = reader(*tree);
        std::string shown;
        if (r) {
            json::JsonWriter w;
            show_into(w, *r);
            shown = "= " + w.take();
        } else {
            // The message alone is kept, without a prefix, so a row that expects a value can't
            // pass on a refusal.
            shown = r.error().message;
        }
        EXPECT_EQ(shown, c.outcome) << c.text;
    }
}

// The envelope is looser about keys but stricter about numbers than the argument records: protocol
// refuses 2.0, while the search limit takes 3.0 as 3. Null is accepted for protocol and tool but
// not for client. The value 4294967296 is one past the largest u32. In array form up to four
// elements are taken by position, so [2,"Code"] leaves tool and arguments null, and a fifth
// element is refused even when the fourth is null.
TEST(AssistantMessage, ObjectAndArrayForms) {
    const Case cases[] = {
        {R"({"tool":"list_tags"})", R"(= [null,"","list_tags",null])"},
        // Unknown keys are skipped here, unlike in the tools' argument records.
        {R"({"protocol":2,"client":"Code","tool":"get_bookmark","arguments":{"id":7},"x":1})",
         R"(= [2,"Code","get_bookmark",{"id":7}])"},
        {"{}", R"(= [null,"",null,null])"},
        {R"({"protocol":null,"tool":null,"arguments":[1,"a"]})", R"(= [null,"",null,[1,"a"]])"},
        {R"({"client":null})", "invalid type: null, expected a string"},
        {R"({"protocol":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"protocol":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"protocol":2.0})", "invalid type: floating point `2.0`, expected u32"},
        {R"({"tool":5})", "invalid type: integer `5`, expected a string"},
        // The array may end early.
        {"[]", R"(= [null,"",null,null])"},
        {R"([2,"Code"])", R"(= [2,"Code",null,null])"},
        {R"([2,"Code","search_bookmarks",{"query":"x"}])",
         R"(= [2,"Code","search_bookmarks",{"query":"x"}])"},
        {R"([2,"Code","t",null,5])", "invalid length 5, expected fewer elements in array"},
        {R"("list_tags")", R"(invalid type: string "list_tags", expected struct Message)"},
        {"null", "invalid type: null, expected struct Message"},
    };
    check(&deserialize_Message_from_value, cases);
}

// No field is required, but the filter differs from the rest: leaving it out gives "all", whereas
// an explicit null is refused in both the object and the array form. It can be a word or a map
// with the variant as its key, so {"favorites":null} reads as favorites. Whole numbers are turned
// into integers before the range is checked, which is why -1.0 is reported as integer `-1` and 1e1
// becomes 10. A limit of 0 passes here, since the reader checks the type's range and nothing
// narrower.
TEST(AssistantToolArgs, SearchArgs) {
    const Case cases[] = {
        {"{}", R"(= [null,null,null,null,"all",null,null])"},
        {R"({"query":"recipes","limit":5})", R"(= ["recipes",null,null,null,"all",5,null])"},
        {R"({"query":"q","collection_id":-2,"collection":"Work","tag":"t","filter":"reading",)"
         R"("limit":0,"cursor":"c1"})",
         R"(= ["q",-2,"Work","t","reading",0,"c1"])"},
        {R"({"query":null,"collection_id":null,"collection":null,"tag":null,"limit":null,)"
         R"("cursor":null})",
         R"(= [null,null,null,null,"all",null,null])"},
        {R"({"filter":{"favorites":null}})", R"(= [null,null,null,null,"favorites",null,null])"},
        {R"({"query":"recipes","page":2})",
         "unknown field `page`, expected one of `query`, `collection_id`, `collection`, `tag`, "
         "`filter`, `limit`, `cursor`"},
        {R"({"sort":"new","query":"x"})",
         "unknown field `sort`, expected one of `query`, `collection_id`, `collection`, `tag`, "
         "`filter`, `limit`, `cursor`"},
        {R"({"filter":"trash"})",
         "unknown variant `trash`, expected one of `all`, `inbox`, `favorites`, `reading`"},
        {R"({"filter":"Inbox"})",
         "unknown variant `Inbox`, expected one of `all`, `inbox`, `favorites`, `reading`"},
        {R"({"filter":null})", "invalid type: null, expected string or map"},
        {R"({"filter":3})", "invalid type: integer `3`, expected string or map"},
        {R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"limit":4294967295})", R"(= [null,null,null,null,"all",4294967295,null])"},
        {R"({"collection_id":1.5})", "invalid type: floating point `1.5`, expected i64"},
        // JSON has only numbers: a whole one is the integer, whatever its spelling.
        {R"({"collection_id":2.0,"limit":3.0})", R"(= [null,2,null,null,"all",3,null])"},
        {R"({"limit":1e1})", R"(= [null,null,null,null,"all",10,null])"},
        {R"({"limit":-1.0})", "invalid value: integer `-1`, expected u32"},
        {R"({"limit":4294967296.0})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"limit":2.5})", "invalid type: floating point `2.5`, expected u32"},
        {R"(["recipes",null,null,null,"inbox"])",
         R"(= ["recipes",null,null,null,"inbox",null,null])"},
        {"[]", R"(= [null,null,null,null,"all",null,null])"},
        {R"([null,null,null,null,null])", "invalid type: null, expected string or map"},
        {R"(["q",null,null,null,"all",1,"c",8])",
         "invalid length 8, expected fewer elements in array"},
        {"true", "invalid type: boolean `true`, expected struct SearchArgs"},
    };
    check(&deserialize_SearchArgs_from_value, cases);
}

// The id must fit a signed 64-bit integer, whose largest value is 9223372036854775807. One more is
// refused, and 1e19 is refused as an out-of-range integer with its digits written out, not as a
// floating point value, because it is whole. Arrays fail with two different messages: a short one
// names the record and its element count, a long one reports the total length received.
TEST(AssistantToolArgs, IdAndNoArgs) {
    const Case ids[] = {
        {R"({"id":7})", "= [7]"},
        {"[42]", "= [42]"},
        {R"({"id":"7"})", R"(invalid type: string "7", expected i64)"},
        {R"({"id":5.0})", "= [5]"},
        {R"({"id":-0.0})", "= [0]"},
        {R"({"id":-7e0})", "= [-7]"},
        {R"({"id":5.25})", "invalid type: floating point `5.25`, expected i64"},
        {R"({"id":1e19})", "invalid value: integer `10000000000000000000`, expected i64"},
        {"[42.0]", "= [42]"},
        {R"({"id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":7,"title":"x"})", "unknown field `title`, expected `id`"},
        {R"({"id":42,"extra":true})", "unknown field `extra`, expected `id`"},
        {"{}", "missing field `id`"},
        {"[]", "invalid length 0, expected struct IdArgs with 1 element"},
        {"[1,2]", "invalid length 2, expected fewer elements in array"},
        {"7", "invalid type: integer `7`, expected struct IdArgs"},
    };
    check(&deserialize_IdArgs_from_value, ids);

    // Both empty forms are accepted, but null does not count as empty arguments. Any key is
    // refused.
    const Case none[] = {
        {"{}", "= []"},
        {"[]", "= []"},
        {R"({"a":1})", "unknown field `a`, there are no fields"},
        // Of several keys the first in byte order is named.
        {R"({"z":1,"b":null})", "unknown field `b`, there are no fields"},
        {"[1,2]", "invalid length 2, expected fewer elements in array"},
        {"null", "invalid type: null, expected struct NoArgs"},
    };
    check(&deserialize_NoArgs_from_value, none);
}

// Only url is required, yet the message for an empty array counts both fields, "2 elements". A
// one-element array is enough and leaves the title null. An empty title is kept as "", distinct
// from no title.
TEST(AssistantToolArgs, AddTagMoveAndFavoriteArgs) {
    const Case adds[] = {
        {R"({"url":"https://example.com/"})", R"(= ["https://example.com/",null])"},
        {R"({"url":"https://example.com/","title":""})", R"(= ["https://example.com/",""])"},
        {R"({"url":"https://example.com/","tags":["a"]})",
         "unknown field `tags`, expected `url` or `title`"},
        {R"({"title":"t"})", "missing field `url`"},
        {R"(["https://a/"])", R"(= ["https://a/",null])"},
        {R"(["https://a/","A"])", R"(= ["https://a/","A"])"},
        {"[]", "invalid length 0, expected struct AddArgs with 2 elements"},
        {R"(["u","t",1])", "invalid length 3, expected fewer elements in array"},
    };
    check(&deserialize_AddArgs_from_value, adds);

    // When both fields are missing, id is the one named, so the order of these checks is part of
    // the expected result. An empty tag list is valid, but the field itself can't be left out, and
    // one element that isn't a string refuses the whole record.
    const Case tags[] = {
        {R"({"id":5,"tags":["a","b"]})", R"(= [5,["a","b"]])"},
        {R"({"id":5.0,"tags":["a"]})", R"(= [5,["a"]])"},
        {R"({"tags":["a"]})", "missing field `id`"},
        {"{}", "missing field `id`"},
        {R"({"id":5})", "missing field `tags`"},
        {R"({"id":5,"tags":["a",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"id":5,"tags":"a"})", R"(invalid type: string "a", expected a sequence)"},
        {R"([5,[]])", "= [5,[]]"},
        {"[]", "invalid length 0, expected struct TagArgs with 2 elements"},
        {"[5]", "invalid length 1, expected struct TagArgs with 2 elements"},
        {R"([5,[],1])", "invalid length 3, expected fewer elements in array"},
        {R"({"id":5,"tags":[],"names":[]})", "unknown field `names`, expected `id` or `tags`"},
    };
    check(&deserialize_TagArgs_from_value, tags);

    // The reader accepts both collection fields together, or neither, and passes on what it got
    // without choosing between them. Trailing fields may be left off the array, so [5,3] sets the
    // collection id and leaves the name null.
    const Case moves[] = {
        {R"({"id":5})", "= [5,null,null]"},
        {R"({"id":5,"collection_id":3,"collection":"Work"})", R"(= [5,3,"Work"])"},
        {R"({"id":5.0,"collection_id":3.0})", "= [5,3,null]"},
        {R"([5,null,"Work"])", R"(= [5,null,"Work"])"},
        {"[5]", "= [5,null,null]"},
        {"[5,3]", "= [5,3,null]"},
        {"[]", "invalid length 0, expected struct MoveArgs with 3 elements"},
        {R"([5,null,"W",1])", "invalid length 4, expected fewer elements in array"},
        {R"({"collection":"Work"})", "missing field `id`"},
        {R"({"id":5,"to":"Work"})",
         "unknown field `to`, expected one of `id`, `collection_id`, `collection`"},
    };
    check(&deserialize_MoveArgs_from_value, moves);

    // The flag must be a JSON boolean; 1 and "true" are not converted. It is also required, so [5]
    // is refused here although the same array is a valid move record.
    const Case favorites[] = {
        {R"({"id":5,"favorite":true})", "= [5,true]"},
        {R"({"id":5.0,"favorite":true})", "= [5,true]"},
        {"[5,false]", "= [5,false]"},
        {R"({"id":5,"favorite":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"id":5,"favorite":"true"})", R"(invalid type: string "true", expected a boolean)"},
        {"{}", "missing field `id`"},
        {R"({"id":5})", "missing field `favorite`"},
        {"[5]", "invalid length 1, expected struct FavoriteArgs with 2 elements"},
        {"[5,true,1]", "invalid length 3, expected fewer elements in array"},
    };
    check(&deserialize_FavoriteArgs_from_value, favorites);
}

// A nlohmann object holds one value per key, so a repetition is gone once the tree exists. This
// case therefore starts from the text instead of using the shared table check. Repeating the same
// value is still refused.
TEST(AssistantToolArgs, RepeatedKeyStraightFromText) {
    const auto r = json::read_json_text(R"({"id":1,"id":1})", &deserialize_IdArgs_from_value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "duplicate field `id`");
}

// Takes each level through name, lookup, serialized text and back, so the spelling must agree in
// all four functions. Names match exactly: a capital letter or an empty string yields no level.
TEST(AssistantAccess, NamesReadersAndArgument) {
    struct NameCase {
        Access access;
        const char* name;
    };
    const NameCase names[] = {
        {Access::off, "off"}, {Access::read, "read"}, {Access::read_and_add, "read_and_add"}};
    for (const auto& n : names) {
        EXPECT_EQ(access_name(n.access), n.name);
        EXPECT_EQ(access_from_name(n.name), n.access);
        json::JsonWriter w;
        serialize_Access(n.access, w);
        EXPECT_EQ(w.text(), "\"" + std::string(n.name) + "\"");
        EXPECT_EQ(deserialize_Access_from_value(Json::parse(w.text())), n.access);
    }
    EXPECT_EQ(access_from_name("Read"), std::nullopt);
    EXPECT_EQ(access_from_name(""), std::nullopt);

    struct ArgCase {
        const char* args;
        const char* outcome;  // the access name, or the refusal
    };
    // Refusals carry a prefix naming the argument and the command, followed by the reader's own
    // message. A missing key has separate wording. Like the search filter, the level can be a word
    // or a map keyed by the variant, so {"off":null} gives off.
    const ArgCase args[] = {
        {R"({"access":"read_and_add"})", "read_and_add"},
        {R"({"access":{"off":null}})", "off"},
        {R"({"access":"readAndAdd"})",
         "invalid args `access` for command `set_mcp_access`: unknown variant `readAndAdd`, "
         "expected one of `off`, `read`, `read_and_add`"},
        {R"({"access":2})",
         "invalid args `access` for command `set_mcp_access`: invalid type: integer `2`, "
         "expected string or map"},
        {"{}",
         "invalid args `access` for command `set_mcp_access`: command set_mcp_access missing "
         "required key access"},
    };
    for (const auto& c : args) {
        const auto tree = Json::parse(c.args);
        const auto r = deserialize_set_mcp_access_arg(json::CommandArgs::of(tree));
        EXPECT_EQ(r ? std::string(access_name(*r)) : r.error().message, c.outcome) << c.args;
    }
}

// The rule allows exactly 60 characters and trips at 61. Counting bytes would wrongly flag the
// accented and CJK strings, which are 60 characters long but 120 and 180 bytes.
TEST(AssistantTagRule, CountsCharactersNotBytes) {
    struct RuleCase {
        std::vector<std::string> tags;
        bool too_long;
    };
    const std::string sixty(60, 'a');
    std::string accented;  // 60 characters, 120 bytes
    std::string cjk;       // 60 characters, 180 bytes
    // Each pass adds one character to both strings: two bytes for the first and three for the
    // second when narrow literals are encoded as UTF-8, which the byte counts above depend on.
    for (int i = 0; i < 60; ++i) {
        accented += "\u00e9";
        cjk += "\u6f22";
    }
    // One long tag is enough wherever it stands: in the last row the first tag is short and the
    // second has 61 characters, 60 letters plus an emoji that takes four bytes in UTF-8. An empty
    // list and an empty tag both pass.
    const RuleCase cases[] = {
        {{}, false},
        {{sixty}, false},
        {{sixty + "a"}, true},
        {{accented, cjk, ""}, false},
        {{accented + "\u00e9"}, true},
        {{"short", sixty + "\U0001F600"}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(any_tag_longer_than_60_chars(c.tags), c.too_long);
}

}  // namespace
}  // namespace nt::mcp_tools
