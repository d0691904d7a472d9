// The bulk writes that only add records (a bookmark file import, a merge restore) keep capture
// quiet in a library that syncs and stamp what they added afterwards: every new collection,
// tag, bookmark and link gets one clock, as capture would have given it, with counters above
// every earlier one and a record's after those of what it refers to; what the library had
// keeps its clocks, and capture goes on afterwards.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "library_io/bookmark_import.hpp"
#include "library_io/json_restore.hpp"
#include "library_io/library_io_test_support.hpp"
#include "sync/baseline.hpp"

namespace nt::library_io {
namespace {

using testing::LibraryFolder;
using testing::scalar_int;

// Writes the whole clock table as one string of entity:row:field=counter entries, so that two
// states of it compare as text. The inner ORDER BY sets the order of the entries, since
// group_concat has none of its own. The test builds the same format again with a filter on the
// counter, so a change to this format has to be made in both places.
constexpr const char* k_clocks =
    "SELECT group_concat(entity || ':' || row || ':' || field || '=' || counter, ' ') FROM "
    "(SELECT * FROM sync_clock ORDER BY entity, row, field)";

// A collection, a tag and a linked bookmark, then sync turned on with its baseline.
void fill_synced_library(db::Connection& c) {
    // The rows go in before sync is turned on, so their clocks come from the baseline alone and
    // not from capture. The bookmark names no collection, which leaves the references to
    // collections to the records that the writes add.
    store::testing::exec_or_fail(
        c,
        "INSERT INTO collections (id, uid, name, created_at) VALUES (1, "
        "'5e1ec7ed-0000-4000-8000-000000000001', 'Existing', '2024-01-01T00:00:00.000Z');"
        "INSERT INTO tags (id, uid, name, created_at) VALUES (1, "
        "'5e1ec7ed-0000-4000-8000-000000000002', 'old', '2024-01-01T00:00:00.000Z');"
        "INSERT INTO bookmarks (id, uid, url, title, domain, source, created_at, updated_at) "
        "VALUES (1, '5e1ec7ed-0000-4000-8000-000000000003', 'https://saved.example/', "
        "'Saved', 'saved.example', 'app', '2024-01-01T00:00:00.000Z', "
        "'2024-01-01T00:00:00.000Z');"
        "INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (1, 1);");
    // The replica has to exist before the baseline runs. ASSERT_TRUE needs a function that returns
    // void, and on failure it leaves this helper, not the test that called it.
    ASSERT_TRUE(sync::install_sync_replica(c, sync::new_random_replica_id()));
    ASSERT_TRUE(sync::run_sync_baseline(c));
}

// Both writes bring the saved bookmark again, "Inner" under "Existing" and "Other", the tags
// "old", "new" and "third", and three new bookmarks with three links.
ParsedBookmarkFile bookmark_file() {
    // An empty path stands for a link outside any collection, and a path of two names for a nested
    // one: {"Existing", "Inner"} asks for Inner below Existing.
    const auto link = [](std::string url, std::vector<std::string> path,
                         std::vector<std::string> tags) {
        ImportLink l;
        l.url = std::move(url);
        l.title = "title";
        l.collection_path = std::move(path);
        l.tags = std::move(tags);
        return l;
    };
    ParsedBookmarkFile file;
    // Against the filled library this leaves two new collections (Inner, Other), two new tags
    // (new, third) and three new bookmarks. The new links are two for a.example and one for
    // b.example. The saved bookmark comes with the tag "new" as well, but the total of three links
    // in the test holds only if it does not gain it.
    file.links = {link("https://saved.example/", {"Existing"}, {"old", "new"}),
                  link("https://a.example/", {"Existing", "Inner"}, {"old", "new"}),
                  link("https://b.example/", {"Other"}, {"third"}),
                  link("https://c.example/", {}, {})};
    return file;
}

// Describes the same content as bookmark_file(), so that one set of expected numbers serves both
// writes. A change to one of the two has to be made in the other.
records::JsonLibrary library_copy() {
    // Gives a well-formed uid for n from 1 to 10, because 10 + n then has two digits: uid(1) ends
    // in 111 and uid(10) in 120. None of them equals a uid in the library, so "Existing", "old"
    // and the saved bookmark can only be matched by name or address.
    const auto uid = [](int n) {
        return "5e1ec7ed-0000-4000-8000-0000000001" + std::to_string(10 + n);
    };
    const std::string at = "2024-02-01T00:00:00.000Z";
    records::JsonLibrary copy;
    copy.format = "noral-tac";
    copy.version = 1;
    // The last value of a row is the uid of the parent, so uid(1) in the second row puts Inner
    // below Existing.
    copy.collections = {{uid(1), "Existing", {}, {}, at, {}, {}},
                        {uid(2), "Inner", {}, {}, at, {}, uid(1)},
                        {uid(3), "Other", {}, {}, at, {}, {}}};
    copy.tags = {{uid(4), "old", at}, {uid(5), "new", at}, {uid(6), "third", at}};
    // Tags are given by name while the collection is given by uid, so the uid passed here must be
    // one of those listed in the collections above.
    const auto bookmark = [&](int n, std::string url, std::optional<std::string> collection,
                              std::vector<std::string> tags) {
        records::JsonBookmark b;
        b.uid = uid(n);
        b.url = std::move(url);
        b.title = "title";
        b.domain = "example";
        b.collection = std::move(collection);
        b.tags = std::move(tags);
        b.source = "app";
        b.created_at = at;
        b.updated_at = at;
        return b;
    };
    copy.bookmarks = {bookmark(7, "https://saved.example/", uid(1), {"old", "new"}),
                      bookmark(8, "https://a.example/", uid(2), {"old", "new"}),
                      bookmark(9, "https://b.example/", uid(3), {"third"}),
                      bookmark(10, "https://c.example/", {}, {})};
    return copy;
}

TEST(QuietCapture, EveryRecordAWriteAddsGetsOneClock) {
    // Each entry checks its own result inside the lambda. An ASSERT there ends only the lambda, so
    // the loop body goes on to its own checks after a failed write.
    const std::vector<std::pair<const char*, std::function<void(db::Connection&)>>> writes = {
        {"import",
         [](db::Connection& c) {
             auto out = import_html_bookmarks_into_library(c, bookmark_file(), false, {});
             ASSERT_TRUE(out.has_value()) << out.error().message;
             EXPECT_EQ(out->added_ids.size(), 3u);
         }},
        {"merge restore",
         [](db::Connection& c) {
             auto out = restore_library_from_json(c, library_copy(), records::RestoreMode::merge,
                                                  std::filesystem::path());
             ASSERT_TRUE(out.has_value()) << out.error().message;
             ASSERT_TRUE(std::holds_alternative<JsonRestored>(*out));
             EXPECT_EQ(std::get<JsonRestored>(*out).summary.added, 3u);
         }},
    };
    // Each write gets a new folder and library, so the row ids and counters of one cannot affect
    // the other. The trace puts the name of the write into each failure message.
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        LibraryFolder folder;
        auto opened = folder.open();
        ASSERT_TRUE(opened.has_value());
        db::Connection& c = opened->connection;
        const auto text = [&](const std::string& sql) { return store::testing::text_of(c, sql); };
        fill_synced_library(c);
        // Both values are read after the baseline and before the write. The counter in "last" is
        // the border that later splits the clocks into earlier and new ones.
        const std::string before = text(k_clocks);
        const std::int64_t last = scalar_int(c, "SELECT max(counter) FROM sync_clock");
        write(c);
        // One bookmark was there and three are added. It is an ASSERT because the counts below
        // mean nothing if the write did not happen.
        ASSERT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks"), 4);
        // One clock for every record and link, and no other (what a baseline would stamp).
        EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM sync_clock"),
                  scalar_int(c, "SELECT (SELECT count(*) FROM collections) + (SELECT count(*) "
                                "FROM tags) + (SELECT count(*) FROM bookmarks) + (SELECT "
                                "count(*) FROM bookmark_tags)"));
        // A record's own clock has the field -1. The totals above are equal, so once no record
        // lacks its clock, none can have two and no stray clock can exist.
        for (const auto& [table, entity] : std::vector<std::pair<std::string, int>>{
                 {"collections", 0}, {"tags", 1}, {"bookmarks", 2}})
            EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM " + table + " t WHERE NOT EXISTS "
                                    "(SELECT 1 FROM sync_clock k WHERE k.entity = " +
                                    std::to_string(entity) + " AND k.row = t.id AND k.field = -1)"),
                      0)
                << table;
        // A link has no id of its own: its clock has entity 3, with the bookmark as row and the
        // tag as field.
        EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmark_tags l WHERE NOT EXISTS (SELECT 1 "
                                "FROM sync_clock k WHERE k.entity = 3 AND k.row = l.bookmark_id "
                                "AND k.field = l.tag_id)"),
                  0);
        // The earlier clocks stand; the new ones (2 collections, 2 tags, 3 bookmarks, 3 links)
        // are each their own, above them, and stored.
        EXPECT_EQ(text("SELECT group_concat(entity || ':' || row || ':' || field || '=' || "
                       "counter, ' ') FROM (SELECT * FROM sync_clock WHERE counter <= " +
                       std::to_string(last) + " ORDER BY entity, row, field)"),
                  before);
        // Counting distinct counters also catches two new records that share one, which a plain
        // count would miss.
        EXPECT_EQ(scalar_int(c, "SELECT count(DISTINCT counter) FROM sync_clock WHERE counter > " +
                                    std::to_string(last)),
                  2 + 2 + 3 + 3);
        // The stored vector has to reach the highest counter handed out, since the bulk write
        // stamps its clocks outside the usual capture.
        EXPECT_EQ(scalar_int(c, "SELECT counter FROM sync_vector"),
                  scalar_int(c, "SELECT max(counter) FROM sync_clock"));
        // The cast makes this a comparison of numbers whatever type the value is stored as.
        EXPECT_EQ(scalar_int(c, "SELECT CAST(value AS INTEGER) FROM sync_meta WHERE key = 'hlc'"),
                  scalar_int(c, "SELECT max(hlc) FROM sync_clock"));
        // What a record refers to comes first.
        EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks b JOIN sync_clock kb ON "
                                "kb.entity = 2 AND kb.row = b.id AND kb.field = -1 JOIN "
                                "sync_clock kc ON kc.entity = 0 AND kc.row = b.collection_id AND "
                                "kc.field = -1 WHERE kb.counter < kc.counter"),
                  0);
        // Inner must not come before Existing. A collection without a parent drops out of the join
        // and is not tested.
        EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM collections c JOIN sync_clock kc ON "
                                "kc.entity = 0 AND kc.row = c.id AND kc.field = -1 JOIN "
                                "sync_clock kp ON kp.entity = 0 AND kp.row = c.parent_id AND "
                                "kp.field = -1 WHERE kc.counter < kp.counter"),
                  0);
        // A link's clock is held against two others, that of its bookmark (row) and that of its
        // tag (field), and must not be lower than either.
        EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM sync_clock l JOIN sync_clock k ON k.field "
                                "= -1 AND ((k.entity = 2 AND k.row = l.row) OR (k.entity = 1 AND "
                                "k.row = l.field)) WHERE l.entity = 3 AND l.counter < k.counter"),
                  0);
        // Capture is on again.
        EXPECT_EQ(scalar_int(c, "SELECT nt_sync_capture()"), 1);
        // A real edit shows that capture works and is not merely reported as on. The result of
        // exactly one also shows that the bulk write left no field clocks on the saved bookmark.
        store::testing::exec_or_fail(c, "UPDATE bookmarks SET title = 'Edited' WHERE id = 1");
        EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM sync_clock WHERE entity = 2 AND row = 1 "
                                "AND field >= 0"),
                  1);
    }
}

}  // namespace
}  // namespace nt::library_io
