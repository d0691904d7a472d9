/*
 * Checks how a call by name becomes exactly one answer: name lookup, taking states and arguments
 * in list order, running the body, and writing its result or failure as JSON. The first half sends
 * calls through the real command table with `dispatch_command` or `answer_of`; the
 * `CommandRunTest` half hands commands built on the spot to `run_command`, so their bodies can be
 * observed. Answers land in the fixture's `answers` log together with the thread they came from,
 * and tests read them back by index. Asynchronous and pool calls need a `wait_for` before the log
 * is read, while synchronous ones are read at once. The last tests exercise `Responder` and
 * `reject_with_text` without the fixture.
 */
#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "core/runtime_asio.hpp"
#include "shell/command.hpp"
#include "shell/dispatch_support.hpp"
#include "shell/managed_states.hpp"

namespace nt::shell {
namespace {

namespace asio = boost::asio;
using testing::DispatchFixture;
using testing::not_implemented_json;
using testing::rejection_text;

// Kept without the surrounding JSON quotes, so it can be compared with `rejection_text` directly
// and, with quotes added, with the raw `json` of an answer.
const std::string k_db_missing_for_get_bookmarks =
    "state not managed for field `state` on command `get_bookmarks`. You must call `.manage()` "
    "before using this command";

// ---- Names -----------------------------------------------------------------------------

class DispatchNameTest : public DispatchFixture {};

// An unknown name gives false and sends nothing, which leaves the caller free to answer in its own
// way. Each entry is a near miss for a different shortcut in the lookup, such as comparing only a
// prefix, only the length, or folding case.
TEST_F(DispatchNameTest, UnknownNamesAreDroppedUnanswered) {
    // The NUL entry passes its length, 5, explicitly; built from the bare literal the string would
    // stop at the NUL and become the valid name `undo`.
    const std::vector<std::string> names = {
        "",
        "und",   // shorter than any command
        "Undo",  // case differs
        "UNDO",
        "undo ",  // trailing blank
        " undo",
        std::string("undo\0", 5),       // a NUL is a byte like any other
        "get_bookmark",                 // prefix of a command
        "get_bookmarkss",               // a command is its prefix
        "get_bookmarkz",                // same length, last byte differs
        "xet_bookmarks",                // same length, first byte differs
        "create_starter_collectionz",   // 26 bytes, last byte differs
        "create_starter_collections_",  // 27 bytes
        std::string(300, 'a'),
    };
    for (const auto& name : names) {
        // Must be a named object, since its responder is inspected after the dispatch.
        Call c = call(name);
        EXPECT_FALSE(dispatch_command(std::move(c))) << '"' << name << '"';
        // Read after `std::move` on purpose: the cast alone moves nothing, so a still pending
        // responder shows that a failed lookup left the call intact and it can still be answered.
        EXPECT_TRUE(c.responder.pending()) << '"' << name << '"';
    }
    // Checked once after the loop, so an answer sent for any of the names would show up here.
    EXPECT_EQ(answers.count(), 0u);
}

// The name is inserted as given, without trimming or quoting. An empty name therefore leaves two
// blanks in a row, and `undo ` with its trailing blank does the same.
TEST_F(DispatchNameTest, NotFoundTextNamesTheCommand) {
    EXPECT_EQ(command_not_found_text("Undo"), "Command Undo not found");
    EXPECT_EQ(command_not_found_text(""), "Command  not found");
    EXPECT_EQ(command_not_found_text("undo "), "Command undo  not found");
}

TEST_F(DispatchNameTest, ShortestAndLongestNamesAreFound) {
    // Neither state is registered, so both answer the missing-state text of their name.
    EXPECT_EQ(rejection_text(answer_of("undo")),
              "state not managed for field `state` on command `undo`. You must call "
              "`.manage()` before using this command");
    // The name is 26 bytes long, the same length as the `create_starter_collectionz` that has to
    // miss above.
    EXPECT_EQ(rejection_text(answer_of("create_starter_collections", R"({"names":[]})")),
              "state not managed for field `state` on command `create_starter_collections`. "
              "You must call `.manage()` before using this command");
}

// ---- Managed states --------------------------------------------------------------------

TEST_F(DispatchFixture, MissingStateIsRefusedBeforeAnyArgument) {
    // The arguments are bad as well; the state comes first in the list.
    const Answer a = answer_of(call("get_bookmarks", CallArgs::bytes_payload()));
    // Sent as a bare JSON string, exactly.
    EXPECT_EQ(a.json, "\"" + k_db_missing_for_get_bookmarks + "\"");
}

// The same call is made twice with only the registration between them, so the changed answer can
// come from nothing but the state. It also shows that states are looked up for each call, not
// fixed when the first one is made.
TEST_F(DispatchFixture, MissingStateAnswersOnceTheStateIsRegistered) {
    EXPECT_EQ(rejection_text(answer_of("get_bookmarks", R"({"query":{}})")),
              k_db_missing_for_get_bookmarks);
    // Stops the test if registering fails, since the second call would then only repeat the first
    // answer.
    ASSERT_TRUE(states->manage(std::make_shared<DbState>()));
    // Past the state and the arguments: the body's frame answers (this fixture has no
    // blocking pool to run it on).
    EXPECT_EQ(answer_of("get_bookmarks", R"({"query":{}})").json,
              R"({"code":"internal","message":"no blocking pool to run the command on"})");
}

// Walks one command through its list: each step supplies the next missing item and expects the
// refusal to move on by one.
TEST_F(DispatchFixture, SecondStateIsTakenOnlyAfterTheFirst) {
    // accept_feed_move takes state, then feedCache, then uid.
    states->manage(std::make_shared<DbState>());
    // `uid` is already wrong here, an integer where a string is due, yet the answer names
    // `feedCache` because that comes earlier in the list.
    EXPECT_EQ(rejection_text(answer_of("accept_feed_move", R"({"uid":5})")),
              "state not managed for field `feedCache` on command `accept_feed_move`. You must "
              "call `.manage()` before using this command");
    // With both states present the unchanged arguments are read at last, and the integer 5 is
    // refused.
    states->manage(std::make_shared<FeedCache>());
    EXPECT_EQ(rejection_text(answer_of("accept_feed_move", R"({"uid":5})")),
              "invalid args `uid` for command `accept_feed_move`: invalid type: integer `5`, "
              "expected a string");
}

// The log is read straight after the dispatch with no wait, so the test holds only while the
// refusal is sent before `dispatch_command` returns.
TEST_F(DispatchFixture, SynchronousMissingStateAnswersBeforeReturning) {
    Call c = call("retry_library");
    // True means that the name was found and the call was taken over, not that the command
    // succeeded; the answer here is a rejection.
    EXPECT_TRUE(dispatch_command(std::move(c)));
    const auto received = answers.received();
    ASSERT_EQ(received.size(), 1u);
    // Equal thread ids rule out an answer that was posted to another thread and happened to arrive
    // early.
    EXPECT_EQ(received[0].thread, std::this_thread::get_id());
    EXPECT_EQ(rejection_text(received[0].answer),
              "state not managed for field `library` on command `retry_library`. You must call "
              "`.manage()` before using this command");
}

// ---- JSON arguments through the table --------------------------------------------------

struct ArgCase {
    // Looked up in the real command table, so it has to be the name of an existing command.
    const char* command;
    const char* args;  // null: a bytes payload
    // Empty: the arguments are taken and the body is reached (a body of a subsystem not in
    // this build answers not_implemented).
    const char* refusal;
};

// `TEST_P` needs both bases: the fixture supplies the test class and the call helpers,
// `WithParamInterface` supplies `GetParam`.
class DispatchArgumentTest : public DispatchFixture, public ::testing::WithParamInterface<ArgCase> {
  protected:
    // A state that precedes an argument in a command's list is refused first, which would hide the
    // argument refusal a case expects. A new case whose command takes another state needs that
    // state registered here too.
    void SetUp() override {
        states->manage(std::make_shared<DbState>());
        states->manage(std::make_shared<FeedCache>());
        states->manage(std::make_shared<BackupFolderState>());
    }
};

// A case with a refusal text must match it exactly. A case without one only has to get past its
// arguments, and what counts as proof of that depends on whether the command is built.
TEST_P(DispatchArgumentTest, AnswersAsTheKindsRead) {
    const ArgCase& c = GetParam();
    // A null `args` must be tested before it is used as text, because it selects the bytes payload
    // and is not an empty string.
    CallArgs args = c.args ? testing::args_from(c.args) : CallArgs::bytes_payload();
    const Answer a = answer_of(call(c.command, std::move(args)));
    // `refusal` may be empty but never null, since building a `string_view` from a null pointer is
    // undefined.
    if (std::string_view(c.refusal).empty()) {
        const auto* command = nt::commands::find_command(c.command);
        ASSERT_NE(command, nullptr);
        // An unbuilt command has one fixed answer, so it is compared in full. A built one may fail
        // in its body for reasons of its own, such as the lack of a blocking pool, so the check is
        // only that the answer is no argument refusal.
        if (!command->built)
            EXPECT_EQ(a.json, not_implemented_json(c.command));
        else
            EXPECT_EQ(a.json.find("invalid args"), std::string::npos) << a.json;
    } else
        EXPECT_EQ(rejection_text(a), c.refusal);
}

// Each `ArgCase` becomes a test of its own, numbered by position, so inserting one shifts the
// numbers of those after it. The limits come in pairs: 9223372036854775807 fits i64 and one more
// is refused, as 4294967295 and 4294967296 do for u32. The wording tells two faults apart:
// `invalid type` for the wrong kind of JSON value, `invalid value` for an integer outside the
// range.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DispatchArgumentTest,
    ::testing::Values(
        // Optional kinds: absent and null both give none.
        ArgCase{"add_bookmark", R"({"url":"https://a.example/","tags":[]})", ""},
        ArgCase{"add_bookmark", R"({"url":"u","collectionId":null,"title":null,"tags":[]})", ""},
        ArgCase{"add_bookmark", R"({"url":"u","title":"T","collectionId":3,"tags":["a","b"]})", ""},
        ArgCase{"add_bookmark", R"({"url":"u"})",
                "invalid args `tags` for command `add_bookmark`: command add_bookmark missing "
                "required key tags"},
        ArgCase{"add_bookmark", R"({"url":"u","tags":null})",
                "invalid args `tags` for command `add_bookmark`: invalid type: null, expected a "
                "sequence"},
        ArgCase{"add_bookmark", R"({"url":"u","tags":["a",1]})",
                "invalid args `tags` for command `add_bookmark`: invalid type: integer `1`, "
                "expected a string"},
        // The first bad argument in list order is reported, whatever the key order.
        ArgCase{"add_bookmark", R"({"tags":3,"title":5,"url":"u"})",
                "invalid args `title` for command `add_bookmark`: invalid type: integer `5`, "
                "expected a string"},
        ArgCase{"add_bookmark", R"({"tags":3,"collectionId":"x"})",
                "invalid args `url` for command `add_bookmark`: command add_bookmark missing "
                "required key url"},
        // Integers: whole numbers only, in the signed 64-bit range.
        ArgCase{"trash_bookmark", R"({"id":1.5})",
                "invalid args `id` for command `trash_bookmark`: invalid type: floating point "
                "`1.5`, expected i64"},
        ArgCase{"trash_bookmark", R"({"id":2.0})",
                "invalid args `id` for command `trash_bookmark`: invalid type: floating point "
                "`2.0`, expected i64"},
        ArgCase{"trash_bookmark", R"({"id":1e2})",
                "invalid args `id` for command `trash_bookmark`: invalid type: floating point "
                "`100.0`, expected i64"},
        ArgCase{"trash_bookmark", R"({"id":"7"})",
                "invalid args `id` for command `trash_bookmark`: invalid type: string \"7\", "
                "expected i64"},
        ArgCase{"trash_bookmark", R"({"id":9223372036854775808})",
                "invalid args `id` for command `trash_bookmark`: invalid value: integer "
                "`9223372036854775808`, expected i64"},
        ArgCase{"trash_bookmark", R"({"id":9223372036854775807})", ""},
        ArgCase{"trash_bookmark", R"({"id":-9223372036854775808})", ""},
        // Keys are case-sensitive; extra keys change nothing.
        ArgCase{"trash_bookmark", R"({"ID":1})",
                "invalid args `id` for command `trash_bookmark`: command trash_bookmark missing "
                "required key id"},
        ArgCase{"trash_bookmark", R"({"id":1,"ID":"x","extra":[{}]})", ""},
        // Arguments that are no object: required kinds are missing, optional ones none.
        ArgCase{"trash_bookmark", "[1]",
                "invalid args `id` for command `trash_bookmark`: command trash_bookmark missing "
                "required key id"},
        ArgCase{"undo", "[]", ""}, ArgCase{"undo", R"({"command":null})", ""},
        ArgCase{"undo", R"({"command":true})",
                "invalid args `command` for command `undo`: invalid type: boolean `true`, "
                "expected i64"},
        // Unsigned 32-bit.
        ArgCase{"cancel_list_download", R"({"ticket":-1})",
                "invalid args `ticket` for command `cancel_list_download`: invalid value: "
                "integer `-1`, expected u32"},
        ArgCase{"download_list", R"({"url":"u","ticket":4294967296})",
                "invalid args `ticket` for command `download_list`: invalid value: integer "
                "`4294967296`, expected u32"},
        ArgCase{"download_list", R"({"url":"u","ticket":4294967295})", ""},
        ArgCase{"download_list", R"({"url":"u","ticket":0.5})",
                "invalid args `ticket` for command `download_list`: invalid type: floating "
                "point `0.5`, expected u32"},
        ArgCase{"set_feeds_refresh_minutes", R"({"minutes":0})", ""},
        // Unsigned 64-bit.
        ArgCase{"read_picked_import", R"({"cap":18446744073709551615})", ""},
        ArgCase{"read_picked_import", R"({"cap":-1})",
                "invalid args `cap` for command `read_picked_import`: invalid value: integer "
                "`-1`, expected u64"},
        // Booleans refuse their names as strings.
        ArgCase{"set_autostart", R"({"enabled":"true"})",
                "invalid args `enabled` for command `set_autostart`: invalid type: string "
                "\"true\", expected a boolean"},
        ArgCase{"set_autostart", R"({"enabled":1})",
                "invalid args `enabled` for command `set_autostart`: invalid type: integer `1`, "
                "expected a boolean"},
        // set_autostart itself would write the login entry into the real home folder.
        ArgCase{"set_close_to_tray", R"({"enabled":true})", ""},
        ArgCase{"import_html_bookmarks", R"({"htmlContent":"<a>","toInbox":null})", ""},
        ArgCase{"import_html_bookmarks", R"({"htmlContent":"<a>","toInbox":"false"})",
                "invalid args `toInbox` for command `import_html_bookmarks`: invalid type: "
                "string \"false\", expected a boolean"},
        // Numbers take any JSON number.
        ArgCase{"set_reading_progress", R"({"id":1,"progress":1})", ""},
        ArgCase{"set_reading_progress", R"({"id":1,"progress":0.25})", ""},
        // Lists: one bad element refuses the whole argument.
        ArgCase{"start_link_check", R"({"ids":null,"resume":false})", ""},
        ArgCase{"start_link_check", R"({"ids":[1,"2"],"resume":false})",
                "invalid args `ids` for command `start_link_check`: invalid type: string \"2\", "
                "expected i64"},
        ArgCase{"create_starter_collections", R"({"names":"a"})",
                "invalid args `names` for command `create_starter_collections`: invalid type: "
                "string \"a\", expected a sequence"},
        // Texts.
        ArgCase{"open_backup_folder", R"({"id":7})",
                "invalid args `id` for command `open_backup_folder`: invalid type: integer `7`, "
                "expected a string"},
        ArgCase{"mark_feed_read", R"({"feedUid":null,"upTo":"2024"})", ""},
        // Records are read by their own readers; they are required all the same.
        ArgCase{"get_bookmarks", R"({"query":{"limit":5}})", ""},
        ArgCase{"get_bookmarks", "{}",
                "invalid args `query` for command `get_bookmarks`: command get_bookmarks "
                "missing required key query"},
        ArgCase{"merge_duplicates", R"({"groups":{}})",
                "invalid args `groups` for command `merge_duplicates`: invalid type: map, "
                "expected a sequence"},
        // Bytes payloads refuse every JSON argument, optional ones too; a command without
        // arguments reads nothing.
        ArgCase{"trash_bookmark", nullptr,
                "invalid args `id` for command `trash_bookmark`: command trash_bookmark expected "
                "a value for key id but the IPC call used a bytes payload"},
        ArgCase{"undo", nullptr,
                "invalid args `command` for command `undo`: command undo expected a value for "
                "key command but the IPC call used a bytes payload"},
        ArgCase{"get_counts", nullptr, ""},
        ArgCase{"cancel_list_download", nullptr,
                "invalid args `ticket` for command `cancel_list_download`: command "
                "cancel_list_download expected a value for key ticket but the IPC call used a "
                "bytes payload"}));

// ---- The mechanism with bodies of its own ----------------------------------------------

class CommandRunTest : public DispatchFixture {
  protected:
    // Parses the text and forwards to the overload below; the default is an empty object, which
    // suits commands without parameters.
    Answer run(const Command& command, std::string_view json_args = "{}") {
        return run(command, testing::args_from(json_args));
    }
    // Passes the command object itself to `run_command`, so a probe needs no entry in the table.
    // It works for synchronous, asynchronous and pool commands alike, because it waits for the
    // answer instead of assuming it is there.
    Answer run(const Command& command, CallArgs args) {
        // The log grows over the whole test, so the new answer is found at the old count: after
        // two earlier runs `before` is 2, the wait is for 3 answers, and index 2 is returned. This
        // holds only if no other call is still unanswered.
        const std::size_t before = answers.count();
        run_command(command, call(std::string(command.name), std::move(args)));
        // `EXPECT_TRUE` and not `ASSERT_TRUE`, because the latter returns without a value and does
        // not compile in a function that returns an `Answer`.
        EXPECT_TRUE(answers.wait_for(before + 1));
        const auto all = answers.received();
        // If the wait failed there may be no such element, so a default `Answer` is returned in
        // place of reading past the end.
        return all.size() > before ? all[before].answer : Answer{};
    }
};

// A reader that counts how often it is asked, to show that later parameters stay unread.
struct CountingReader {
    // A pointer, so that every copy of the reader made while the command is built adds to the one
    // counter owned by the test. It also lets the const call operator count; the counter must
    // outlive the command.
    std::atomic<int>* calls;
    json::ReadResult<std::string> operator()(const nlohmann::json& v) const {
        ++*calls;
        return json::read_string(v);
    }
};

// The state sits between two arguments on purpose, so the test shows that states and arguments are
// taken in one common order and not in two separate passes.
TEST_F(CommandRunTest, FirstFailureStopsTakingAndTheBodyDoesNotRun) {
    std::atomic<int> reads{0};
    std::atomic<int> runs{0};
    // The order of this list is also the order of the body's parameters after the `AppHandle`.
    const Command command =
        sync_command("probe",
                     params(arg::integer("first"), state<Checker>("checker"),
                            arg::required("third", ValueKind::text, CountingReader{&reads})),
                     [&runs](const AppHandle&, std::int64_t, std::shared_ptr<Checker>,
                             std::string) -> CommandResult<void> {
                         ++runs;
                         return {};
                     });

    // `first` and the checker are both missing, and `first` is reported because it is listed
    // earlier, although it was `third` that the caller supplied.
    EXPECT_EQ(rejection_text(run(command, R"({"third":"x"})")),
              "invalid args `first` for command `probe`: command probe missing required key "
              "first");
    EXPECT_EQ(rejection_text(run(command, R"({"first":1,"third":"x"})")),
              "state not managed for field `checker` on command `probe`. You must call "
              "`.manage()` before using this command");
    // Both failed calls carried a valid `third`, so a count of zero shows that nothing after the
    // failing parameter was read.
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(runs, 0);

    states->manage(std::make_shared<Checker>());
    // With the state in place the same arguments go through: the reader is asked once, the body
    // runs once, and a body returning `void` answers `null`.
    EXPECT_EQ(run(command, R"({"first":1,"third":"x"})"), Answer::resolve("null"));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(runs, 1);
}

// An empty key is refused even for an optional kind, where an absent key would normally give none.
// The second call has both faults and gets the payload text, which fixes the order of the two
// checks.
TEST_F(CommandRunTest, EmptyKeyIsRefusedAfterTheBytesPayload) {
    const Command command = sync_command("probe", params(arg::optional_text("")), not_available);
    EXPECT_EQ(rejection_text(run(command)),
              "invalid args `` for command `probe`: command probe has an argument with no name "
              "with a non-optional value");
    EXPECT_EQ(rejection_text(run(command, CallArgs::bytes_payload())),
              "invalid args `` for command `probe`: command probe expected a value for key  but "
              "the IPC call used a bytes payload");
}

// Mixes a state, required and optional arguments, a list and a record, and lets the body echo what
// it got, so a swapped or lost value would show in the answer.
TEST_F(CommandRunTest, BodyReceivesTheValuesInListOrder) {
    const auto registered = std::make_shared<DbState>();
    states->manage(registered);
    const Command command = sync_command(
        "probe",
        params(state<DbState>("state"), arg::text("name"), arg::optional_integer("parent"),
               arg::integer_list("ids"), arg::optional_boolean("flag"),
               arg::record("query", "Query",
                           // The probe echoes the value, so any JSON will do here.
                           [](const nlohmann::json& v) -> json::ReadResult<nlohmann::json> {
                               // Accepts any JSON and so never fails, which leaves the other
                               // parameters as the only ones that could refuse.
                               return v;
                           })),
        [registered](const AppHandle&, std::shared_ptr<DbState> db, std::string name,
                     std::optional<std::int64_t> parent, std::vector<std::int64_t> ids,
                     std::optional<bool> flag, nlohmann::json query) -> CommandResult<JsonText> {
            // Compares pointers, not contents: the body has to receive the very object that was
            // registered.
            if (db != registered)
                return std::unexpected(internal_error("another state"));
            // An optional without a value is written as null, so none can be told apart from
            // `false` or an empty list in the echo.
            nlohmann::json echo = {{"name", name},
                                   {"parent", parent ? nlohmann::json(*parent) : nullptr},
                                   {"ids", ids},
                                   {"flag", flag ? nlohmann::json(*flag) : nullptr},
                                   {"query", query}};
            // `dump` writes the keys of a `nlohmann::json` object sorted, so the expected texts
            // run from `flag` to `query` whatever the order above.
            return JsonText{echo.dump()};
        });
    // The absent `parent` and `flag` come back as null, `extra` is ignored, and `[3,1]` keeps its
    // order.
    EXPECT_EQ(run(command, R"({"ids":[3,1],"name":"n","query":[1,{"a":null}],"extra":0})"),
              Answer::resolve(
                  R"({"flag":null,"ids":[3,1],"name":"n","parent":null,"query":[1,{"a":null}]})"));
    // The counterpart with values that are easily mistaken for none: an empty list, an empty text
    // and `false` must all arrive as given.
    EXPECT_EQ(run(command, R"({"ids":[],"name":"","parent":-4,"flag":false,"query":"q"})"),
              Answer::resolve(R"({"flag":false,"ids":[],"name":"","parent":-4,"query":"q"})"));
}

// The return type of the body decides how its value is written, so there is one case for each
// type. The double 0 becomes `0.0` and not `0`, and the string case escapes the quote, backslash
// and newline but leaves the slash and the accented letter alone.
TEST_F(CommandRunTest, SynchronousResultsAreWrittenAsJson) {
    struct Case {
        Command command;
        const char* json;
    };
    const std::vector<Case> cases = {
        {sync_command("a", params(), [](const AppHandle&) -> CommandResult<void> { return {}; }),
         "null"},
        {sync_command("b", params(), [](const AppHandle&) -> CommandResult<bool> { return false; }),
         "false"},
        {sync_command("c", params(),
                      [](const AppHandle&) -> CommandResult<std::int64_t> { return -12; }),
         "-12"},
        {sync_command("d", params(),
                      [](const AppHandle&) -> CommandResult<std::uint32_t> { return 4294967295u; }),
         "4294967295"},
        {sync_command("e", params(), [](const AppHandle&) -> CommandResult<double> { return 0; }),
         "0.0"},
        {sync_command("f", params(),
                      [](const AppHandle&) -> CommandResult<std::string> { return "a\"\\\n/é"; }),
         R"("a\"\\\n/é")"},
        {sync_command("g", params(),
                      [](const AppHandle&) -> CommandResult<std::optional<std::string>> {
                          return std::nullopt;
                      }),
         "null"},
        {sync_command("h", params(),
                      [](const AppHandle&) -> CommandResult<std::vector<std::int64_t>> {
                          return std::vector<std::int64_t>{1, 2};
                      }),
         "[1,2]"},
        {sync_command("i", params(),
                      [](const AppHandle&) -> CommandResult<JsonText> {
                          // `JsonText` is sent as it stands: `b` stays before `a`, whereas parsing
                          // it and dumping it again would sort the keys.
                          return JsonText{R"({"b":1,"a":2})"};
                      }),
         R"({"b":1,"a":2})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.command), Answer::resolve(c.json)) << c.command.name;
}

// Covers three ways to fail: an error returned by the body, an exception thrown from it, and the
// `not_available` placeholder. Each is rejected with an object, unlike refused states and
// arguments, which are rejected with a bare string.
TEST_F(CommandRunTest, BodyFailuresAreRejectedAsTheErrorObject) {
    const Command with_reason =
        sync_command("a", params(), [](const AppHandle&) -> CommandResult<bool> {
            // The reason travels in the `detail` field as `empty_tag`; the errors without a reason
            // below have no such field at all.
            return std::unexpected(
                invalid_request_error_with_reason(ErrorReason::empty_tag, "Enter a tag"));
        });
    EXPECT_EQ(run(with_reason),
              Answer::reject(
                  R"({"code":"invalid_request","message":"Enter a tag","detail":"empty_tag"})"));

    // An exception does not leave `run_command`; its `what()` text becomes the message under the
    // code `internal`.
    const Command throwing = sync_command(
        "b", params(),
        [](const AppHandle&) -> CommandResult<void> { throw std::runtime_error("disk on fire"); });
    EXPECT_EQ(run(throwing), Answer::reject(R"({"code":"internal","message":"disk on fire"})"));

    const Command later = sync_command("c", params(), not_available);
    EXPECT_EQ(run(later), Answer::reject(not_implemented_json("c")));
}

TEST_F(CommandRunTest, SynchronousCommandsAnswerOnTheCallingThread) {
    const Command command =
        sync_command("probe", params(), [](const AppHandle&) -> CommandResult<int> { return 1; });
    // Called directly and not through `run`, whose wait would hide an answer that arrives late.
    run_command(command, call("probe"));
    const auto received = answers.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].thread, std::this_thread::get_id());
    // Being on the calling thread is not the whole claim; that thread must not be one of the
    // runtime's either.
    EXPECT_FALSE(received[0].on_runtime);
}

// The gate holds the body halfway, which makes the moment before the answer observable without
// relying on timing.
TEST_F(CommandRunTest, AsynchronousCommandsAnswerOnceFromTheirTask) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> body_on_runtime{false};
    const Command command =
        async_command("probe", params(arg::integer("n")),
                      [&, gate](const AppHandle& app,
                                std::int64_t n) -> asio::awaitable<CommandResult<std::int64_t>> {
                          // Recorded before the gate, so it describes the thread that started the
                          // body and not the one that resumes it after the sleep.
                          body_on_runtime = app.runtime().running_in_this_thread();
                          // Blocks one runtime thread for the test only: the call must already be
                          // handed over, and answered by nothing else meanwhile.
                          gate.wait();
                          // A wait of zero still gives the coroutine a point to suspend at, so the
                          // answer is also checked for a body that does not run straight through.
                          co_await sleep_for(std::chrono::milliseconds(0));
                          co_return n * 2;
                      });

    run_command(command, call("probe", R"({"n":21})"));
    // Cannot race: the body is unable to pass the gate until `release` is set. Reaching this line
    // also shows that `run_command` did not wait for the body.
    EXPECT_EQ(answers.count(), 0u);
    // Has to come before `wait_for`, since no answer can arrive while the gate is closed.
    release.set_value();
    ASSERT_TRUE(answers.wait_for(1));
    const auto received = answers.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].answer, Answer::resolve("42"));
    EXPECT_TRUE(received[0].on_runtime);
    EXPECT_NE(received[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(body_on_runtime);
}

// A pool command: the arguments are taken on the calling thread, the job runs and answers
// on a pool thread (or where the caller's runner puts it), never on the runtime.
TEST_F(CommandRunTest, PoolCommandsAnswerFromTheThreadThatRunsTheirJob) {
    BlockingPool pool(2);
    const auto services = std::make_shared<AppServices>(&pool);
    // Starts as true so that the later check for false can pass only if the job really ran and
    // stored its own finding.
    std::atomic<bool> job_on_runtime{true};
    // Not atomic, so the order matters: the job writes it before its answer is sent, and the test
    // reads it only after that answer has been waited for.
    std::thread::id job_thread;
    // Works in two stages: the outer lambda runs with the arguments taken and returns the job, and
    // the job does the work later on another thread.
    const Command command = pool_command(
        "probe", params(arg::integer("n")), [&](const AppHandle& app, std::int64_t n) {
            // The job runs after the outer call has ended, so `n` is copied and the runtime is
            // bound here by reference, not reached through the parameter `app`. The remaining
            // captures are locals of the test, which waits for the answer of each job.
            return [&, n, &runtime = app.runtime()]() -> CommandResult<std::int64_t> {
                job_on_runtime = runtime.running_in_this_thread();
                job_thread = std::this_thread::get_id();
                if (n < 0)
                    throw std::runtime_error("disk on fire");
                return n * 2;
            };
        });
    // To the outside a pool command counts as asynchronous, but it carries no coroutine. Code that
    // looks only at `mode` must not assume that `run_async` can be called.
    EXPECT_EQ(command.mode, CommandMode::async);
    EXPECT_FALSE(command.run_async);
    // Builds the call by hand because the fixture's own `call` comes without a pool; here the
    // services that point to it are passed in.
    const auto pool_call = [&](std::string_view json_args) {
        return Call{"probe", testing::args_from(json_args), answers.responder(),
                    AppHandle(states, runtime, services)};
    };

    run_command(command, pool_call(R"({"n":21})"));
    ASSERT_TRUE(answers.wait_for(1));
    auto received = answers.received();
    EXPECT_EQ(received[0].answer, Answer::resolve("42"));
    EXPECT_FALSE(received[0].on_runtime);
    EXPECT_FALSE(job_on_runtime);
    // The answer comes from the very thread that ran the job, with no hop in between.
    EXPECT_EQ(received[0].thread, job_thread);
    EXPECT_NE(received[0].thread, std::this_thread::get_id());

    // A refused argument answers on the calling thread, before any job.
    job_thread = {};
    // Refused while the arguments are being taken, so the outer lambda is never called and
    // `job_thread`, cleared just before, stays empty.
    run_command(command, pool_call(R"({"n":"x"})"));
    ASSERT_TRUE(answers.wait_for(2));
    received = answers.received();
    EXPECT_EQ(received[1].thread, std::this_thread::get_id());
    EXPECT_FALSE(received[1].answer.resolved);
    // A default `std::thread::id` stands for no thread, so equality means that no job has stored
    // its own.
    EXPECT_EQ(job_thread, std::thread::id());

    // A job that throws answers as the frame's join failure.
    run_command(command, pool_call(R"({"n":-1})"));
    ASSERT_TRUE(answers.wait_for(3));
    EXPECT_EQ(answers.received()[2].answer,
              Answer::reject(R"({"code":"internal","message":"disk on fire"})"));

    // A caller whose thread may wait runs the job itself, after dispatching.
    std::move_only_function<void()> held;
    Call here = pool_call(R"({"n":4})");
    // The caller's runner takes precedence even though this call has a pool as well. It only
    // stores the job, which separates handing over from running.
    here.run_job = [&held](std::move_only_function<void()> job) { held = std::move(job); };
    run_command(command, std::move(here));
    // Still the three earlier answers: the command has returned, but its job has not run yet.
    EXPECT_EQ(answers.count(), 3u);
    // Guards the next call, since invoking an empty `move_only_function` is undefined.
    ASSERT_TRUE(held);
    // Runs the job on the test's own thread, so 4 is doubled to 8 and the answer is in the log as
    // soon as this returns, with no wait needed.
    held();
    received = answers.received();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[3].answer, Answer::resolve("8"));
    EXPECT_EQ(received[3].thread, std::this_thread::get_id());

    // No pool and no runner: the internal error, as the frame gives it.
    EXPECT_EQ(run(command, R"({"n":1})"),
              Answer::reject(R"({"code":"internal","message":"no blocking pool to run the command on"})"));
}

// The asynchronous counterpart of the failure test above, with an argument refusal added:
// whichever stage fails, the caller still gets an answer.
TEST_F(CommandRunTest, AsynchronousFailuresAreAnswered) {
    const Command refused =
        async_command("a", params(arg::u32("ticket")),
                      [](const AppHandle&, std::uint32_t) -> asio::awaitable<CommandResult<void>> {
                          co_return std::unexpected(invalid_request_error("Not a valid link"));
                      });
    EXPECT_EQ(rejection_text(run(refused, R"({"ticket":4294967296})")),
              "invalid args `ticket` for command `a`: invalid value: integer `4294967296`, "
              "expected u32");
    // The largest u32 passes the reader, so this rejection comes from the body and is an error
    // object, where the refusal before it was a bare string.
    EXPECT_EQ(run(refused, R"({"ticket":4294967295})"),
              Answer::reject(R"({"code":"invalid_request","message":"Not a valid link"})"));

    // Throws only after a suspension, so the exception leaves a resumed coroutine and not the call
    // that started it.
    const Command throwing =
        async_command("b", params(), [](const AppHandle&) -> asio::awaitable<CommandResult<void>> {
            co_await sleep_for(std::chrono::milliseconds(0));
            throw std::runtime_error("lost the connection");
        });
    EXPECT_EQ(run(throwing),
              Answer::reject(R"({"code":"internal","message":"lost the connection"})"));

    const Command later = async_command("c", params(), not_available);
    EXPECT_EQ(run(later), Answer::reject(not_implemented_json("c")));
}

// Two calls share one command and finish in reverse order, so an answer sent to the wrong call or
// held back by the first one would show. It needs a runtime with at least two threads, because the
// first body blocks one of them at the gate.
TEST_F(CommandRunTest, AsynchronousAnswersGoToTheirOwnCalls) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    const Command command =
        async_command("probe", params(arg::boolean("wait"), arg::text("tag")),
                      [gate](const AppHandle&, bool wait,
                             std::string tag) -> asio::awaitable<CommandResult<std::string>> {
                          if (wait)
                              gate.wait();
                          co_return tag;
                      });

    run_command(command, call("probe", R"({"wait":true,"tag":"first"})"));
    run_command(command, call("probe", R"({"wait":false,"tag":"second"})"));
    ASSERT_TRUE(answers.wait_for(1));
    // The log follows the order of completion: `second` stands at index 0 while `first` is still
    // held.
    EXPECT_EQ(answers.received()[0].answer, Answer::resolve("\"second\""));
    // Opened only after the second answer was checked; any earlier and the two could arrive in
    // either order.
    release.set_value();
    ASSERT_TRUE(answers.wait_for(2));
    EXPECT_EQ(answers.received()[1].answer, Answer::resolve("\"first\""));
}

// ---- Responder and arguments -----------------------------------------------------------

TEST(ResponderTest, AnswersOnceAndIgnoresLaterAnswers) {
    std::vector<Answer> sent;
    // The callback only collects, so the size of `sent` is the number of answers that really went
    // out.
    Responder r([&sent](Answer a) { sent.push_back(std::move(a)); });
    EXPECT_TRUE(r.pending());
    std::move(r).resolve("1");
    EXPECT_FALSE(r.pending());
    // The responder is spent after `resolve`, so this call has to do nothing: it neither sends
    // again nor turns the earlier answer into a rejection.
    std::move(r).reject("\"again\"");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Answer::resolve("1"));

    Responder moved_from([&sent](Answer a) { sent.push_back(std::move(a)); });
    // Moving hands over the right to answer. The moved-from object must stay silent when used, and
    // only `owner` adds the second entry to `sent`.
    Responder owner = std::move(moved_from);
    std::move(moved_from).reject("\"lost\"");
    std::move(owner).reject("\"kept\"");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], Answer::reject("\"kept\""));
}

TEST(RejectWithTextTest, IsAJsonString) {
    // The quotes and the newline are escaped while the backticks stay as they are. The expected
    // text is a raw literal, so its `\n` is a backslash and a letter, not a line break.
    EXPECT_EQ(reject_with_text("a \"b\" `c`\n"), Answer::reject(R"("a \"b\" `c`\n")"));
}

}  // namespace
}  // namespace nt::shell
