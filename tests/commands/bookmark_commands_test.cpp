// Listing, single-bookmark edits, bulk changes and undo through the dispatcher, over a real
// library file.

#include <gtest/gtest.h>

#include <string>

#include "commands/commands_fixture.hpp"

namespace nt::commands {
namespace {

using nlohmann::json;
using testing::CommandsFixture;

// The tests use run() where the events matter: it gives the log of one call, in which an event
// stands before the answer, so front() is the event and back() the answer. ok() and failed() serve
// where only the result or the error counts.
class BookmarkCommandsTest : public CommandsFixture {
  protected:
    // Text in more is pasted in before the closing brace, so it must begin with its own comma: id
    // 7 with ,"patch":{} gives {"id":7,"patch":{}}.
    static std::string id_args(std::int64_t id, std::string_view more = {}) {
        return R"({"id":)" + std::to_string(id) + std::string(more) + "}";
    }
    // Answers take the fixed name "answer", so one comparison checks which events came, that no
    // others did, and that they came before the answer.
    std::vector<std::string> event_names(const std::vector<testing::Logged>& logged) {
        std::vector<std::string> names;
        for (const auto& l : logged)
            names.push_back(l.is_answer ? "answer" : l.name);
        return names;
    }
    json page(std::string_view query) {
        return ok("get_bookmarks", R"({"query":)" + std::string(query) + "}");
    }
};

TEST_F(BookmarkCommandsTest, PagesFollowTheirCursorAndCountOnlyTheFirstPage) {
    for (int i = 0; i < 5; ++i)
        add("https://a.example/" + std::to_string(i), "T" + std::to_string(i));
    // There is one count in since_counts for each time in since. All five bookmarks are newer than
    // the year 2000, so the single count equals the total.
    const json first = page(R"({"limit":2,"since":["2000-01-01T00:00:00.000Z"]})");
    ASSERT_EQ(first["items"].size(), 2u);
    EXPECT_EQ(first["total"], 5);
    EXPECT_EQ(first["since_counts"], json::array({5}));
    EXPECT_EQ(first["items"][0]["title"], "T4");

    std::vector<std::string> titles;
    json next = first["next"];
    for (const auto& item : first["items"])
        titles.push_back(item["title"]);
    // The cursor goes back as it came, as after. With a limit of 2 the pages are T4 T3, T2 T1 and
    // T0, and the null cursor of the third ends the loop. A title repeated or skipped at a page
    // border would show in the comparison below.
    while (!next.is_null()) {
        const json more = page(json{{"limit", 2}, {"after", next}}.dump());
        EXPECT_TRUE(more["total"].is_null());
        EXPECT_TRUE(more["since_counts"].is_null());
        for (const auto& item : more["items"])
            titles.push_back(item["title"]);
        next = more["next"];
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"T4", "T3", "T2", "T1", "T0"}));
    // A page that holds exactly the rest has no next cursor.
    EXPECT_TRUE(page(R"({"limit":5})")["next"].is_null());
    // The ids in list order, whatever the page size.
    EXPECT_EQ(ok("get_bookmark_ids", R"({"query":{"limit":1,"sort":"oldest"}})").size(), 5u);
}

TEST_F(BookmarkCommandsTest, TitleOrderBuildsTheSortKeysWhenNoLanguageWasChosen) {
    add("https://a.example/1", "beta");
    add("https://a.example/2", "Alpha");
    add("https://a.example/3", "gamma");
    // The bookmarks were added as beta, Alpha, gamma, so neither the newest-first nor the
    // oldest-first order could pass for the title order.
    const json sorted = page(R"({"sort":"title"})");
    ASSERT_EQ(sorted["items"].size(), 3u);
    EXPECT_EQ(sorted["items"][0]["title"], "Alpha");
    EXPECT_EQ(sorted["items"][1]["title"], "beta");
    EXPECT_EQ(sorted["items"][2]["title"], "gamma");
    // A limit of 1 leaves two bookmarks over, so there is a cursor. In title order its key is a
    // string.
    const json one = page(R"({"sort":"title","limit":1})");
    EXPECT_TRUE(one["next"]["key"].is_string());
}

TEST_F(BookmarkCommandsTest, AddBookmarkSavesAWebLinkOnceAndTakesItBackFromTheTrash) {
    // The spaces around the address are cut off, and a title that is only white space gives way to
    // the address itself.
    auto logged = run("add_bookmark", R"({"url":"  https://a.example/x  ","title":" ","tags":[]})");
    EXPECT_EQ(event_names(logged), (std::vector<std::string>{"bookmark-changed", "answer"}));
    EXPECT_EQ(json::parse(logged.front().payload)["kind"], "created");
    const json added = json::parse(logged.back().answer.json);
    EXPECT_EQ(added["bookmark"]["url"], "https://a.example/x");
    EXPECT_EQ(added["bookmark"]["title"], "https://a.example/x");
    EXPECT_EQ(added["bookmark"]["source"], "app");
    EXPECT_FALSE(added["restored"]);
    EXPECT_FALSE(added["existing"]);
    const std::int64_t id = added["bookmark"]["id"];

    // The same address again: the first bookmark, unchanged, and no event.
    logged = run("add_bookmark", R"({"url":"https://a.example/x","title":"Other","tags":["t"]})");
    EXPECT_EQ(event_names(logged), (std::vector<std::string>{"answer"}));
    const json again = json::parse(logged.back().answer.json);
    EXPECT_TRUE(again["existing"]);
    EXPECT_EQ(again["bookmark"], added["bookmark"]);

    // The empty patch triages the bookmark before it goes to the trash. Without it, the null
    // triaged_at at the end would not show that adding the address again puts the bookmark back
    // into the Inbox. restore_bookmark differs here: it leaves the triage state alone.
    ok("update_bookmark", id_args(id, R"(,"patch":{})"));
    ok("trash_bookmark", id_args(id));
    logged = run("add_bookmark", R"({"url":"https://a.example/x","tags":[]})");
    EXPECT_EQ(event_names(logged), (std::vector<std::string>{"bookmark-changed", "answer"}));
    // A bookmark taken back from the trash is announced as created, like a new one; only the
    // restored flag in the answer tells them apart.
    EXPECT_EQ(json::parse(logged.front().payload)["kind"], "created");
    const json restored = json::parse(logged.back().answer.json);
    EXPECT_TRUE(restored["restored"]);
    EXPECT_FALSE(restored["existing"]);
    EXPECT_TRUE(restored["bookmark"]["deleted_at"].is_null());
    EXPECT_TRUE(restored["bookmark"]["triaged_at"].is_null());
}

TEST_F(BookmarkCommandsTest, AddBookmarkRefusesWhatIsNotAWebLink) {
    const json unsupported =
        error("invalid_request", "Only HTTP and HTTPS links are supported", "unsupported_url");
    EXPECT_EQ(failed("add_bookmark", R"({"url":"ftp://a.example/","tags":[]})"), unsupported);
    EXPECT_EQ(failed("add_bookmark", R"({"url":"mailto:a@example.com","tags":[]})"), unsupported);
    // With 8200 letters after the 18 characters of its start, the address is 8218 characters long.
    // It is refused with the same error as a scheme that is not supported, though its scheme is
    // https.
    EXPECT_EQ(failed("add_bookmark", json{{"url", "https://a.example/" + std::string(8200, 'a')},
                                          {"tags", json::array()}}
                                         .dump()),
              unsupported);
    EXPECT_EQ(failed("add_bookmark", R"({"url":"not a link","tags":[]})"),
              error("invalid_request", "Not a valid link", "invalid_url"));
    // No collection has the id 42, so the foreign key refuses the write. The count of 0 below
    // shows that the bookmark was not kept without its collection.
    EXPECT_EQ(failed("add_bookmark", R"({"url":"https://a.example/","collectionId":42,"tags":[]})"),
              error("not_found", "FOREIGN KEY constraint failed"));
    EXPECT_EQ(ok("get_counts")["total"], 0);
}

TEST_F(BookmarkCommandsTest, UpdateRecordsAnEntryOnlyWhenTheSnapshotChanges) {
    const auto id = add("https://a.example/", "A");
    // An empty patch triages an Inbox bookmark: the keep action, undoable.
    auto logged = run("update_bookmark", id_args(id, R"(,"patch":{})"));
    EXPECT_EQ(event_names(logged), (std::vector<std::string>{"bookmark-changed", "answer"}));
    const json kept = json::parse(logged.back().answer.json);
    EXPECT_TRUE(kept["command"].is_number());
    EXPECT_TRUE(kept["bookmark"]["triaged_at"].is_string());
    // The event carries the same revision as the answer, so a view can match the two.
    const json change = json::parse(logged.front().payload);
    EXPECT_EQ(change["kind"], "updated");
    EXPECT_EQ(change["id"], id);
    EXPECT_EQ(change["revision"], kept["bookmark"]["revision"]);

    // The same edit again changes nothing undo would restore, although the revision grows.
    const json again = ok("update_bookmark", id_args(id, R"(,"patch":{"title":"A"})"));
    // A null command means that no undo entry was made. The title was already A and the bookmark
    // already triaged, so only the revision moved.
    EXPECT_TRUE(again["command"].is_null());
    EXPECT_GT(again["bookmark"]["revision"], kept["bookmark"]["revision"]);

    // Tags are tidied and replace the set.
    const json tagged =
        ok("update_bookmark", id_args(id, R"(,"patch":{"tags":["  Rust ","rust",""]})"));
    // "  Rust " is trimmed and put in lower case, which makes it equal to "rust", and the empty
    // tag is dropped: three inputs leave one tag.
    EXPECT_EQ(tagged["bookmark"]["tags"], json::array({"rust"}));
    // An entry that changed only tags is named tag, while one that changed the title is named
    // edit.
    EXPECT_EQ(ok("undo", json{{"command", tagged["command"]}}.dump())["action"], "tag");

    EXPECT_EQ(failed("update_bookmark", id_args(id, R"(,"patch":{"title":" \u00a0 "})")),
              error("invalid_request", "The title must not be empty", "empty_title"));
    EXPECT_EQ(failed("update_bookmark", id_args(id + 100, R"(,"patch":{"title":"B"})")),
              error("not_found", "Query returned no rows"));
    EXPECT_EQ(failed("update_bookmark",
                     id_args(id, R"(,"patch":{"collection":{"action":"set","id":77}})")),
              error("not_found", "FOREIGN KEY constraint failed"));
}

TEST_F(BookmarkCommandsTest, TrashAndRestoreAreTwinsThatAnswerAnUnchangedBookmark) {
    const auto id = add("https://a.example/", "A");
    const json trashed = ok("trash_bookmark", id_args(id));
    EXPECT_TRUE(trashed["bookmark"]["deleted_at"].is_string());
    EXPECT_TRUE(trashed["command"].is_number());
    // Trashing again changes nothing, records nothing, and still tells the views.
    auto logged = run("trash_bookmark", id_args(id));
    // Here a change without effect still sends its event, whereas a bulk change without effect
    // sends none.
    EXPECT_EQ(event_names(logged), (std::vector<std::string>{"bookmark-changed", "answer"}));
    EXPECT_TRUE(json::parse(logged.back().answer.json)["command"].is_null());

    const json restored = ok("restore_bookmark", id_args(id));
    EXPECT_TRUE(restored["bookmark"]["deleted_at"].is_null());
    // Restoring keeps the triage state; the bookmark was never triaged.
    EXPECT_TRUE(restored["bookmark"]["triaged_at"].is_null());
    EXPECT_TRUE(ok("restore_bookmark", id_args(id))["command"].is_null());
    // An id that does not exist is an error, unlike a bookmark that is already in the wanted
    // state, which gives a normal answer with a null command.
    EXPECT_EQ(failed("trash_bookmark", id_args(id + 9)),
              error("not_found", "Query returned no rows"));
    EXPECT_EQ(failed("restore_bookmark", id_args(id + 9)),
              error("not_found", "Query returned no rows"));
}

TEST_F(BookmarkCommandsTest, ReadingProgressIsClampedAndMarksReadAtTheEndWhenAsked) {
    const auto id = add("https://a.example/", "A");
    EXPECT_EQ(ok("set_reading_progress", id_args(id, R"(,"progress":1.7)"))["reading_progress"],
              1.0);
    EXPECT_EQ(ok("set_reading_progress", id_args(id, R"(,"progress":-3)"))["reading_progress"],
              0.0);
    // Written straight into the table after the calls above, so the next call has to pick up the
    // setting although the library is already in use.
    sql("INSERT INTO app_settings (key, value) VALUES ('reading_mark_at_end', 'true')");
    const json read = ok("set_reading_progress", id_args(id, R"(,"progress":1)"));
    ASSERT_TRUE(read["read_at"].is_string());
    // Later calls keep the first read time, and every call still tells the views.
    auto logged = run("set_reading_progress", id_args(id, R"(,"progress":1)"));
    EXPECT_EQ(event_names(logged), (std::vector<std::string>{"bookmark-changed", "answer"}));
    EXPECT_EQ(json::parse(logged.back().answer.json)["read_at"], read["read_at"]);
    EXPECT_EQ(failed("set_reading_progress", id_args(id + 5, R"(,"progress":0.5)")),
              error("not_found", "Query returned no rows"));
}

TEST_F(BookmarkCommandsTest, AllFavoriteLooksOnlyAtLiveBookmarks) {
    const auto a = add("https://a.example/1", "A");
    const auto b = add("https://a.example/2", "B");
    // An empty selection answers false, not the true that "all of none" would suggest.
    EXPECT_EQ(ok("all_favorite", R"({"ids":[]})"), false);
    ok("update_bookmark", id_args(a, R"(,"patch":{"is_favorite":true})"));
    const std::string both = "[" + std::to_string(a) + "," + std::to_string(b) + "]";
    EXPECT_EQ(ok("all_favorite", R"({"ids":)" + both + "}"), false);
    // With b in the trash only a is looked at, and a is a favourite, so the answer turns true.
    // Once a is in the trash too no live bookmark is left, and the answer is false as for an empty
    // selection.
    ok("trash_bookmark", id_args(b));
    EXPECT_EQ(ok("all_favorite", R"({"ids":)" + both + "}"), true);
    ok("trash_bookmark", id_args(a));
    EXPECT_EQ(ok("all_favorite", R"({"ids":)" + both + "}"), false);
}

TEST_F(BookmarkCommandsTest, BulkChangesCountWhatTheyMatchAndWhatTheyChanged) {
    const auto a = add("https://a.example/1", "A");
    const auto b = add("https://a.example/2", "B");
    // 999 is no bookmark's id. It is passed over without an error, so count is 2 for three ids.
    const std::string ids = "[" + std::to_string(a) + "," + std::to_string(b) + ",999]";
    const auto bulk = [&](std::string_view change) {
        return run("bulk_update", R"({"ids":)" + ids + R"(,"change":)" + std::string(change) + "}");
    };

    auto logged = bulk(R"({"action":"favorite","favorite":true})");
    EXPECT_EQ(event_names(logged), (std::vector<std::string>{"bookmarks-changed", "answer"}));
    // The payload is an array with one record for each changed bookmark, where the single commands
    // send one object.
    EXPECT_EQ(json::parse(logged.front().payload).size(), 2u);
    json result = json::parse(logged.back().answer.json);
    EXPECT_EQ(result["count"], 2);
    EXPECT_EQ(result["changed"], 2);
    EXPECT_TRUE(result["command"].is_number());
    EXPECT_TRUE(result["collection"].is_null());

    // Already favourites and triaged: nothing changes, nothing is recorded or announced.
    logged = bulk(R"({"action":"favorite","favorite":true})");
    EXPECT_EQ(event_names(logged), (std::vector<std::string>{"answer"}));
    result = json::parse(logged.back().answer.json);
    EXPECT_EQ(result["changed"], 0);
    EXPECT_TRUE(result["command"].is_null());

    // restore of live bookmarks matches none.
    result = json::parse(bulk(R"({"action":"restore"})").back().answer.json);
    // count is what the action could apply to: restore takes bookmarks from the trash only, and
    // both are live.
    EXPECT_EQ(result["count"], 0);

    // A tag that does not exist yet is created for every live selected bookmark.
    result = json::parse(bulk(R"({"action":"tag","name":"New Tag"})").back().answer.json);
    EXPECT_EQ(result["changed"], 2);
    // Tag names are stored in lower case, so "New Tag" becomes "new tag". The collection name
    // below is only trimmed and keeps its capitals.
    EXPECT_EQ(ok("get_tags"), json::array({{{"id", 1}, {"name", "new tag"}, {"count", 2}}}));

    result = json::parse(
        bulk(R"({"action":"new_collection","name":"  Reading list "})").back().answer.json);
    EXPECT_EQ(result["collection"]["name"], "Reading list");
    EXPECT_EQ(result["changed"], 2);
}

// Past a thousand changed bookmarks, or a mebibyte of their records, a bulk change and its
// undo tell the views to read the library again instead of listing every record.
TEST_F(BookmarkCommandsTest, LargeBulkChangesAndTheirUndoInvalidateTheLibrary) {
    // One statement makes 1001 rows in an empty table, so their ids run from 1 to 1001 as the loop
    // below expects. The padded number keeps each uid different.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
        "INSERT INTO bookmarks (uid, url, title, domain, source, created_at, updated_at) "
        "SELECT printf('00000000-0000-7000-8000-%012d', i), 'https://a.example/' || i, 'T' || i, "
        "'a.example', 'app', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z' FROM n");
    // all holds one id more than the limit of a thousand and first holds exactly the limit, so the
    // two cases lie on either side of it.
    std::string all = "[", first = "[";
    for (int id = 1; id <= 1001; ++id) {
        all += (id > 1 ? "," : "") + std::to_string(id);
        if (id <= 1000)
            first += (id > 1 ? "," : "") + std::to_string(id);
    }
    all += "]";
    first += "]";
    const auto bulk = [&](const std::string& ids, std::string_view change) {
        return run("bulk_update", R"({"ids":)" + ids + R"(,"change":)" + std::string(change) + "}");
    };
    // listed is the number of records in the event's payload. 0 stands for library-invalidated,
    // whose payload is null, and the checks in the loop choose their numbers by it.
    struct Case {
        const std::string* ids;
        std::string_view change;
        std::string event;
        std::size_t listed;
    };
    // Each case is undone before the next, so the second finds no favourites. It still changes
    // 1000 bookmarks because the action also triages them.
    const Case cases[] = {
        {&all, R"({"action":"favorite","favorite":true})", "library-invalidated", 0},
        {&first, R"({"action":"favorite","favorite":false})", "bookmarks-changed", 1000},
    };
    for (const Case& c : cases) {
        auto logged = bulk(*c.ids, c.change);
        ASSERT_EQ(event_names(logged), (std::vector<std::string>{c.event, "answer"})) << c.change;
        if (c.listed == 0)
            EXPECT_EQ(logged.front().payload, "null");
        else
            EXPECT_EQ(json::parse(logged.front().payload).size(), c.listed);
        const json result = json::parse(logged.back().answer.json);
        EXPECT_EQ(result["changed"], c.listed == 0 ? 1001 : 1000);
        const auto undone = run("undo", R"({"command":)" + result["command"].dump() + "}");
        EXPECT_EQ(event_names(undone), (std::vector<std::string>{c.event, "answer"}));
        // The limit holds for the event only: the answer to undo lists all its bookmarks, even the
        // 1001 that the event leaves out.
        EXPECT_EQ(json::parse(undone.back().answer.json)["bookmarks"].size(),
                  c.listed == 0 ? 1001u : 1000u);
    }
    // Three records of 400 KB notes each are past the mebibyte.
    sql("UPDATE bookmarks SET notes = printf('%.400000c', 'n') WHERE id <= 3");
    // The notes alone come to 3 × 400,000 = 1,200,000 bytes, over the 1,048,576 of a mebibyte.
    // With three records the number of bookmarks plays no part.
    auto logged = bulk("[1,2,3]", R"({"action":"favorite","favorite":true})");
    EXPECT_EQ(event_names(logged), (std::vector<std::string>{"library-invalidated", "answer"}));
    // Two records hold about 800,000 bytes and stay under the limit, so they are listed again.
    // They were made favourites just above, which gives this change something to do.
    logged = bulk("[1,2]", R"({"action":"favorite","favorite":false})");
    EXPECT_EQ(event_names(logged), (std::vector<std::string>{"bookmarks-changed", "answer"}));
}

TEST_F(BookmarkCommandsTest, BulkChangesAreRefusedBeforeAnyWorkWhenTheirNameIsEmptyOrTaken) {
    const auto a = add("https://a.example/1", "A");
    const std::string ids = "[" + std::to_string(a) + "]";
    // The name is trimmed before it is tested, so three spaces count as no name.
    EXPECT_EQ(
        failed("bulk_update", R"({"ids":)" + ids + R"(,"change":{"action":"tag","name":"   "}})"),
        error("invalid_request", "Enter a tag", "empty_tag"));
    EXPECT_EQ(failed("bulk_update",
                     R"({"ids":)" + ids + R"(,"change":{"action":"new_collection","name":""}})"),
              error("invalid_request", "Enter a collection name", "empty_collection_name"));
    sql("INSERT INTO collections (uid, name, created_at) VALUES "
        "('00000000-0000-7000-8000-000000000001', 'Work', '2024-01-01T00:00:00.000Z')");
    // Collection names are compared without regard to case: WORK is taken because Work exists.
    EXPECT_EQ(failed("bulk_update", R"({"ids":)" + ids +
                                        R"(,"change":{"action":"new_collection","name":"WORK"}})"),
              error("conflict", "Another collection has this name", "collection_name_taken"));
    EXPECT_EQ(failed("bulk_update",
                     R"({"ids":)" + ids + R"(,"change":{"action":"move","collection_id":404}})"),
              error("not_found", "FOREIGN KEY constraint failed"));
    // Nothing of the refused changes was recorded.
    EXPECT_EQ(ok("undo"), json({{"outcome", "nothing"}}));
}

TEST_F(BookmarkCommandsTest, UndoTakesBackTheNewestFirstAndEachEntryOnce) {
    const auto id = add("https://a.example/", "A");
    // Having nothing to undo is an ordinary answer, not an error.
    EXPECT_EQ(ok("undo"), json({{"outcome", "nothing"}}));
    ok("update_bookmark", id_args(id, R"(,"patch":{"title":"B"})"));
    ok("trash_bookmark", id_args(id));

    // Without a command id, undo takes the newest entry: the trashing first, then the change of
    // title.
    auto logged = run("undo");
    EXPECT_EQ(event_names(logged), (std::vector<std::string>{"bookmark-changed", "answer"}));
    json undone = json::parse(logged.back().answer.json);
    EXPECT_EQ(undone["outcome"], "undone");
    EXPECT_EQ(undone["action"], "trash");
    EXPECT_TRUE(undone["bookmarks"][0]["deleted_at"].is_null());

    undone = ok("undo");
    EXPECT_EQ(undone["action"], "edit");
    EXPECT_EQ(undone["bookmarks"][0]["title"], "A");
    // An undo makes no entry of its own. If it did, this third call would find one and bring the
    // title B back.
    EXPECT_EQ(ok("undo"), json({{"outcome", "nothing"}}));
    // An id that belongs to no entry gives the same answer as an empty history.
    EXPECT_EQ(ok("undo", R"({"command":-1})"), json({{"outcome", "nothing"}}));
}

TEST_F(BookmarkCommandsTest, UndoOfAnEditThatWasEditedAgainIsAConflict) {
    const auto id = add("https://a.example/", "A");
    const json first = ok("update_bookmark", id_args(id, R"(,"patch":{"title":"B"})"));
    ok("update_bookmark", id_args(id, R"(,"patch":{"title":"C"})"));
    // Naming the command reaches past the newer edit to the first one. That entry left the title
    // at B, but it is C now, so putting A back would lose the later edit. The bookmark stays as it
    // is, no event is sent, and the answer gives the current title.
    auto logged = run("undo", json{{"command", first["command"]}}.dump());
    EXPECT_EQ(event_names(logged), (std::vector<std::string>{"answer"}));
    EXPECT_EQ(json::parse(logged.back().answer.json),
              json({{"outcome", "conflict"}, {"action", "edit"}, {"title", "C"}}));
    // Tried once: the entry is gone.
    EXPECT_EQ(ok("undo", json{{"command", first["command"]}}.dump()),
              json({{"outcome", "nothing"}}));
}

}  // namespace
}  // namespace nt::commands
