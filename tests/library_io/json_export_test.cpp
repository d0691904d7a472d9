// The JSON export written as its rows are read gives the text of the document gathered
// whole, for the whole library and for chosen bookmarks; and a replace restore of that text
// brings the same bookmarks, tags and collections back.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/time.hpp"
#include "library_io/json_check.hpp"
#include "library_io/json_export.hpp"
#include "library_io/json_restore.hpp"
#include "library_io/library_io_test_support.hpp"

namespace nt::library_io {
namespace {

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

TEST_F(JsonExport, AReplaceRestoreOfTheExportBringsTheLibraryBack) {
    fill_fixture_the_check_keeps();
    exec("INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES ('b-2', 'bookmark', "
         "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')");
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
        if (want.uid == "b-2") {
            EXPECT_NE(got.uid, "b-2");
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

// Export, replace restore, export: the same text but for the export time, also where
// bookmarks were saved at the same moment (as an import saves many).
TEST_F(JsonExport, ExportRestoreExportGivesTheSameText) {
    fill_fixture_the_check_keeps();
    for (int i = 0; i < 7; ++i) {
        const std::string n = std::to_string(i);
        exec("INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES ('tie-" +
             n + "', 'https://tie.example/" + n + "', 'Tie " + n + "', 'tie.example', '" +
             (i < 4 ? "2024-05-05T05:05:05.000Z" : "2024-01-01T10:00:00.000Z") +
             "', '2024-05-05T05:05:05.000Z')");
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
    for (int round = 0; round < 2; ++round) {
        auto checked = check_library_json(first->text);
        ASSERT_TRUE(checked.has_value());
        auto restored = restore_library_from_json(c, *checked, records::RestoreMode::replace,
                                                  folder.backups);
        ASSERT_TRUE(restored.has_value()) << restored.error().message;
        ASSERT_NE(std::get_if<JsonRestored>(&*restored), nullptr);
        auto again = build_library_json_export(c, std::nullopt, now + std::chrono::hours(1));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(without_time(again->text), without_time(first->text));
    }
}

}  // namespace
}  // namespace nt::library_io
