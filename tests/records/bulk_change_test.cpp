#include "records/bulk_change.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace nt::records {
namespace {

using store::BulkAction;
using store::BulkChange;

std::string show(const json::ReadResult<BulkChange>& r) {
    if (!r)
        return r.error().message;
    const BulkChange& c = *r;
    switch (c.action) {
        case BulkAction::move:
            return "= move " + (c.collection_id ? std::to_string(*c.collection_id) : "none");
        case BulkAction::tag:
            return "= tag \"" + c.name + "\"";
        case BulkAction::favorite:
            return std::string("= favorite ") + (c.flag ? "true" : "false");
        case BulkAction::trash:
            return "= trash";
        case BulkAction::restore:
            return "= restore";
        case BulkAction::reading:
            return std::string("= reading ") + (c.flag ? "true" : "false");
        case BulkAction::read:
            return std::string("= read ") + (c.flag ? "true" : "false");
        case BulkAction::finish:
            return "= finish";
        case BulkAction::new_collection:
            return "= new_collection \"" + c.name + "\"";
    }
    return {};
}

constexpr const char* k_unknown_move =
    "unknown variant `Move`, expected one of `move`, `tag`, `favorite`, `trash`, `restore`, "
    "`reading`, `read`, `finish`, `new_collection`";

TEST(BulkChangeReader, ObjectAndArrayForms) {
    struct Case {
        const char* text;
        const char* outcome;
    };
    const Case cases[] = {
        {R"({"action":"move"})", "= move none"},
        {R"({"action":"move","collection_id":null})", "= move none"},
        {R"({"collection_id":3,"action":"move"})", "= move 3"},
        {R"({"action":"move","collection_id":9223372036854775807})", "= move 9223372036854775807"},
        {R"({"action":"move","collection_id":-1})", "= move -1"},
        {R"({"action":"tag","name":"work"})", "= tag \"work\""},
        {R"({"action":"tag","name":""})", "= tag \"\""},
        {R"({"action":"favorite","favorite":true})", "= favorite true"},
        {R"({"action":"trash","ids":[1,2]})", "= trash"},
        {R"({"action":"restore","name":5})", "= restore"},
        {R"({"action":"reading","reading":false})", "= reading false"},
        {R"({"action":"read","read":true,"favorite":"x"})", "= read true"},
        {R"({"action":"finish"})", "= finish"},
        {R"({"action":"new_collection","name":" Trips "})", "= new_collection \" Trips \""},
        // Refusals of the object form.
        {R"({"action":"tag"})", "missing field `name`"},
        {R"({"action":"favorite"})", "missing field `favorite`"},
        {R"({"action":"new_collection"})", "missing field `name`"},
        {R"({"action":"favorite","favorite":"true"})",
         R"(invalid type: string "true", expected a boolean)"},
        {R"({"action":"reading","reading":null})", "invalid type: null, expected a boolean"},
        {R"({"action":"Move"})", k_unknown_move},
        {R"({"collection_id":3})", "missing field `action`"},
        {R"({"action":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"action":{"move":null}})", "invalid type: map, expected variant identifier"},
        {R"({"action":null})", "invalid type: null, expected variant identifier"},
        {R"({"action":"move","collection_id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"action":"move","collection_id":1.0})",
         "invalid type: floating point `1.0`, expected i64"},
        {R"({"action":"move","collection_id":"3"})", R"(invalid type: string "3", expected i64)"},
        {R"({"action":"tag","name":["a"]})", "invalid type: sequence, expected a string"},
        // The array form: the name, then every field of the action.
        {R"(["move",7])", "= move 7"},
        {R"(["move",null])", "= move none"},
        {R"(["trash"])", "= trash"},
        {R"(["tag","x"])", "= tag \"x\""},
        {R"(["favorite",false])", "= favorite false"},
        {R"(["move"])",
         "invalid length 0, expected struct variant BulkChange::Move with 1 element"},
        {R"(["trash",1])", "invalid length 1, expected fewer elements in array"},
        {R"(["move",1,2])", "invalid length 2, expected fewer elements in array"},
        {"[]", "missing field `action`"},
        {R"(["Move",1])", k_unknown_move},
        {R"([{"move":null},1])", "invalid type: map, expected variant identifier"},
        {R"("trash")",
         R"(invalid type: string "trash", expected internally tagged enum BulkChange)"},
        {"null", "invalid type: null, expected internally tagged enum BulkChange"},
    };
    for (const auto& c : cases) {
        const auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(show(deserialize_BulkChange_from_value(*tree)), c.outcome) << c.text;
    }
}

TEST(BulkChangeReader, RepeatedKeysStraightFromTextAndTheArgument) {
    struct Case {
        const char* text;
        const char* outcome;
    };
    const Case texts[] = {
        {R"({"action":"move","action":"move"})", "duplicate field `action`"},
        {R"({"action":"tag","name":"a","name":"a"})", "duplicate field `name`"},
        // Only the action's own fields count.
        {R"({"action":"trash","name":"a","name":"b"})", "= trash"},
    };
    for (const auto& c : texts)
        EXPECT_EQ(show(json::read_json_text(c.text, &deserialize_BulkChange_from_value)), c.outcome)
            << c.text;

    const auto args = nlohmann::json::parse(R"({"ids":[1],"change":{"action":"Trash"}})");
    const auto r = deserialize_bulk_update_change_arg(json::CommandArgs::of(args));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "invalid args `change` for command `bulk_update`: unknown variant `Trash`, expected "
              "one of `move`, `tag`, `favorite`, `trash`, `restore`, `reading`, `read`, "
              "`finish`, `new_collection`");
    const auto ok = nlohmann::json::parse(R"({"change":["read",false]})");
    const auto read = deserialize_bulk_update_change_arg(json::CommandArgs::of(ok));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(show(*read), "= read false");
}

}  // namespace
}  // namespace nt::records
