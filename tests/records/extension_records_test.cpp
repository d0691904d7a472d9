#include "records/extension_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace nt::records::extension {
namespace {

TEST(ExtensionMessageNames, TypesAndFields) {
    const struct {
        const char* name;
        const char* outcome;
    } types[] = {
        {"hello", "= 0"},
        {"capture", "= 1"},
        {"search", "= 2"},
        {"show", "= 3"},
        {"lookup", "= 4"},
        {"Hello",
         "unknown variant `Hello`, expected one of `hello`, `capture`, `search`, "
         "`show`, `lookup`"},
        {"",
         "unknown variant ``, expected one of `hello`, `capture`, `search`, `show`, "
         "`lookup`"},
    };
    for (const auto& t : types) {
        auto r = message_type_from_name(t.name);
        EXPECT_EQ(r ? "= " + std::to_string(static_cast<int>(*r)) : r.error().message, t.outcome);
    }

    EXPECT_EQ(hello_field_from_name("protocol"), HelloField::protocol);
    EXPECT_EQ(hello_field_from_name("version"), HelloField::version);
    EXPECT_EQ(hello_field_from_name("browser"), HelloField::browser);
    EXPECT_EQ(hello_field_from_name("url"), HelloField::ignored);

    const struct {
        const char* name;
        CaptureField field;
    } capture[] = {
        {"protocol", CaptureField::protocol}, {"version", CaptureField::version},
        {"browser", CaptureField::browser},   {"request_id", CaptureField::request_id},
        {"url", CaptureField::url},           {"title", CaptureField::title},
        {"reading", CaptureField::reading},   {"URL", CaptureField::ignored},
        {"requestId", CaptureField::ignored}, {"query", CaptureField::ignored},
    };
    for (const auto& c : capture)
        EXPECT_EQ(capture_field_from_name(c.name), c.field) << c.name;

    EXPECT_EQ(search_field_from_name("protocol"), SearchField::protocol);
    EXPECT_EQ(search_field_from_name("query"), SearchField::query);
    EXPECT_EQ(search_field_from_name("filter"), SearchField::filter);
    EXPECT_EQ(search_field_from_name("Filter"), SearchField::ignored);
    EXPECT_EQ(search_field_from_name("title"), SearchField::ignored);
}

std::string show(const json::ReadResult<Filter>& r) {
    if (!r)
        return r.error().message;
    switch (r->kind) {
        case FilterKind::All:
            return "= all";
        case FilterKind::Inbox:
            return "= inbox";
        case FilterKind::Favorites:
            return "= favorites";
        case FilterKind::Collection:
            return "= collection " + std::to_string(r->collection_id);
    }
    return {};
}

TEST(ExtensionFilterReader, ObjectAndArrayForms) {
    const struct {
        const char* text;
        const char* outcome;
    } cases[] = {
        {R"({"kind":"all"})", "= all"},
        {R"({"kind":"inbox","extra":[1,2]})", "= inbox"},
        {R"({"kind":"favorites","id":"not read"})", "= favorites"},
        {R"({"kind":"collection","id":12})", "= collection 12"},
        {R"({"id":-9223372036854775808,"kind":"collection","x":null})",
         "= collection -9223372036854775808"},
        {R"({"kind":"collection"})", "missing field `id`"},
        {R"({"kind":"collection","id":"12"})", "invalid type: string \"12\", expected i64"},
        {R"({"kind":"collection","id":12.0})", "invalid type: floating point `12.0`, expected i64"},
        {R"({"kind":"collection","id":true})", "invalid type: boolean `true`, expected i64"},
        {R"({"kind":"collection","id":null})", "invalid type: null, expected i64"},
        {R"({"kind":"collection","id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"kind":"reading"})",
         "unknown variant `reading`, expected one of `all`, `inbox`, `favorites`, `collection`"},
        {R"({"kind":"All"})",
         "unknown variant `All`, expected one of `all`, `inbox`, `favorites`, `collection`"},
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"id":1})", "missing field `kind`"},
        {R"({})", "missing field `kind`"},
        {R"(["all"])", "= all"},
        {R"(["collection",7])", "= collection 7"},
        {R"([])", "invalid length 0, expected internally tagged enum Filter"},
        {R"(["collection"])",
         "invalid length 0, expected struct variant Filter::Collection with 1 element"},
        {R"(["collection","7"])", "invalid type: string \"7\", expected i64"},
        {R"(["inbox",null])", "invalid length 2, expected fewer elements in array"},
        {R"(["collection",7,8])", "invalid length 3, expected fewer elements in array"},
        {R"(["reading"])",
         "unknown variant `reading`, expected one of `all`, `inbox`, `favorites`, `collection`"},
        {R"("all")", "invalid type: string \"all\", expected internally tagged enum Filter"},
        {"null", "invalid type: null, expected internally tagged enum Filter"},
    };
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(show(read_Filter(*tree)), c.outcome) << c.text;
    }
}

TEST(ExtensionFilterReader, RepeatedKeysInText) {
    const struct {
        const char* text;
        const char* outcome;
    } cases[] = {
        {R"({"kind":"collection","id":1,"id":1})", "duplicate field `id`"},
        {R"({"kind":"inbox","kind":"inbox"})", "duplicate field `kind`"},
        // Keys the variant ignores may repeat.
        {R"({"kind":"inbox","id":1,"id":2})", "= inbox"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(json::read_json_text(c.text, &read_Filter)), c.outcome) << c.text;
}

}  // namespace
}  // namespace nt::records::extension
