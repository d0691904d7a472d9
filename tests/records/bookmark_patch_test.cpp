#include "records/bookmark_patch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace nt::records {
namespace {

using Outcome = std::variant<BookmarkPatch, std::string>;

Outcome read(const std::string& text) {
    auto parsed = json::parse_json(text);
    if (!parsed)
        return "parse: " + parsed.error().message;
    auto patch = deserialize_BookmarkPatch_from_value(*parsed);
    if (!patch)
        return patch.error().message;
    return *patch;
}

BookmarkPatch with_collection(CollectionPatch c) {
    BookmarkPatch p;
    p.collection = c;
    return p;
}

struct Case {
    const char* text;
    Outcome expected;
};

TEST(BookmarkPatchReader, Table) {
    BookmarkPatch full;
    full.title = "Docs";
    full.notes = "";
    full.is_favorite = true;
    full.tags = std::vector<std::string>{"work"};
    full.collection = CollectionPatch::set(7);
    BookmarkPatch title_only;
    title_only.title = "New title";
    BookmarkPatch no_tags;
    no_tags.tags = std::vector<std::string>{};

    const Case cases[] = {
        {"{}", BookmarkPatch{}},
        {R"({"title":"Docs","notes":"","is_favorite":true,"tags":["work"],)"
         R"("collection":{"action":"set","id":7},"unknown":1})",
         full},
        {R"(["Docs","",true,["work"],["set",7]])", full},
        {R"({"collection":{"action":"keep"}})", BookmarkPatch{}},
        {R"({"collection":{"id":7,"action":"set"}})", with_collection(CollectionPatch::set(7))},
        {R"({"collection":{"action":"clear","id":null}})",
         with_collection(CollectionPatch::clear())},
        {R"({"collection":{"action":{"clear":null}}})", with_collection(CollectionPatch::clear())},
        {R"({"collection":["set",7]})", with_collection(CollectionPatch::set(7))},
        {R"({"collection":["keep",null]})", BookmarkPatch{}},
        {R"({"title":null,"notes":null,"is_favorite":null,"tags":null})", BookmarkPatch{}},
        {R"({"tags":[]})", no_tags},
        {R"(["New title",null,null,null])", title_only},
        // Refusals.
        {R"({"collection":null})",
         "invalid type: null, expected adjacently tagged enum CollectionPatch"},
        {R"({"collection":5})",
         "invalid type: integer `5`, expected adjacently tagged enum CollectionPatch"},
        {R"({"collection":{"action":"set"}})", "missing field `id`"},
        {R"({"collection":{"id":7}})", "missing field `action`"},
        {R"({"collection":{"action":"move"}})",
         "unknown variant `move`, expected one of `keep`, `clear`, `set`"},
        {R"({"collection":{"action":"set","id":5.0}})",
         "invalid type: floating point `5.0`, expected i64"},
        {R"({"collection":{"action":"set","id":9223372036854775808}})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"collection":{"action":"keep","id":3}})",
         "invalid type: integer `3`, expected unit variant CollectionPatch::Keep"},
        {R"({"collection":["clear",1]})",
         "invalid type: integer `1`, expected unit variant CollectionPatch::Clear"},
        {R"({"collection":[]})",
         "invalid length 0, expected adjacently tagged enum CollectionPatch"},
        {R"({"collection":["keep"]})",
         "invalid length 1, expected adjacently tagged enum CollectionPatch"},
        {R"({"collection":["set",7,1]})", "invalid length 3, expected fewer elements in array"},
        {R"({"is_favorite":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"title":3})", "invalid type: integer `3`, expected a string"},
        {R"({"tags":"work"})", "invalid type: string \"work\", expected a sequence"},
        {R"({"tags":["a",1]})", "invalid type: integer `1`, expected a string"},
        {R"([])", "invalid length 0, expected struct BookmarkPatch with 5 elements"},
        {R"(["New title",null,null])",
         "invalid length 3, expected struct BookmarkPatch with 5 elements"},
        {R"([null,null,null,null,{"action":"keep"},null])",
         "invalid length 6, expected fewer elements in array"},
        {R"([null,null,null,null,null])",
         "invalid type: null, expected adjacently tagged enum CollectionPatch"},
        {R"("title")", "invalid type: string \"title\", expected struct BookmarkPatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read(c.text), c.expected);
    }
}

TEST(BookmarkPatchReader, FormSpecificEntryPointsAndActionNames) {
    auto object = json::parse_json("{}");
    auto array = json::parse_json("[null,null,null,null]");
    ASSERT_TRUE(object && array);
    EXPECT_TRUE(visit_BookmarkPatch_map_from_value(*object).has_value());
    EXPECT_TRUE(visit_BookmarkPatch_seq_from_value(*array).has_value());
    EXPECT_FALSE(visit_BookmarkPatch_map_from_value(*array).has_value());
    EXPECT_FALSE(visit_BookmarkPatch_seq_from_value(*object).has_value());

    EXPECT_EQ(visit_CollectionPatch_action_str("set"), CollectionPatch::Action::set);
    EXPECT_EQ(visit_CollectionPatch_action_str("Set").error().message,
              "unknown variant `Set`, expected one of `keep`, `clear`, `set`");
    auto one_key = json::parse_json(R"({"clear":null})");
    ASSERT_TRUE(one_key);
    EXPECT_EQ(visit_CollectionPatch_action_from_value(*one_key), CollectionPatch::Action::clear);
    auto null_value = json::parse_json("null");
    ASSERT_TRUE(null_value);
    EXPECT_EQ(deserialize_CollectionPatch_from_value(*null_value).error().message,
              "invalid type: null, expected adjacently tagged enum CollectionPatch");
}

TEST(BookmarkPatchReader, CommandArgumentErrorText) {
    auto args = json::parse_json(R"({"id":3,"patch":{"collection":{"action":"move"}}})");
    ASSERT_TRUE(args);
    auto patch = json::command_arg("update_bookmark", json::CommandArgs::of(*args), "patch",
                                   &deserialize_BookmarkPatch_from_value);
    ASSERT_FALSE(patch.has_value());
    EXPECT_EQ(patch.error().message,
              "invalid args `patch` for command `update_bookmark`: unknown variant `move`, "
              "expected one of `keep`, `clear`, `set`");
}

TEST(TagRecords, TagCountList) {
    const TagCount tags[] = {{1, "work", 3}, {2, "a \"b\"", 1}};
    json::JsonWriter w;
    serialize_TagCount_list(w, tags);
    EXPECT_EQ(w.text(),
              R"([{"id":1,"name":"work","count":3},{"id":2,"name":"a \"b\"","count":1}])");
    json::JsonWriter empty;
    serialize_TagCount_list(empty, {});
    EXPECT_EQ(empty.text(), "[]");
}

}  // namespace
}  // namespace nt::records
