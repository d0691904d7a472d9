#include "records/collection_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nt::records {
namespace {

using store::Collection;
using store::CollectionError;
using store::CollectionPatch;
using Kind = CollectionError::Kind;

struct TextCase {
    const char* text;
    const char* outcome;  // "= <written form>" or the refusal text
};

TEST(CollectionRecord, WrittenForms) {
    Collection plain;
    plain.id = 7;
    plain.name = "Reading";
    plain.count = 2;
    plain.created_at = "2025-03-01T08:15:30.250Z";
    EXPECT_EQ(respond_create_collection(plain),
              R"({"id":7,"name":"Reading","color":null,"icon":null,"count":2,)"
              R"("created_at":"2025-03-01T08:15:30.250Z","parent_id":null})");

    Collection styled = plain;
    styled.id = 8;
    styled.name = "Say \"hi\"";
    styled.color = "blue";
    styled.icon = "\U0001F680";
    styled.count.reset();
    styled.position = 3;
    styled.parent_id = 7;
    EXPECT_EQ(respond_create_collection(styled),
              "{\"id\":8,\"name\":\"Say \\\"hi\\\"\",\"color\":\"blue\",\"icon\":\"\U0001F680\","
              "\"count\":null,\"created_at\":\"2025-03-01T08:15:30.250Z\",\"position\":3,"
              "\"parent_id\":7}");

    const std::vector<Collection> list = {plain, styled};
    EXPECT_EQ(respond_collection_list(list), "[" + respond_create_collection(plain) + "," +
                                                 respond_create_collection(styled) + "]");
    EXPECT_EQ(respond_collection_list({}), "[]");
    const std::vector<std::string> links = {R"({"id":1})", R"({"id":2})"};
    EXPECT_EQ(respond_starter_library(std::span(list).first(1), links),
              "{\"collections\":[" + respond_create_collection(plain) +
                  "],\"links\":[{\"id\":1},{\"id\":2}]}");
    EXPECT_EQ(respond_starter_library({}, {}), R"({"collections":[],"links":[]})");
}

TEST(CollectionErrorPayload, EveryKind) {
    struct Case {
        Kind kind;
        const char* json;
    };
    const Case cases[] = {
        {Kind::NotFound, R"({"code":"not_found","message":"The collection no longer exists"})"},
        {Kind::InsideItself,
         R"({"code":"invalid_request","message":"A collection cannot go inside itself",)"
         R"("detail":"collection_inside_itself"})"},
        {Kind::TooDeep,
         R"({"code":"invalid_request","message":"Collections nest at most 3 levels deep",)"
         R"("detail":"collection_too_deep"})"},
        {Kind::BeforeElsewhere,
         R"({"code":"invalid_request","message":"The collection to land before is elsewhere"})"},
        {Kind::EmptyName, R"({"code":"invalid_request","message":"Enter a collection name",)"
                          R"("detail":"empty_collection_name"})"},
        {Kind::NameTaken, R"({"code":"conflict","message":"Another collection has this name",)"
                          R"("detail":"collection_name_taken"})"},
        {Kind::BadStyle,
         R"({"code":"invalid_request","message":"Not a colour or icon of a collection"})"},
    };
    for (const auto& c : cases) {
        const auto error = CollectionError::of(c.kind);
        EXPECT_EQ(command_error_to_json(collection_error_to_command_error(error)), c.json);
        EXPECT_EQ(fmt_collection_error(error), collection_error_to_command_error(error).message);
    }

    // Database errors follow the database rules and keep their own text.
    const auto unique = CollectionError::from_database(
        DbError::from_sqlite(2067, "UNIQUE constraint failed: collections.name"));
    EXPECT_EQ(command_error_to_json(collection_error_to_command_error(unique)),
              R"({"code":"conflict","message":"UNIQUE constraint failed: collections.name"})");
    const auto busy = CollectionError::from_database(DbError::from_sqlite(5, "database is locked"));
    EXPECT_EQ(collection_error_to_command_error(busy).code, ErrorCode::database_busy);
    EXPECT_EQ(fmt_collection_error(busy), "database is locked");
}

std::string show(const json::ReadResult<CollectionPatch>& r) {
    if (!r)
        return r.error().message;
    switch (r->action) {
        case CollectionPatch::Action::keep:
            return "= keep";
        case CollectionPatch::Action::clear:
            return "= clear";
        case CollectionPatch::Action::set:
            return "= set " + std::to_string(r->id);
    }
    return {};
}

TEST(CollectionPatchReader, ObjectAndArrayForms) {
    const TextCase cases[] = {
        {R"({"action":"keep"})", "= keep"},
        {R"({"action":"clear","id":null})", "= clear"},
        {R"({"id":7,"action":"set"})", "= set 7"},
        {R"({"action":{"set":null},"id":-3,"note":1})", "= set -3"},
        {R"({"action":"set"})", "missing field `id`"},
        {R"({"id":7})", "missing field `action`"},
        {R"({"action":"move","id":7})",
         "unknown variant `move`, expected one of `keep`, `clear`, `set`"},
        {R"({"action":"set","id":7.0})", "invalid type: floating point `7.0`, expected i64"},
        {R"({"action":"set","id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"action":"keep","id":4})",
         "invalid type: integer `4`, expected unit variant CollectionPatch::Keep"},
        {R"(["set",7])", "= set 7"},
        {R"(["keep",null])", "= keep"},
        {R"(["clear",1])",
         "invalid type: integer `1`, expected unit variant CollectionPatch::Clear"},
        {"[]", "invalid length 0, expected adjacently tagged enum CollectionPatch"},
        {R"(["keep"])", "invalid length 1, expected adjacently tagged enum CollectionPatch"},
        {R"(["set",7,1])", "invalid length 3, expected fewer elements in array"},
        {"null", "invalid type: null, expected adjacently tagged enum CollectionPatch"},
        {R"("keep")",
         "invalid type: string \"keep\", expected adjacently tagged enum CollectionPatch"},
    };
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(show(deserialize_CollectionPatch_from_value(*tree)), c.outcome) << c.text;
    }
}

std::string show(const json::ReadResult<store::StarterLink>& r) {
    if (!r)
        return r.error().message;
    return "= " + r->url + "|" + r->title + "|" + r->description;
}

TEST(StarterLinkReader, ObjectAndArrayForms) {
    const TextCase cases[] = {
        {R"({"url":"https://a/","title":"A","description":"d","x":1})", "= https://a/|A|d"},
        {R"(["https://a/","A",""])", "= https://a/|A|"},
        {R"({"url":"https://a/","title":"A"})", "missing field `description`"},
        {R"({"title":"A"})", "missing field `url`"},
        {R"({"url":"https://a/","title":"A","description":null})",
         "invalid type: null, expected a string"},
        {R"(["https://a/"])", "invalid length 1, expected struct StarterLink with 3 elements"},
        {R"(["u","t","d","e"])", "invalid length 4, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct StarterLink"},
    };
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(show(deserialize_StarterLink_from_value(*tree)), c.outcome) << c.text;
    }
}

TEST(StarterLinkReader, LinksArgument) {
    struct Case {
        const char* args;
        const char* outcome;  // the number of links read, or the refusal text
    };
    const Case cases[] = {
        {R"({"links":[]})", "0"},
        {R"({"links":[["u","t","d"],{"url":"u","title":"t","description":""}]})", "2"},
        {R"({"links":{}})",
         "invalid args `links` for command `create_starter_library`: invalid type: map, "
         "expected a sequence"},
        {R"({"links":[["u"]]})",
         "invalid args `links` for command `create_starter_library`: invalid length 1, "
         "expected struct StarterLink with 3 elements"},
        {R"({})",
         "invalid args `links` for command `create_starter_library`: command "
         "create_starter_library missing required key links"},
    };
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.args);
        ASSERT_TRUE(tree.has_value());
        auto r = deserialize_StarterLink_list_arg(json::CommandArgs::of(*tree));
        EXPECT_EQ(r ? std::to_string(r->size()) : r.error().message, c.outcome) << c.args;
    }
}

TEST(CsvRow, JoinsWithTheSeparator) {
    EXPECT_EQ(join_csv_row(U';', {"a", "b"}), "a;b\r\n");
    EXPECT_EQ(join_csv_row(U',', {"x"}), "x\r\n");
    EXPECT_EQ(join_csv_row(U',', {}), "\r\n");
    EXPECT_EQ(join_csv_row(U'\u2016', {"a", "", "c"}), "a\u2016\u2016c\r\n");
}

}  // namespace
}  // namespace nt::records
