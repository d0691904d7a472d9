// The JSON export written as its rows are read gives the text of the document gathered
// whole, for the whole library and for chosen bookmarks; and a replace restore of that text
// brings the same bookmarks, tags and collections back.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "library_io/json_check.hpp"
#include "library_io/json_export.hpp"
#include "library_io/json_restore.hpp"
#include "library_io/library_io_test_support.hpp"
#include "store/bookmark_query.hpp"

namespace nt::library_io {
namespace {

using testing::LibraryFolder;
using testing::LibraryTest;

// The document as the export gathered it before it wrote rows as they came.
std::string gathered(db::Connection& c, const std::optional<std::vector<std::int64_t>>& ids,
                     std::chrono::system_clock::time_point now) {
    records::JsonLibrary library;
    auto st = c.prepare("SELECT uid, name, created_at FROM tags ORDER BY name");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        library.tags.push_back({*row.get<std::string>(0), *row.get<std::string>(1),
                                *row.get<std::string>(2)});
        return {};
    }));
    library.bookmarks = *load_export_bookmarks(c, ids, true);
    library.collections = *query_export_collections(c);
    if (ids) {
        keep_collections_of_bookmarks(library.collections, library.bookmarks);
        std::unordered_set<std::string> used;
        for (const auto& b : library.bookmarks)
            used.insert(b.tags.begin(), b.tags.end());
        std::erase_if(library.tags, [&](const records::JsonTag& t) { return !used.contains(t.name); });
    }
    library.format = "noral-tac";
    library.version = 1;
    library.exported_at = format_timestamp_text(now);
    library.app_version = std::string(exporting_app_version());
    std::string text = records::write_library_json(library);
    records::finish_json_text_with_newline(text);
    return text;
}

class JsonExport : public LibraryTest {
  protected:
    // The fixture without what the check would refuse or tidy: a loop of collections and
    // times that do not read.
    void fill_fixture_the_check_keeps() {
        fill_fixture();
        exec("UPDATE collections SET parent_id = NULL WHERE id = 5;"
             "UPDATE collections SET created_at = '2023-05-06T08:00:00.000Z';"
             "UPDATE tags SET created_at = '2023-05-06T08:00:00.000Z';"
             "UPDATE bookmarks SET created_at = '2024-01-01T10:00:00.000Z', "
             "updated_at = '2024-01-01T10:00:00.000Z', triaged_at = NULL, reading_at = NULL, "
             "read_at = NULL WHERE created_at < '1970' OR created_at NOT LIKE "
             "'____-__-__T__:__:__%' OR updated_at NOT LIKE '____-__-__T__:__:__%';");
    }

    // The fixture's short names turned into UUIDs, as this program names its records; a
    // restore keeps only those. Tombstones follow their records.
    void give_plain_uids() {
        int kind = 0;
        for (const char* table : {"bookmarks", "collections", "tags"}) {
            const std::string uid = "printf('5e1ec7ed-0000-4000-8%03x-%012x', " + std::to_string(++kind) + ", id)";
            exec(std::string("UPDATE tombstones SET uid = (SELECT ") + uid + " FROM " + table + " WHERE " + table +
                 ".uid = tombstones.uid) WHERE uid IN (SELECT uid FROM " + table + ");"
                 "UPDATE " + table + " SET uid = " + uid + ";");
        }
    }
};

TEST_F(JsonExport, WritesRowsAsTheyComeToTheTextOfTheGatheredDocument) {
    fill_fixture();
    exec("INSERT INTO tags (uid, name, created_at) VALUES ('t-spare', 'spare tag', "
         "'2024-01-01T00:00:00.000Z')");
    const auto now = std::chrono::system_clock::now();
    const std::vector<std::optional<std::vector<std::int64_t>>> selections = {
        std::nullopt, std::vector<std::int64_t>{}, std::vector<std::int64_t>{1, 4, 5, 999},
        std::vector<std::int64_t>{3, 3}, std::vector<std::int64_t>{2}};
    for (const auto& ids : selections) {
        auto built = build_library_json_export(c, ids, now);
        ASSERT_TRUE(built.has_value()) << built.error().message;
        EXPECT_EQ(built->text, gathered(c, ids, now));
        EXPECT_EQ(built->count, load_export_bookmarks(c, ids, true)->size());
    }
}

// Each bookmark's tags come in name order (byte order), whatever the order their tags were
// made or linked in, for the whole library and for chosen bookmarks.
TEST_F(JsonExport, GivesEachBookmarksTagsInNameOrder) {
    fill_fixture();
    exec("INSERT INTO tags (id, uid, name, created_at) VALUES "
         "(10, 't-zeta', 'zeta', '2023-01-01T00:00:00.000Z'), "
         "(11, 't-upper', 'Zed', '2023-01-01T00:00:00.000Z'), "
         "(12, 't-alpha', 'alpha', '2023-01-01T00:00:00.000Z'), "
         "(13, 't-accent', 'ångström', '2023-01-01T00:00:00.000Z');"
         "INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES "
         "(3, 13), (3, 10), (3, 12), (3, 11), (4, 10), (4, 1), (6, 12), (6, 2);");
    const auto names_of = [&](std::int64_t id) {
        std::vector<std::string> names;
        auto st = c.prepare("SELECT t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
                            "WHERE bt.bookmark_id = ?1 ORDER BY t.name");
        EXPECT_TRUE(st.has_value());
        EXPECT_TRUE(st->bind_all(id));
        EXPECT_TRUE(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            names.push_back(*row.get<std::string>(0));
            return {};
        }));
        return names;
    };
    const auto uid_to_id = [&](const std::string& uid) {
        return *c.query_row("SELECT id FROM bookmarks WHERE uid = ?1",
                            [](const db::Row& row) { return row.get<std::int64_t>(0); }, uid);
    };
    const std::vector<std::string> third = {"Zed", "alpha", "zeta", "ångström"};
    for (const auto& ids : std::vector<std::optional<std::vector<std::int64_t>>>{
             std::nullopt, std::vector<std::int64_t>{6, 3, 1}}) {
        auto bookmarks = load_export_bookmarks(c, ids, true);
        ASSERT_TRUE(bookmarks.has_value()) << bookmarks.error().message;
        bool saw_third = false;
        for (const auto& b : *bookmarks) {
            const std::int64_t id = uid_to_id(b.uid);
            EXPECT_EQ(b.tags, names_of(id)) << b.uid;
            if (id == 3) {
                EXPECT_EQ(b.tags, third);
                saw_third = true;
            }
        }
        EXPECT_TRUE(saw_third);
    }
}

// The bookmarks come newest first, equal times by the higher id first, however the creation
// times lie along the table: rising or falling with the ids, in stretches of both, in runs of
// equal times, or scattered; with and without the trash, which lies among them.
TEST_F(JsonExport, ListsTheBookmarksNewestFirstHoweverTheTableHoldsThem) {
    fill_fixture();
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
         "INSERT INTO bookmarks (uid, url, title, domain, source, created_at, updated_at, "
         "deleted_at) SELECT printf('order-%d', i), printf('https://order.example/%d', i), "
         "'Order', 'order.example', 'app', '2024-01-01T00:00:00.000Z', "
         "'2024-01-01T00:00:00.000Z', CASE WHEN i % 5 = 0 THEN '2024-02-01T00:00:00.000Z' END "
         "FROM n");
    // Each case's creation time of a row from its id.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"rising", "id"},
        {"falling", "1000 - id"},
        {"stretches", "CASE WHEN id < 20 THEN 1000 - id WHEN id < 45 THEN id ELSE 2000 - id END"},
        {"equal times", "id / 7"},
        {"equal times falling", "1000 - id / 7"},
        {"scattered", "(id * 37) % 61"},
        {"one out of place", "CASE WHEN id = 30 THEN 5000 ELSE id END"},
    };
    for (const auto& [name, time] : cases) {
        exec(std::string("UPDATE bookmarks SET created_at = printf('2024-01-01T%06d.000Z', ") +
             time + ")");
        for (const bool trashed : {true, false}) {
            std::vector<std::string> want;
            auto st = c.prepare(std::string("SELECT uid FROM bookmarks") +
                                (trashed ? "" : " WHERE deleted_at IS NULL") +
                                " ORDER BY created_at DESC, id DESC");
            ASSERT_TRUE(st.has_value());
            ASSERT_TRUE(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
                want.push_back(*row.get<std::string>(0));
                return {};
            }));
            auto bookmarks = load_export_bookmarks(c, std::nullopt, trashed);
            ASSERT_TRUE(bookmarks.has_value()) << bookmarks.error().message;
            std::vector<std::string> got;
            for (const auto& b : *bookmarks)
                got.push_back(b.uid);
            EXPECT_EQ(got, want) << name << (trashed ? "" : ", without the trash");
        }
    }
}

// A library of a few mebibytes comes out in pieces of about half a mebibyte that make up the
// built text, and a writer that refuses a piece hears of no later one.
TEST_F(JsonExport, StreamsALargeLibraryInPiecesAndStopsWhenTheWriterRefuses) {
    fill_fixture();
    exec(
        // Long picture addresses, which the search index leaves alone, make it big quickly.
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
        "INSERT INTO bookmarks (uid, url, title, image_url, domain, source, created_at, "
        "updated_at) SELECT printf('big-%d', i), printf('https://big.example/%d', i), "
        "printf('Big \"%d\"', i), printf('https://img.example/%.3000c', 'p'), 'big.example', "
        "'app', printf('2023-01-01T00:00:%02d.000Z', i % 60), '2023-01-01T00:00:00.000Z' "
        "FROM n");
    const auto now = std::chrono::system_clock::now();
    auto built = build_library_json_export(c, std::nullopt, now);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    ASSERT_GT(built->text.size(), 3u << 20);

    std::vector<std::string> pieces;
    auto streamed = stream_library_json_export(c, std::nullopt, now, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
    });
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
    EXPECT_EQ(*streamed, std::optional<std::uint32_t>(built->count));
    ASSERT_GE(pieces.size(), 3u);
    std::string joined;
    for (const auto& piece : pieces) {
        EXPECT_LE(piece.size(), (512u << 10) + 4096);
        joined += piece;
    }
    EXPECT_EQ(joined, built->text);

    int calls = 0;
    auto refused = stream_library_json_export(c, std::nullopt, now,
                                              [&](std::string_view) { return ++calls < 2; });
    ASSERT_TRUE(refused.has_value()) << refused.error().message;
    EXPECT_EQ(*refused, std::nullopt);
    EXPECT_EQ(calls, 2);
}

TEST_F(JsonExport, AReplaceRestoreOfTheExportBringsTheLibraryBack) {
    fill_fixture_the_check_keeps();
    exec("INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES ('b-2', 'bookmark', "
         "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')");
    give_plain_uids();
    const std::string purged = store::testing::text_of(c, "SELECT uid FROM bookmarks WHERE id = 2");
    const auto now = std::chrono::system_clock::now();
    auto built = build_library_json_export(c, std::nullopt, now);
    ASSERT_TRUE(built.has_value());
    auto checked = check_library_json(built->text);
    ASSERT_TRUE(checked.has_value());
    auto restored = restore_library_from_json(c, *checked, records::RestoreMode::replace,
                                              folder.backups);
    ASSERT_TRUE(restored.has_value()) << restored.error().message;
    const auto* done = std::get_if<JsonRestored>(&*restored);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->summary.added, checked->bookmarks.size());
    EXPECT_EQ(done->summary.existing, 0u);
    auto again = build_library_json_export(c, std::nullopt, now);
    ASSERT_TRUE(again.has_value());
    auto rechecked = check_library_json(again->text);
    ASSERT_TRUE(rechecked.has_value());
    ASSERT_EQ(rechecked->bookmarks.size(), checked->bookmarks.size());
    // Each bookmark by its address.
    std::map<std::string, records::JsonBookmark> by_url;
    for (const auto& b : rechecked->bookmarks)
        by_url.emplace(b.url, b);
    for (const auto& want : checked->bookmarks) {
        ASSERT_TRUE(by_url.contains(want.url)) << want.url;
        const auto& got = by_url.at(want.url);
        // A uid deleted for good comes back as a new one.
        if (want.uid == purged) {
            EXPECT_NE(got.uid, purged);
        } else {
            EXPECT_EQ(got.uid, want.uid);
        }
        EXPECT_EQ(got.tags, want.tags) << want.url;
        EXPECT_EQ(got.collection.has_value(), want.collection.has_value()) << want.url;
        EXPECT_EQ(got.title, want.title);
    }
    EXPECT_EQ(rechecked->tags.size(), checked->tags.size());
    EXPECT_EQ(rechecked->collections.size(), checked->collections.size());
}

// The uids of a view of the library, in the order the view lists them.
std::vector<std::string> view_uids(db::Connection& c, const store::BookmarkQuery& query) {
    auto ids = store::query_bookmark_ids(c, query);
    EXPECT_TRUE(ids.has_value());
    std::vector<std::string> uids;
    for (const std::int64_t id : ids.value_or(std::vector<std::int64_t>{}))
        uids.push_back(store::testing::text_of(c, "SELECT uid FROM bookmarks WHERE id = " +
                                                      std::to_string(id)));
    return uids;
}

// Export, restore, export: the same text but for the export time, and every view lists
// the bookmarks as before, also where many bookmarks were saved at the same moment (as an
// import saves them) and many were put in the trash or the reading list at once, in runs
// longer than the restore writes in one statement.
TEST_F(JsonExport, ARestoreOfTheExportKeepsTheOrderOfEveryView) {
    fill_fixture_the_check_keeps();
    // Saved over time in three moments of 100, 70 and 30 bookmarks: the ids follow the
    // save times, as in a library that saved them itself.
    std::string sql;
    for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i);
        const char* saved = i < 100 ? "2025-01-01T10:00:00.000Z"
                            : i < 170 ? "2025-02-02T10:00:00.000Z"
                                      : "2025-03-03T10:00:00.000Z";
        sql += "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, "
               "is_favorite, collection_id, deleted_at, reading_at, read_at) VALUES ('tie-" +
               n + "', 'https://tie.example/" + n + "', 'Tie " + std::to_string(i % 3) +
               "', 'tie.example', '" + saved + "', '" + saved + "', " +
               (i % 4 == 0 ? "1" : "0") + ", " + (i % 2 ? "1" : "NULL") + ", " +
               (i % 7 == 0 ? "'2025-06-01T00:00:00.000Z'" : "NULL") + ", " +
               (i % 5 == 1 ? "'2025-06-02T00:00:00.000Z'" : "NULL") + ", " +
               (i % 15 == 1 ? "'2025-06-03T00:00:00.000Z'" : "NULL") + ");";
    }
    exec(sql);
    exec("INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT id, 1 FROM bookmarks WHERE uid "
         "LIKE 'tie-%' AND id % 3 = 0");
    give_plain_uids();

    const auto views = [] {
        std::vector<std::pair<std::string, store::BookmarkQuery>> v(7);
        v[0].first = "newest";
        v[1].first = "oldest";
        v[1].second.sort = store::BookmarkSort::oldest;
        v[2].first = "title";
        v[2].second.sort = store::BookmarkSort::title;
        v[3].first = "trash";
        v[3].second.only_trash = true;
        v[4].first = "reading";
        v[4].second.only_reading = true;
        v[5].first = "favourites";
        v[5].second.only_favorites = true;
        v[6].first = "tag";
        v[6].second.tag = "news";
        return v;
    }();
    std::map<std::string, std::vector<std::string>> before;
    for (const auto& [name, query] : views) {
        before[name] = view_uids(c, query);
        EXPECT_GE(before[name].size(), 13u) << name;
    }
    const auto without_time = [](std::string text) {
        const auto at = text.find("\"exported_at\"");
        const auto end = text.find(',', at);
        EXPECT_NE(at, std::string::npos);
        return text.erase(at, end - at);
    };
    const auto now = std::chrono::system_clock::now();
    auto first = build_library_json_export(c, std::nullopt, now);
    ASSERT_TRUE(first.has_value());

    // Replace twice over the same library; merge into an empty one (which writes no
    // ordering keys, so only the bookmarks' orders are compared there).
    LibraryFolder other;
    auto empty = other.open();
    ASSERT_TRUE(empty.has_value());
    struct Case {
        const char* name;
        db::Connection* library;
        records::RestoreMode mode;
    };
    for (const Case& run : {Case{"replace", &c, records::RestoreMode::replace},
                            Case{"replace again", &c, records::RestoreMode::replace},
                            Case{"merge", &empty->connection, records::RestoreMode::merge}}) {
        SCOPED_TRACE(run.name);
        auto checked = check_library_json(first->text);
        ASSERT_TRUE(checked.has_value());
        auto restored = restore_library_from_json(*run.library, *checked, run.mode,
                                                  run.library == &c ? folder.backups
                                                                    : other.backups);
        ASSERT_TRUE(restored.has_value()) << restored.error().message;
        const auto* done = std::get_if<JsonRestored>(&*restored);
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->summary.added, checked->bookmarks.size());
        for (const auto& [name, query] : views)
            EXPECT_EQ(view_uids(*run.library, query), before[name]) << name;
        if (run.mode == records::RestoreMode::replace) {
            auto again = build_library_json_export(c, std::nullopt, now + std::chrono::hours(1));
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(without_time(again->text), without_time(first->text));
        }
    }
}

}  // namespace
}  // namespace nt::library_io
