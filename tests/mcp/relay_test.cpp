/*
 * Checks the translation between MCP and the application without any pipe or process. Requests are
 * wrapped in an envelope and written as one JSON line; answers come back as JSON and become either
 * a tool result or an invalid-params error. The same answers carry an access level, which
 * AddsAllowed remembers from one list or call to the next to tell when the client's tool list has
 * gone stale. Most expectations are exact strings, so key order matters.
 */
#include "mcp/relay.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relay/app_client.hpp"

namespace nt::mcp {
namespace {

using Json = nlohmann::json;

// The request lines have their keys sorted, as nlohmann's default object does, so "z" before "id"
// in the arguments comes out after it. The newline ends the message, and an empty client name is
// still sent.
TEST(RelayTest, MessagesToTheApplication) {
    EXPECT_EQ(relay::request_line(app_envelope(tools_list_message("Claude"))),
              R"({"caller":"mcp","message":{"client":"Claude","protocol":2,"type":"mcp"}})"
              "\n");
    EXPECT_EQ(relay::request_line(app_envelope(
                  tool_call_message("", "get_bookmark", Json{{"z", 1}, {"id", 7}}))),
              R"({"caller":"mcp","message":{"arguments":{"id":7,"z":1},"client":"","protocol":2,)"
              R"("tool":"get_bookmark","type":"mcp"}})"
              "\n");
    // Absent arguments stay null and are not turned into an empty object, so the application can
    // tell the two apart.
    EXPECT_EQ(tool_call_message("c", "list_tags", nullptr).at("arguments"), nullptr);
}

// An answer gives exactly one of the two outcomes, so each case fills one expected string and
// leaves the other empty.
TEST(RelayTest, AnswersMapToToolResultsOrProtocolErrors) {
    struct Case {
        const char* answer;
        const char* tool_result;  // empty when a -32602 is expected
        const char* invalid_params;
    };
    // A string in "error" makes a tool error even when "ok" is true, while a number there is
    // ignored. "ok" must be the boolean true: the string "true" counts as failure. Codes match by
    // exact case, so "Unknown_Tool" gives an ordinary tool error. A failure without a message gets
    // the general text, and incompatible_protocol replaces the application's message with advice
    // to restart.
    const Case cases[] = {
        {R"({"ok":true,"access":"off","error":"turned off"})",
         R"({"content":[{"type":"text","text":"turned off"}],"isError":true})", ""},
        {R"({"ok":true,"access":"read","result":{"b":1,"a":[1,{"d":2,"c":3}]}})",
         R"({"content":[{"type":"text","text":"{\"a\":[1,{\"c\":3,\"d\":2}],\"b\":1}"}],)"
         R"("structuredContent":{"a":[1,{"c":3,"d":2}],"b":1},"isError":false})",
         ""},
        // Only an object goes to structured content: clients refuse anything else.
        {R"({"ok":true,"access":"read"})",
         R"({"content":[{"type":"text","text":"null"}],"isError":false})", ""},
        {R"({"ok":true,"result":[1,2]})",
         R"({"content":[{"type":"text","text":"[1,2]"}],"isError":false})", ""},
        {R"({"ok":true,"result":"text"})",
         R"({"content":[{"type":"text","text":"\"text\""}],"isError":false})", ""},
        {R"({"ok":true,"error":5,"result":{}})",
         R"({"content":[{"type":"text","text":"{}"}],"structuredContent":{},"isError":false})",
         ""},
        {R"({"ok":false,"code":"invalid_params"})", "", "Noral Tac could not answer"},
        {R"({"ok":false,"code":"invalid_params","message":"missing field `id`"})", "",
         "missing field `id`"},
        {R"({"ok":false,"code":"unknown_tool","message":"Noral Tac has no tool x"})", "",
         "Noral Tac has no tool x"},
        {R"({"ok":false,"code":"Unknown_Tool","message":"m"})",
         R"({"content":[{"type":"text","text":"m"}],"isError":true})", ""},
        {R"({"ok":false,"code":"incompatible_protocol","message":"versions do not match"})",
         R"({"content":[{"type":"text","text":"Noral Tac and its MCP server are of different )"
         R"(versions. Restart the assistant's app after Noral Tac updates."}],"isError":true})",
         ""},
        {R"({"ok":false,"code":"database_error","message":"The database is unavailable"})",
         R"({"content":[{"type":"text","text":"The database is unavailable"}],"isError":true})",
         ""},
        {R"({"ok":"true","result":{}})",
         R"({"content":[{"type":"text","text":"Noral Tac could not answer"}],"isError":true})",
         ""},
        {R"([1,2])",
         R"({"content":[{"type":"text","text":"Noral Tac could not answer"}],"isError":true})",
         ""},
        {R"({"ok":false,"code":7,"message":"seven"})",
         R"({"content":[{"type":"text","text":"seven"}],"isError":true})", ""},
    };
    for (const Case& c : cases) {
        const CallOutcome out = answer_to_tool_result(Json::parse(c.answer));
        // Comparing invalid_params with nullopt in the other branch also proves that a tool result
        // does not come with a protocol error.
        if (*c.invalid_params != '\0') {
            EXPECT_EQ(out.invalid_params, c.invalid_params) << c.answer;
        } else {
            EXPECT_EQ(out.invalid_params, std::nullopt) << c.answer;
            EXPECT_EQ(out.tool_result, c.tool_result) << c.answer;
        }
    }
}

// A level is read only from an exact string in an object: another case, a leading space, a number
// or a bare string gives no level.
TEST(RelayTest, LevelsReadFromAnswers) {
    EXPECT_EQ(answer_access(Json::parse(R"({"access":"read_and_add"})")), Access::read_and_add);
    for (const char* answer : {R"({"access":"Read"})", R"({"access":2})", R"({})", R"("read")",
                               R"({"access":" read"})"})
        EXPECT_EQ(answer_access(Json::parse(answer)), std::nullopt) << answer;
    // A list still needs some level when the application cannot be reached or refuses the
    // protocol, so both fall back to off.
    EXPECT_EQ(list_level(std::unexpected(std::string(k_app_unreachable))), Access::off);
    EXPECT_EQ(list_level(Json::parse(R"({"ok":false,"code":"incompatible_protocol"})")),
              Access::off);
    EXPECT_EQ(list_level(Json::parse(R"({"ok":true,"access":"read"})")), Access::read);
}

// The state is yes for read_and_add and no for off or read. A call reports a change only when the
// earlier state was known and differs from the new one.
TEST(RelayTest, ListChangesOnlyBetweenKnownStates) {
    using S = AddsAllowed::State;
    // A list step must have a level, because the loop dereferences it; only a call may come
    // without one.
    struct Step {
        bool is_list;
        std::optional<Access> level;
        bool changed;
        S after;
    };
    // The state carries over from step to step, so the order matters. Step 4, a list, moves it
    // from no to yes silently; step 5 then calls at the same level and has nothing to report.
    // Without that list, step 5 would be a change.
    const std::vector<Step> steps = {
        {false, Access::read_and_add, false, S::yes},  // a first call: nothing to compare with
        {false, std::nullopt, false, S::yes},           // no level: unchanged
        {false, Access::off, true, S::no},
        {false, Access::read, false, S::no},            // off and read list the same tools
        {true, Access::read_and_add, false, S::yes},    // a list never notifies
        {false, Access::read_and_add, false, S::yes},
        {false, Access::read, true, S::no},
        {false, Access::read_and_add, true, S::yes},
    };
    AddsAllowed flag;
    EXPECT_EQ(flag.state(), S::unknown);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        bool changed = false;
        if (s.is_list)
            flag.note_list(*s.level);
        else
            changed = flag.note_call(s.level);
        EXPECT_EQ(changed, s.changed) << "step " << i;
        EXPECT_EQ(flag.state(), s.after) << "step " << i;
    }
    // A list that comes first settles the unknown state by itself.
    AddsAllowed listed;
    listed.note_list(Access::off);
    EXPECT_EQ(listed.state(), S::no);
}

}  // namespace
}  // namespace nt::mcp
