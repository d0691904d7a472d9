// Trash purges, the search index rebuild, moved-address replacement, duplicates, settings
// and assistant access through the dispatcher, over a real library file.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands/commands_fixture.hpp"

namespace nt::commands {
namespace {

using nlohmann::json;
using testing::CommandsFixture;

// Calls commands by name with JSON arguments and checks what they answer, which events they send
// and what they leave in the tables. Tests seed rows through add, trash or direct SQL. They use
// run where the events matter, since its log holds the events in order with the answer as the last
// entry, ok where only the answer counts, and failed where an error is expected. Settings and
// failures are staged in the database itself, by writing rows, renaming a table or adding a
// trigger, so the commands meet them through their usual reads and writes.
class UpkeepCommandsTest : public CommandsFixture {
  protected:
    // A query that fails or finds no row gives -1, which no count can equal, so a broken query
    // fails the comparison. The connection lock ends with the call, leaving the next command free
    // to take it.
    std::int64_t scalar(const std::string& text) {
        auto connection = db->connection.lock();
        return (**connection)
            .query_row(text, [](const db::Row& r) { return r.get<std::int64_t>(0); })
            .value_or(-1);
    }
    void trash(std::int64_t id) { ok("trash_bookmark", R"({"id":)" + std::to_string(id) + "}"); }
    // Plants a "moved" verdict as if a check of the address in from had ended at to, so
    // replace_addresses has something to act on without a link check run.
    void moved(std::int64_t id, const std::string& from, const std::string& to) {
        sql("INSERT OR REPLACE INTO link_checks (bookmark_id, url, checked_at, outcome, target) "
            "VALUES (" +
            std::to_string(id) + ", '" + from + "', '2024-01-02T00:00:00.000Z', 'moved', '" + to +
            "')");
    }
};

TEST_F(UpkeepCommandsTest, PurgesLeaveTombstonesAndRemoveOfflineFolders) {
    const auto a = add("https://a.example/", "A");
    const auto b = add("https://b.example/", "B");
    const auto live = add("https://c.example/", "C");
    trash(a);
    trash(b);
    // The offline folder is named after the bookmark's id. Purging the row has to remove it from
    // disk as well.
    const auto offline = folder / "offline" / std::to_string(a);
    std::filesystem::create_directories(offline);

    // A live bookmark and an id that does not exist get the same error, so the caller cannot tell
    // the two apart.
    EXPECT_EQ(failed("delete_forever", R"({"id":)" + std::to_string(live) + "}"),
              error("not_found", "This bookmark is not in the trash", "not_in_trash"));
    EXPECT_EQ(failed("delete_forever", R"({"id":9999})"),
              error("not_found", "This bookmark is not in the trash", "not_in_trash"));

    // The bulk form skips ids that are not in the trash instead of failing: of a, live and 9999
    // only a is purged, so the answer is 1 and the event carries one entry.
    const auto many = run("delete_forever_many", "{\"ids\":[" + std::to_string(a) + "," +
                                                     std::to_string(live) + ",9999]}");
    ASSERT_EQ(many.size(), 2u);
    EXPECT_EQ(many[0].name, "bookmarks-changed");
    EXPECT_EQ(
        json::parse(many[0].payload),
        json::array({{{"kind", "deleted"}, {"id", a}, {"revision", 3}, {"bookmark", nullptr}}}));
    EXPECT_EQ(many[1].answer.json, "1");
    EXPECT_FALSE(std::filesystem::exists(offline));
    // Only a has been purged so far, so one tombstone fits. The skipped ids leave none, and both
    // the trash time and the purge time must be kept.
    EXPECT_EQ(scalar("SELECT count(*) FROM tombstones WHERE kind = 'bookmark' AND deleted_at IS "
                     "NOT NULL AND purged_at >= deleted_at"),
              1);

    // The single form sends "bookmark-changed" with one object, where the bulk form sends
    // "bookmarks-changed" with an array, even for a single entry.
    const auto one = run("delete_forever", R"({"id":)" + std::to_string(b) + "}");
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].name, "bookmark-changed");
    EXPECT_EQ(json::parse(one[0].payload)["kind"], "deleted");
    EXPECT_EQ(one[1].answer.json, "null");

    // Both trashed bookmarks are gone by now. Emptying an empty trash still tells the window to
    // reload, answers 0 and leaves the live bookmark alone.
    const auto empty = run("empty_trash");
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[0].name, "library-invalidated");
    EXPECT_EQ(empty[1].answer.json, "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM bookmarks"), 1);
}

TEST_F(UpkeepCommandsTest, RebuildCountsTheTrashToo) {
    EXPECT_EQ(run("rebuild_search_index").front().name, "library-invalidated");
    add("https://a.example/", "Alpha words");
    trash(add("https://b.example/", "B"));
    // With the index emptied, the search below can find "Alpha words" only through rows the
    // rebuild wrote.
    sql("DELETE FROM bookmarks_search");
    const auto logged = run("rebuild_search_index");
    ASSERT_EQ(logged.size(), 2u);
    // Two rows are indexed: the live bookmark and the trashed one.
    EXPECT_EQ(logged[1].answer.json, "2");
    EXPECT_EQ(ok("get_bookmarks", R"({"query":{"search":"alpha"}})")["items"].size(), 1u);
}

TEST_F(UpkeepCommandsTest, ReplacedAddressesAreOneUndoableStep) {
    // An empty list is not an error: nothing is counted and command is null, as there is no step
    // to undo.
    EXPECT_EQ(ok("replace_addresses", R"({"ids":[]})"),
              json({{"replaced", 0}, {"skipped", 0}, {"address", nullptr}, {"command", nullptr}}));
    const auto a = add("https://a.example/", "A");
    const auto b = add("https://b.example/", "B");
    const auto c = add("https://c.example/", "C");
    moved(a, "https://a.example/", "https://new.example/");
    moved(b, "https://b.example/", "https://new.example/");
    moved(c, "https://c.example/", "javascript:alert(1)");
    // The list is a, b, a, c: b wants the address a is about to take, a comes twice, and c leads
    // to a javascript: address. One replacement and three skips account for all four entries.
    const std::string ids = "[" + std::to_string(a) + "," + std::to_string(b) + "," +
                            std::to_string(a) + "," + std::to_string(c) + "]";
    const auto logged = run("replace_addresses", R"({"ids":)" + ids + "}");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].name, "bookmark-changed");
    EXPECT_EQ(json::parse(logged[0].payload)["bookmark"]["url"], "https://new.example/");
    const auto answer = json::parse(logged[1].answer.json);
    EXPECT_EQ(answer["replaced"], 1);
    EXPECT_EQ(answer["skipped"], 3);
    EXPECT_EQ(answer["address"], "https://new.example/");
    ASSERT_TRUE(answer["command"].is_number());
    EXPECT_EQ(scalar("SELECT count(*) FROM bookmarks WHERE url LIKE 'javascript:%'"), 0);

    // The undo must bring back the domain along with the url, or the row would keep the new site's
    // domain beside its old address.
    const auto undone = ok("undo", R"({"command":)" + answer["command"].dump() + "}");
    EXPECT_EQ(undone["outcome"], "undone");
    EXPECT_EQ(scalar("SELECT count(*) FROM bookmarks WHERE url = 'https://a.example/' AND "
                     "domain = 'a.example'"),
              1);
}

TEST_F(UpkeepCommandsTest, DuplicatesAreListedDismissedAndMerged) {
    const auto a = add("https://dup.example/page", "Main");
    const auto b = add("http://www.dup.example/page", "Copy");
    const auto c = add("https://dup.example/page#x", "Copy 2");
    // Rows without a stored url_key must be found too, so grouping cannot rely on the column being
    // filled beforehand.
    sql("UPDATE bookmarks SET url_key = NULL");
    const auto groups = ok("get_duplicates");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["bookmarks"].size(), 3u);
    const std::string key = groups[0]["key"];
    // The suggested main bookmark is the first one in the group's list.
    EXPECT_EQ(groups[0]["main"], groups[0]["bookmarks"][0]["id"]);

    const std::string all =
        "[" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "]";
    // The first dismissal answers 3 and the same one again 0, as nothing new is recorded. The
    // event goes out both times.
    for (const char* expected : {"3", "0"}) {
        const auto logged =
            run("dismiss_duplicates", R"({"key":")" + key + R"(","ids":)" + all + "}");
        ASSERT_EQ(logged.size(), 2u);
        EXPECT_EQ(logged[0].name, "duplicates-changed");
        EXPECT_EQ(logged[0].payload, "null");
        EXPECT_EQ(logged[1].answer.json, expected);
    }
    EXPECT_EQ(ok("get_duplicates"), json::array());
    // A dismissal is tied to its key: the same ids under another key bring nothing back, while the
    // right key undoes all 3.
    EXPECT_EQ(ok("undismiss_duplicates", R"({"key":"other","ids":)" + all + "}"), 0);
    EXPECT_EQ(ok("undismiss_duplicates", R"({"key":")" + key + R"(","ids":)" + all + "}"), 3);

    // With no groups there is just the answer and no event. A group without others counts as no
    // group either, so its main id does not matter.
    EXPECT_EQ(run("merge_duplicates", R"({"groups":[]})").size(), 1u);
    EXPECT_EQ(ok("merge_duplicates", R"({"groups":[{"main":1,"others":[]}]})"),
              json({{"groups", 0}, {"trashed", 0}, {"title", nullptr}, {"command", nullptr}}));
    // A trashed bookmark among the others fails the whole call instead of being skipped.
    trash(c);
    EXPECT_EQ(failed("merge_duplicates", R"({"groups":[{"main":)" + std::to_string(a) +
                                             R"(,"others":[)" + std::to_string(c) + "]}]}"),
              error("not_found", "Query returned no rows"));
    const auto merged = run("merge_duplicates", R"({"groups":[{"main":)" + std::to_string(a) +
                                                    R"(,"others":[)" + std::to_string(b) + "]}]}");
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].name, "bookmarks-changed");
    // The event covers both sides of the merge, the kept bookmark and the one moved to the trash.
    EXPECT_EQ(json::parse(merged[0].payload).size(), 2u);
    const auto summary = json::parse(merged[1].answer.json);
    EXPECT_EQ(summary["groups"], 1);
    EXPECT_EQ(summary["trashed"], 1);
    EXPECT_EQ(summary["title"], "Main");
    EXPECT_TRUE(summary["command"].is_number());
}

TEST_F(UpkeepCommandsTest, SettingsReadTheirDefaults) {
    const json fresh = {{"close_to_tray", true},
                        {"reading_mark_at_end", true},
                        {"reading_save_offline", false},
                        {"feeds_refresh_minutes", 60}};
    EXPECT_EQ(ok("get_app_settings"), fresh);
    // key is the name of the stored row and field the name in the answer. They differ for
    // reading.save_offline, which is read back as reading_save_offline.
    struct Case {
        const char* key;
        const char* value;
        const char* field;
        json read;
    };
    // The switches compare exact text: only "false" turns reading_mark_at_end off and only "true"
    // turns saving offline on, while "yes" reads as false for close_to_tray. The minutes take an
    // unsigned 32-bit number with an optional plus sign: 4294967295 is kept, 4294967296 falls back
    // to 60, and so does "-0", although "0" is a valid value.
    const Case cases[] = {
        {"reading_mark_at_end", "False", "reading_mark_at_end", true},
        {"reading_mark_at_end", "0", "reading_mark_at_end", true},
        {"reading_mark_at_end", "false", "reading_mark_at_end", false},
        {"reading.save_offline", "TRUE", "reading_save_offline", false},
        {"reading.save_offline", "true", "reading_save_offline", true},
        {"feeds_refresh_minutes", "+30", "feeds_refresh_minutes", 30},
        {"feeds_refresh_minutes", "0", "feeds_refresh_minutes", 0},
        {"feeds_refresh_minutes", "-30", "feeds_refresh_minutes", 60},
        {"feeds_refresh_minutes", "-0", "feeds_refresh_minutes", 60},
        {"feeds_refresh_minutes", "abc", "feeds_refresh_minutes", 60},
        {"feeds_refresh_minutes", "", "feeds_refresh_minutes", 60},
        {"feeds_refresh_minutes", "4294967296", "feeds_refresh_minutes", 60},
        {"feeds_refresh_minutes", "4294967295", "feeds_refresh_minutes", 4294967295u},
        {"close_to_tray", "yes", "close_to_tray", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.key) + "=" + k.value);
        // Written past the setters, so that text they would not produce can be read back too.
        sql(std::string("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('") + k.key +
            "', '" + k.value + "')");
        EXPECT_EQ(ok("get_app_settings")[k.field], k.read);
    }
    // A library without the row reads as a new one does; the window agrees.
    sql("DELETE FROM app_settings WHERE key = 'close_to_tray'");
    EXPECT_EQ(ok("get_app_settings")["close_to_tray"], true);
    // Any other failure of that read is the command's.
    sql("ALTER TABLE app_settings RENAME TO app_settings_gone");
    EXPECT_EQ(failed("get_app_settings")["code"], "database_error");
    sql("ALTER TABLE app_settings_gone RENAME TO app_settings");
}

TEST_F(UpkeepCommandsTest, SettersWriteOneRowAndTheWindowFlag) {
    // The second round meets an existing row and must overwrite it, so the count below stays 1.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(ok("set_close_to_tray", R"({"enabled":false})"), nullptr);
    // The flag in memory has to follow the stored row.
    EXPECT_FALSE(db->close_to_tray.load());
    EXPECT_EQ(scalar("SELECT count(*) FROM app_settings WHERE key = 'close_to_tray' AND value = "
                     "'false'"),
              1);
    ok("set_reading_mark_at_end", R"({"enabled":false})");
    ok("set_reading_save_offline", R"({"enabled":true})");
    EXPECT_EQ(ok("get_app_settings"), json({{"close_to_tray", false},
                                            {"reading_mark_at_end", false},
                                            {"reading_save_offline", true},
                                            {"feeds_refresh_minutes", 60}}));
    // A failed write leaves the flag as it was.
    sql("CREATE TEMP TRIGGER no_writes BEFORE UPDATE ON app_settings BEGIN SELECT "
        "RAISE(ABORT, 'read-only now'); END");
    // The trigger fires on updates, which works because the row already exists from the calls
    // above. Being TEMP, it is seen only by the connection that made it. Its text comes back as
    // the error's message.
    EXPECT_EQ(failed("set_close_to_tray", R"({"enabled":true})"),
              error("invalid_request", "read-only now"));
    EXPECT_FALSE(db->close_to_tray.load());
}

TEST_F(UpkeepCommandsTest, SortLanguageRecomputesOnlyWhenItChanges) {
    // The answer tells whether the stored language changed. The comparison is by exact text, so
    // "EN" after "en" is a change, and a string that is no language tag is accepted as well.
    EXPECT_EQ(ok("set_sort_language", R"({"language":"en"})"), true);
    EXPECT_EQ(ok("set_sort_language", R"({"language":"en"})"), false);
    EXPECT_EQ(ok("set_sort_language", R"({"language":"EN"})"), true);
    EXPECT_EQ(ok("set_sort_language", R"({"language":"not a tag!"})"), true);
}

TEST_F(UpkeepCommandsTest, AssistantAccessIsSavedAndAnnounced) {
    // access is what applies now, and mode is the level kept for when access is on again. Turning
    // it off below leaves mode at read_and_add.
    const json fresh = {
        {"access", "off"}, {"mode", "read"}, {"last_client", nullptr}, {"last_at", nullptr}};
    EXPECT_EQ(ok("get_mcp_status"), fresh);
    ok("set_mcp_access", R"({"access":"read_and_add"})");
    const auto logged = run("set_mcp_access", R"({"access":"off"})");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].name, "mcp-status");
    const json off = {{"access", "off"},
                      {"mode", "read_and_add"},
                      {"last_client", nullptr},
                      {"last_at", nullptr}};
    // The event and the answer carry the same status, so a window that only listens ends up with
    // the same state as the caller.
    EXPECT_EQ(json::parse(logged[0].payload), off);
    EXPECT_EQ(json::parse(logged[1].answer.json), off);
    EXPECT_EQ(ok("get_mcp_status"), off);
    sql("CREATE TEMP TRIGGER no_writes BEFORE UPDATE ON app_settings BEGIN SELECT "
        "RAISE(ABORT, 'no'); END");
    const auto refused = run("set_mcp_access", R"({"access":"read"})");
    // A failed save sends no event: the log holds the rejected answer alone, and the status read
    // afterwards is still the earlier one.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_FALSE(refused[0].answer.resolved);
    EXPECT_EQ(ok("get_mcp_status"), off);
}

TEST_F(UpkeepCommandsTest, SetupNamesTheProgramBesideThisOne) {
    const auto setup = ok("get_mcp_setup");
    // /proc/self/exe is the running program, here the test binary, so the helper is looked for in
    // the test's own folder. Comparing installed with the disk lets the test pass whether or not
    // the helper is there.
    const auto beside =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "noraltac-mcp";
    EXPECT_EQ(setup["server"], beside.string());
    EXPECT_EQ(setup["installed"], std::filesystem::is_regular_file(beside));
    EXPECT_TRUE(setup["claude_code"].get<std::string>().starts_with(
        "claude mcp add --scope user noral-tac -- "));
}

}  // namespace
}  // namespace nt::commands
