// Collections and the starter library through the dispatcher, over a real library file.

#include <gtest/gtest.h>

#include <string>

#include "commands/commands_fixture.hpp"

namespace nt::commands {
namespace {

using nlohmann::json;
using testing::CommandsFixture;

// Starts from the fixture's library and adds two helpers that go through the dispatcher's own
// commands, so the tests set up and read back collections the way the page would.
class CollectionCommandsTest : public CommandsFixture {
  protected:
    // The argument is raw JSON text. The id in the answer is converted from json to an integer on
    // return, and nlohmann throws if it is not a number.
    std::int64_t create(std::string_view args) { return ok("create_collection", args)["id"]; }
    // Gives each collection as name@parent id, with "-" for one at the top level, such as "Top@-"
    // or "Child@1". The order of get_collections is kept, so comparing with a vector checks order
    // as well as nesting.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& c : ok("get_collections"))
            out.push_back(c["name"].get<std::string>() + "@" +
                          (c["parent_id"].is_null() ? std::string("-")
                                                    : std::to_string(c["parent_id"].get<int>())));
        return out;
    }
};

// Builds two trees, Work > Mid > Low, which fills the three levels allowed, and Other > Under. The
// refused edits then run one after another against this same library.
TEST_F(CollectionCommandsTest, EditErrorsAreTheirPayloads) {
    const auto top = create(R"({"name":"  Work  ","parent":null})");
    const auto mid = create(R"({"name":"Mid","parent":)" + std::to_string(top) + "}");
    const auto low = create(R"({"name":"Low","parent":)" + std::to_string(mid) + "}");
    const auto other = create(R"({"name":"Other"})");
    const auto under_other = create(R"({"name":"Under","parent":)" + std::to_string(other) + "}");
    // Ids as text, to be spliced into the raw JSON of the cases.
    const std::string t = std::to_string(top), m = std::to_string(mid), l = std::to_string(low);
    // Four of these refusals carry a third string for the exact reason. The style and gone
    // refusals have only a kind and a message.
    const auto inside = error("invalid_request", "A collection cannot go inside itself",
                              "collection_inside_itself");
    const auto deep =
        error("invalid_request", "Collections nest at most 3 levels deep", "collection_too_deep");
    const auto taken =
        error("conflict", "Another collection has this name", "collection_name_taken");
    const auto empty = error("invalid_request", "Enter a collection name", "empty_collection_name");
    const auto style = error("invalid_request", "Not a colour or icon of a collection");
    const auto gone = error("not_found", "The collection no longer exists");
    struct Case {
        const char* command;
        std::string args;
        json answer;
    };
    // Names clash without regard to case and across levels: "low" at the top is refused because of
    // Low at level three. Moving Other under Mid is too deep because its child comes along: Other
    // would be at level 3 and Under at level 4. Low cannot land before Under, which sits inside
    // Other.
    const Case cases[] = {
        {"create_collection", R"({"name":" \t "})", empty},
        {"create_collection", R"({"name":"WORK"})", taken},
        {"create_collection", R"({"name":"low"})", taken},
        {"create_collection", R"({"name":"New","parent":)" + l + "}", deep},
        {"create_collection", R"({"name":"New","parent":9999})", gone},
        {"create_collection", R"({"name":"New","color":"pink"})", style},
        {"create_collection", R"({"name":"New","color":"Blue"})", style},
        {"create_collection", R"({"name":"New","icon":"Folder"})", style},
        {"rename_collection", R"({"id":)" + m + R"(,"name":"other"})", taken},
        {"rename_collection", R"({"id":)" + m + R"(,"name":"  "})", empty},
        {"rename_collection", R"({"id":9999,"name":"Fine"})", gone},
        {"set_collection_style", R"({"id":)" + t + R"(,"color":"pink"})", style},
        {"set_collection_style", R"({"id":9999,"color":"blue"})", gone},
        {"move_collection", R"({"id":)" + t + R"(,"parent":)" + l + "}", inside},
        {"move_collection", R"({"id":)" + t + R"(,"parent":)" + t + "}", inside},
        {"move_collection", R"({"id":)" + std::to_string(other) + R"(,"parent":)" + m + "}", deep},
        {"move_collection", R"({"id":)" + l + R"(,"before":)" + std::to_string(under_other) + "}",
         error("invalid_request", "The collection to land before is elsewhere")},
        {"move_collection", R"({"id":9999})", gone},
    };
    // Taken after the setup and before the first case, so that any refused edit that still wrote
    // something shows up in the comparison after the loop.
    const auto before = ok("get_collections");
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.command) + " " + k.args);
        EXPECT_EQ(failed(k.command, k.args), k.answer);
    }
    EXPECT_EQ(ok("get_collections"), before);
    // Trimmed when stored; its own name in other letters is no clash.
    const auto of_top = [&](const json& list) {
        // Looks up by id, because the rename below changes the name.
        for (const auto& c : list)
            if (c["id"] == top)
                return c;
        // Indexing a null json by a key gives null, so a missing collection ends in a failed
        // comparison.
        return json();
    };
    EXPECT_EQ(of_top(before)["name"], "Work");
    // Creating "WORK" was refused above, yet renaming Work to it succeeds: the clash check leaves
    // out the collection being renamed.
    EXPECT_EQ(ok("rename_collection", R"({"id":)" + t + R"(,"name":"WORK"})"), nullptr);
    // This icon is one visible sign made of four code points, 15 bytes in UTF-8. It must come back
    // whole, so an icon cannot be limited to a single code point.
    EXPECT_EQ(ok("set_collection_style",
                 R"({"id":)" + t + R"(,"color":"lilac","icon":"🧑🏽‍💻"})"),
              nullptr);
    EXPECT_EQ(of_top(ok("get_collections"))["icon"], "🧑🏽‍💻");
}

// Deletes the middle of Top > Mid > Child while Mid also holds a bookmark, to see where the child
// and the bookmark end up.
TEST_F(CollectionCommandsTest, DeleteLiftsTheChildrenAndInvalidatesTheLibrary) {
    const auto top = create(R"({"name":"Top"})");
    const auto mid = create(R"({"name":"Mid","parent":)" + std::to_string(top) + "}");
    create(R"({"name":"Child","parent":)" + std::to_string(mid) + "}");
    const auto b = add("https://a.example/", "A", {}, mid);
    const auto logged = run("delete_collection", R"({"id":)" + std::to_string(mid) + "}");
    // The log holds the event first and the answer second, so the page hears of the change before
    // the command resolves.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].name, "library-invalidated");
    EXPECT_EQ(logged[0].payload, "null");
    EXPECT_EQ(logged[1].answer.json, "null");
    // Child now hangs from Top, the parent of the deleted collection, and not from the top level.
    EXPECT_EQ(names(), (std::vector<std::string>{"Top@-", "Child@" + std::to_string(top)}));
    {
        // The enclosing braces release the connection before delete_collection runs again below.
        auto connection = db->connection.lock();
        // The bookmark survives without a collection, and its revision must have moved on to 2.
        // Both conditions fold into one boolean, and a failed query counts as false through
        // value_or.
        auto row =
            (**connection)
                .query_row(
                    "SELECT collection_id IS NULL AND revision = 2 FROM bookmarks WHERE id = ?1",
                    [](const db::Row& r) { return r.get<bool>(0); }, b);
        EXPECT_TRUE(row.value_or(false));
    }
    // A collection that is not there: still a success, still announced.
    const auto again = run("delete_collection", R"({"id":9999})");
    EXPECT_EQ(again.front().name, "library-invalidated");
}

// Ids 1 and 2 are handed out and 2 is deleted. The next id is still 3, so it cannot be worked out
// from the highest row left.
TEST_F(CollectionCommandsTest, NextIdCountsDeletedOnes) {
    EXPECT_EQ(ok("next_collection_id"), 1);
    create(R"({"name":"A"})");
    const auto b = create(R"({"name":"B"})");
    ok("delete_collection", R"({"id":)" + std::to_string(b) + "}");
    EXPECT_EQ(ok("next_collection_id"), 3);
}

// Reading and saved.example exist beforehand, so that the starter library meets one taken name and
// one saved address.
TEST_F(CollectionCommandsTest, TheStarterLibraryIsMadeOnceAndAnswersItsRecords) {
    create(R"({"name":"Reading"})");
    add("https://saved.example/", "Saved");
    // Of these four links two are made: the saved address and the ftp address are left out. The
    // first has spaces to trim and the last a blank description.
    const std::string links =
        R"([{"url":" https://a.example/ ","title":" Alpha ","description":"First"},)"
        R"({"url":"https://saved.example/","title":"Dup","description":""},)"
        R"({"url":"ftp://files.example/","title":"Files","description":""},)"
        R"({"url":"https://b.example/","title":"Beta","description":"  "}])";
    const auto logged =
        run("create_starter_library",
            R"({"names":["Code"," Reading ","Books","More"],"links":)" + links + "}");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].name, "library-invalidated");
    const auto answer = json::parse(logged[1].answer.json);
    // Reading is trimmed and found taken, and the fourth name is not made either, which leaves
    // Code and Books.
    ASSERT_EQ(answer["collections"].size(), 2u);
    EXPECT_EQ(answer["collections"][0]["name"], "Code");
    EXPECT_EQ(answer["collections"][0]["color"], "blue");
    // The taken name keeps its place in the styles.
    EXPECT_EQ(answer["collections"][1]["name"], "Books");
    // Books stands third in the request and gets the third style, although it is the second
    // collection made.
    EXPECT_EQ(answer["collections"][1]["icon"], "book-open");
    ASSERT_EQ(answer["links"].size(), 2u);
    EXPECT_EQ(answer["links"][0]["url"], "https://a.example/");
    EXPECT_EQ(answer["links"][0]["title"], "Alpha");
    EXPECT_EQ(answer["links"][0]["description"], "First");
    EXPECT_EQ(answer["links"][0]["source"], "app");
    EXPECT_EQ(answer["links"][1]["url"], "https://b.example/");
    // A description of spaces only is answered as null, not as an empty string.
    EXPECT_EQ(answer["links"][1]["description"], nullptr);
    // The first link is the newest.
    EXPECT_GT(answer["links"][0]["id"].get<int>(), answer["links"][1]["id"].get<int>());
    // The ids come in ascending order, the reverse of the answer above: Beta has the lower id,
    // Alpha the higher.
    EXPECT_EQ(ok("get_starter_links"),
              json::array({answer["links"][1]["id"], answer["links"][0]["id"]}));

    // X is a free name, and still nothing is made: having run once is what counts. The log has one
    // entry, so a call that changes nothing announces nothing.
    const auto second = run("create_starter_library", R"({"names":["X"],"links":)" + links + "}");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].answer.json, R"({"collections":[],"links":[]})");
    // The command for collections alone respects the same once-only rule, even when the other
    // command did the first run.
    EXPECT_EQ(ok("create_starter_collections", R"({"names":["Y"]})"), json::array());
}

// Here collections are really made, and still the answer is the only log entry.
TEST_F(CollectionCommandsTest, StarterCollectionsAloneAnnounceNothing) {
    const auto logged = run("create_starter_collections", R"({"names":["A","","C"]})");
    ASSERT_EQ(logged.size(), 1u);
    const auto made = json::parse(logged[0].answer.json);
    // The empty name is skipped but uses up its place: C is the second one made and has the third
    // style, green.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1]["color"], "green");
    EXPECT_EQ(ok("get_starter_links"), json::array());
}

}  // namespace
}  // namespace nt::commands
