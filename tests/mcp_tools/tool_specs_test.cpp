/*
 * Checks the tool list and the input schemas against the table of tool specs. The list is produced
 * as text for an access level, parsed back, and each entry is matched to its spec by name, so
 * title, description, hints and schema must all agree with the table. What parsing would hide,
 * such as member order, is checked on the text itself.
 */
#include "mcp_tools/tool_specs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nt::mcp_tools {
namespace {

using Json = nlohmann::json;

// Array order survives parsing, so the result can be compared with the table's order. An entry
// without a name makes at() throw, which fails the calling test.
std::vector<std::string> names_listed(Access level) {
    std::vector<std::string> names;
    for (const Json& tool : Json::parse(tool_list_json(level)))
        names.push_back(tool.at("name"));
    return names;
}

TEST(ToolSpecsTest, EachLevelListsItsToolsInTableOrder) {
    const std::vector<std::string> reading = {"search_bookmarks", "get_bookmark",
                                              "list_collections", "list_tags"};
    std::vector<std::string> all = reading;
    all.insert(all.end(), {"add_bookmark", "tag_bookmark", "move_to_collection", "set_favorite"});
    // Listing is not permission: off shows the same tools as read, while the access rule checked
    // further down refuses all of them at that level.
    EXPECT_EQ(names_listed(Access::off), reading);
    EXPECT_EQ(names_listed(Access::read), reading);
    EXPECT_EQ(names_listed(Access::read_and_add), all);
    EXPECT_EQ(tool_list_json(Access::off), tool_list_json(Access::read));
}

TEST(ToolSpecsTest, RecordsCarryTheirMembersInOrderWithHintsByAddsFlag) {
    const Json tools = Json::parse(tool_list_json(Access::read_and_add));
    // Four reading tools plus four adding ones. At this level the loop below covers both values of
    // the adds flag.
    ASSERT_EQ(tools.size(), 8u);
    for (const Json& tool : tools) {
        const ToolSpec* spec = find_tool_spec(tool.at("name").get<std::string>());
        ASSERT_NE(spec, nullptr);
        std::vector<std::string> keys;
        for (const auto& [k, v] : tool.items())
            keys.push_back(k);
        // nlohmann sorts keys; the written order is checked on the text below.
        EXPECT_EQ(keys, (std::vector<std::string>{"annotations", "description", "inputSchema",
                                                  "name", "title"}));
        EXPECT_EQ(tool.at("description"),
                  std::string(spec->description) + " " + std::string(DATA_NOTE));
        // Only the title and the read-only hint vary by tool, the latter being the inverse of
        // adds. The other three are the same for the whole list.
        EXPECT_EQ(tool.at("annotations"), (Json{{"title", spec->title},
                                                {"readOnlyHint", !spec->adds},
                                                {"destructiveHint", false},
                                                {"idempotentHint", true},
                                                {"openWorldHint", false}}));
        EXPECT_EQ(tool.at("inputSchema"), tool_input_schema(spec->name));
    }
    const std::string text = tool_list_json(Access::read);
    // Cuts the text just before the first schema, leaving the opening members of the first tool.
    // Searching backwards from position 0 can match only at the start, so the next check is a
    // prefix test.
    const std::string first = text.substr(0, text.find(R"(,"inputSchema":)"));
    EXPECT_EQ(first.rfind(R"([{"name":"search_bookmarks","title":"Search bookmarks","description":")", 0),
              0u);
    EXPECT_NE(text.find(R"(},"annotations":{"title":"Search bookmarks","readOnlyHint":true,)"
                        R"("destructiveHint":false,"idempotentHint":true,"openWorldHint":false}})"),
              std::string::npos);
}

TEST(ToolSpecsTest, FixedTextsHaveTheirLengths) {
    EXPECT_EQ(DATA_NOTE.size(), 151u);
    const Json tools = Json::parse(tool_list_json(Access::read));
    // Entry 1 is get_bookmark. Its 235 bytes are 83 of its own text, one space and the 151 of the
    // shared note, so a change to either text shows up here.
    EXPECT_EQ(tools.at(1).at("description").get<std::string>().size(), 235u);
}

TEST(ToolSpecsTest, AddsFlagsAndAccessRule) {
    int adding = 0;
    for (const ToolSpec& spec : TOOL_SPECS) {
        adding += spec.adds ? 1 : 0;
        EXPECT_TRUE(spec.idempotent);
        EXPECT_FALSE(access_allows(Access::off, spec));
        EXPECT_EQ(access_allows(Access::read, spec), !spec.adds);
        EXPECT_TRUE(access_allows(Access::read_and_add, spec));
    }
    EXPECT_EQ(adding, 4);
    EXPECT_EQ(find_tool_spec("Search_bookmarks"), nullptr);
    EXPECT_EQ(find_tool_spec(""), nullptr);
    ASSERT_NE(find_tool_spec("set_favorite"), nullptr);
    EXPECT_TRUE(find_tool_spec("set_favorite")->adds);
}

TEST(ToolSpecsTest, ParseAccessTakesOnlyExactWords) {
    EXPECT_EQ(parse_access("off"), Access::off);
    EXPECT_EQ(parse_access("read"), Access::read);
    EXPECT_EQ(parse_access("read_and_add"), Access::read_and_add);
    for (const char* text : {"Read", " read", "read_and_add ", "", "READ", "read\n", "on"})
        EXPECT_EQ(parse_access(text), std::nullopt) << text;
    // The explicit length keeps the trailing NUL in the view. Built from a plain C string it would
    // end at "read" and be accepted.
    EXPECT_EQ(parse_access(std::string_view("read\0", 5)), std::nullopt);
}

// An unknown tool name gets the same schema as a tool without arguments, so this lookup can't be
// used to tell whether a tool exists. The lookup by record name does distinguish: a name that
// isn't an argument record, such as Filter, gives nothing.
TEST(ToolSpecsTest, ToolsWithoutArgumentsAndUnknownNamesGetNoArgs) {
    const Json no_args = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                          {"additionalProperties", false},
                          {"title", "NoArgs"},
                          {"type", "object"}};
    for (const char* name : {"list_tags", "list_collections", "Search_bookmarks", "no_such", ""})
        EXPECT_EQ(tool_input_schema(name), no_args) << name;
    EXPECT_EQ(tool_input_schema("search_bookmarks").at("title"), "SearchArgs");
    EXPECT_EQ(tool_input_schema("set_favorite").at("title"), "FavoriteArgs");
    EXPECT_EQ(argument_record_schema("NoArgs"), no_args);
    EXPECT_EQ(argument_record_schema("Filter"), std::nullopt);
}

TEST(ToolSpecsTest, SearchDocumentAloneHasDefinitionsAndNoRequired) {
    for (std::string_view record : ARGUMENT_RECORDS) {
        // The result is dereferenced unchecked, so each name in the record list must have a schema
        // document.
        const Json doc = *argument_record_schema(record);
        EXPECT_EQ(doc.contains("$defs"), record == "SearchArgs") << record;
        EXPECT_FALSE(doc.contains("description")) << record;
        if (record == "SearchArgs" || record == "NoArgs") {
            EXPECT_FALSE(doc.contains("required")) << record;
        }
    }
    const Json search = tool_input_schema("search_bookmarks");
    // nlohmann turns a braced list of string-keyed pairs into an object, hence the double braces.
    // The filter is a bare reference, resolved through the definitions that only this document
    // has.
    EXPECT_EQ(search.at("properties").at("filter"), (Json{{"$ref", "#/$defs/Filter"}}));
    // The minimum of 0 matches what the reader accepts; the range 1 to 50 is stated in the
    // description only. Null is both an allowed type and the default.
    EXPECT_EQ(search.at("properties").at("limit"),
              (Json{{"default", nullptr},
                    {"description", "How many to return, 1\u201350; 20 when not given."},
                    {"format", "uint32"},
                    {"minimum", 0},
                    {"type", {"integer", "null"}}}));
    EXPECT_EQ(tool_input_schema("tag_bookmark").at("required"), (Json{"id", "tags"}));
    EXPECT_EQ(tool_input_schema("set_favorite").at("required"), (Json{"id", "favorite"}));
    // A required field carries no default, unlike the optional limit above.
    EXPECT_FALSE(tool_input_schema("add_bookmark").at("properties").at("url").contains("default"));
}

}  // namespace
}  // namespace nt::mcp_tools
