// The restore of a library JSON copy, table by table: a generated copy with every kind of
// row (nested collections with equal and missing positions, tags that normalise alike,
// bookmarks with every field, ties of saving times, tombstoned uids, names that only the
// bookmarks use) restored by replace and by merge into a library that already has rows, and
// by replace into a library that takes part in sync. Every table must hold exactly the rows
// of the recorded dump in tests/fixtures/library_io/restore_tables (fresh uids and the
// restore's own times masked), and the search index must be what a full rebuild makes.
// NT_WRITE_RESTORE_TABLES=1 writes the dumps instead of comparing them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "library_io/json_check.hpp"
#include "library_io/json_restore.hpp"
#include "library_io/library_io_test_support.hpp"
#include "records/export_records.hpp"
#include "store/search_index.hpp"

namespace nt::library_io {
namespace {

using testing::LibraryTest;
namespace fs = std::filesystem;

std::string stamp(int day, int second) {
    char text[40];
    std::snprintf(text, sizeof text, "2023-%02d-%02dT10:%02d:%02d.%03dZ", 1 + day / 28 % 12,
                  1 + day % 28, second / 60 % 60, second % 60, (day * 37 + second) % 1000);
    return text;
}

// The copy names its records by UUIDs that stand for short names: the dumps show the names,
// so any UUID left in a dump is one the restore made.
std::map<std::string, std::string>& named_uids() {
    static std::map<std::string, std::string> by_uid;
    return by_uid;
}

std::string uid_named(const std::string& name) {
    auto& by_uid = named_uids();
    for (const auto& [uid, known] : by_uid)
        if (known == name)
            return uid;
    char uid[40];
    std::snprintf(uid, sizeof uid, "5e1ec7ed-0000-4000-8000-%012zx", by_uid.size() + 1);
    by_uid.emplace(uid, name);
    return uid;
}

// The uids of the library's own fixture rows ("b-1", "c-projects", "t-news") stay as they
// are, so the merge meets them.
std::string copy_uid(const std::string& name) {
    const bool library_own = name.starts_with("b-") || name.starts_with("c-") || name.starts_with("t-");
    return library_own ? name : uid_named(name);
}

records::JsonLibrary generated_copy() {
    records::JsonLibrary copy;
    copy.format = "noral-tac";
    copy.version = 1;
    copy.exported_at = "2024-06-01T00:00:00.000Z";
    copy.app_version = "1.0.0";
    const auto collection = [&](std::string uid, std::string name, std::optional<std::int64_t> position,
                                std::optional<std::string> parent,
                                std::optional<std::string> color = std::nullopt,
                                std::optional<std::string> icon = std::nullopt) {
        copy.collections.push_back({copy_uid(uid), std::move(name), std::move(color),
                                    std::move(icon), stamp(static_cast<int>(copy.collections.size()), 1),
                                    position, parent ? std::optional(copy_uid(*parent)) : std::nullopt});
    };
    collection("k-child-first", "Listed before its parent", 0, "k-late");
    collection("k-a", "Alpha", 2, std::nullopt, "blue", "star");
    collection("k-b", "Beta", 0, std::nullopt, "no such colour", "no such icon");
    collection("k-c", "Gamma", 1, std::nullopt);
    collection("k-d", "Delta", 1, std::nullopt);
    collection("k-e", "Alpha child", 0, "k-a");
    collection("k-f", "Alpha grandchild", std::nullopt, "k-e");
    collection("k-late", "Late parent", std::nullopt, std::nullopt);
    collection("k-work", "work", 5, std::nullopt);
    collection("c-projects", "Projects renamed", 3, "k-a");
    collection("k-gone", "Deleted for good", 4, std::nullopt);
    collection("k-unpositioned", "  Spaced   name ", std::nullopt, "k-f");
    const auto tag = [&](std::string uid, std::string name) {
        copy.tags.push_back({copy_uid(uid), std::move(name), stamp(3, static_cast<int>(copy.tags.size()))});
    };
    tag("g-alpha", "alpha");
    tag("g-spaced", "Two  Words");
    tag("g-spaced-again", "two words");
    tag("t-news", "fresh");
    tag("g-news", "News");
    tag("g-gone", "purged tag");
    tag("g-unused", "unused in the copy");
    const std::vector<std::string> collections = {"k-a", "k-b",     "k-c",   "k-d",
                                                  "k-e", "k-f",     "k-late", "k-work",
                                                  "c-projects", "k-gone", "k-unpositioned",
                                                  "k-child-first"};
    const std::vector<std::vector<std::string>> tag_sets = {
        {},
        {"alpha"},
        {"Two Words", "alpha", "ALPHA"},
        {"news", "made by a bookmark"},
        {"fresh", "  ", "another new one", "purged tag"},
        {"Ёлка", "tag with\ttab"}};
    const char* sources[] = {"app", "import", "chrome", nullptr, "extension", "firefox"};
    for (int i = 0; i < 301; ++i) {
        records::JsonBookmark b;
        b.uid = uid_named("m-" + std::to_string(i));
        b.url = "https://site" + std::to_string(i % 7) + ".example/page/" + std::to_string(i) +
                (i % 4 == 0 ? "?q=" + std::to_string(i) + "#part" : "");
        b.title = i % 9 == 0 ? "" : "Title " + std::to_string(i) + (i % 5 ? " Ёж Zürich" : " 東京");
        if (i % 3)
            b.description = "About page " + std::to_string(i);
        if (i % 4 == 1)
            b.notes = "Note " + std::to_string(i) + "\nsecond line";
        b.domain = i % 11 == 0 ? "" : "site" + std::to_string(i % 7) + ".example";
        if (i % 6 == 2)
            b.image_url = "https://img.example/" + std::to_string(i) + ".png";
        if (i % 6 == 3)
            b.image_url = "javascript:alert(1)";
        if (i % 8 == 5)
            b.favicon_url = "https://img.example/icon" + std::to_string(i) + ".ico";
        if (i % 10 == 7)
            b.site_name = "  Site " + std::to_string(i % 7) + "  ";
        b.is_favorite = i % 5 == 0;
        if (i % 13)
            b.collection = copy_uid(collections[static_cast<std::size_t>(i) % collections.size()]);
        b.tags = tag_sets[static_cast<std::size_t>(i) % tag_sets.size()];
        if (const char* source = sources[i % 6])
            b.source = source;
        if (i % 12 == 4)
            b.source_name = "Browser " + std::to_string(i % 3);
        // Runs of three bookmarks saved at the same moment.
        b.created_at = stamp(i / 3, 7);
        b.updated_at = stamp(i / 3 + 1, i % 60);
        if (i % 3 != 1)
            b.triaged_at = stamp(i / 3, 8);
        if (i % 17 == 3)
            b.deleted_at = stamp(i / 3 + 2, 9);
        if (i % 7 == 2) {
            b.reading_at = stamp(i / 3, 10);
            b.reading_progress = (i % 5) / 4.0;
            if (i % 14 == 2)
                b.read_at = stamp(i / 3 + 3, 11);
        }
        copy.bookmarks.push_back(std::move(b));
    }
    // Met by the merge: a uid the library has, the address of its trashed bookmark, and a
    // uid deleted for good.
    copy.bookmarks[10].uid = "b-1";
    copy.bookmarks[20].url = "https://trash.example/";
    copy.bookmarks[30].uid = uid_named("m-gone");
    // Uids that are not UUIDs in their plain form are written under new ones.
    copy.bookmarks[40].uid = "hand-written";
    copy.bookmarks[50].uid = "{" + uid_named("m-braced") + "}";
    for (char& ch : copy.bookmarks[60].uid = uid_named("m-capitals"))
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return copy;
}

class JsonRestoreTables : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        fill_fixture();
        exec("INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES "
             "('" + uid_named("m-gone") + "', 'bookmark', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'), "
             "('" + uid_named("k-gone") + "', 'collection', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'), "
             "('" + uid_named("g-gone") + "', 'tag', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')");
    }

    records::JsonLibrary checked_copy() {
        const std::string text = records::write_library_json(generated_copy());
        auto checked = check_library_json(text);
        EXPECT_TRUE(checked.has_value());
        return checked ? std::move(*checked) : records::JsonLibrary{};
    }

    void restore(records::RestoreMode mode) {
        started = format_timestamp_text(std::chrono::system_clock::now());
        auto restored = restore_library_from_json(c, checked_copy(), mode, folder.backups);
        ASSERT_TRUE(restored.has_value()) << restored.error().message;
        const auto* done = std::get_if<JsonRestored>(&*restored);
        ASSERT_NE(done, nullptr);
        const auto& s = done->summary;
        summary = "added " + std::to_string(s.added) + ", in inbox " + std::to_string(s.in_inbox) +
                  ", in trash " + std::to_string(s.in_trash) + ", existing " +
                  std::to_string(s.existing) + ", tags " + std::to_string(s.tags) +
                  ", backup " + (s.backup ? "yes" : "no") + "\ncollections:";
        for (const auto& name : s.collections)
            summary += " [" + name + "]";
        summary += "\n";
    }

    // Every row of every table but the search index's own, in a stable order, with fresh
    // uids, the restore's times and sync clocks masked. The settings (a random capture token)
    // are no business of the restore.
    std::string dump() {
        std::vector<std::string> tables;
        {
            auto st = c.prepare(
                "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                "'bookmarks_search%' AND name NOT IN ('app_settings', 'sqlite_stat1', 'sqlite_stat4') ORDER BY name");
            EXPECT_TRUE(st.has_value());
            EXPECT_TRUE(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
                tables.push_back(NT_TRY(row.get<std::string>(0)));
                return {};
            }));
        }
        const std::regex uuid("'[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}'");
        const std::regex time("'(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z)'");
        std::string out = summary;
        for (const auto& table : tables) {
            std::vector<std::string> columns;
            {
                auto st = c.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
                EXPECT_TRUE(st.has_value());
                EXPECT_TRUE(st->bind_text(1, table).has_value());
                EXPECT_TRUE(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
                    columns.push_back(NT_TRY(row.get<std::string>(0)));
                    return {};
                }));
            }
            std::string select = "SELECT ";
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const bool clock = columns[i] == "hlc" || (table == "sync_meta" && columns[i] == "value");
                select += (i ? " || ' | ' || " : "") +
                          (clock ? std::string("'<clock>'") : "quote(\"" + columns[i] + "\")");
            }
            out += "== " + table + "\n";
            auto st = c.prepare(select + " FROM \"" + table + "\"");
            if (!st) {
                ADD_FAILURE() << table << ": " << st.error().message;
                continue;
            }
            std::vector<std::string> rows;
            EXPECT_TRUE(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
                std::string line = NT_TRY(row.get<std::string>(0));
                for (const auto& [uid, name] : named_uids())
                    for (std::size_t at; (at = line.find(uid)) != std::string::npos;)
                        line.replace(at, uid.size(), name);
                line = std::regex_replace(line, uuid, "<uuid>");
                std::string masked;
                std::sregex_iterator it(line.begin(), line.end(), time), end;
                std::size_t at = 0;
                for (; it != end; ++it) {
                    masked += line.substr(at, static_cast<std::size_t>(it->position()) - at);
                    masked += (*it)[1].str() >= started ? "<now>" : it->str();
                    at = static_cast<std::size_t>(it->position() + it->length());
                }
                masked += line.substr(at);
                rows.push_back(std::move(masked));
                return {};
            }));
            // Rows in the order of their text.
            std::sort(rows.begin(), rows.end());
            for (const auto& row : rows)
                out += row + "\n";
        }
        return out;
    }

    // The search index's every term, document, column and place.
    std::string search_terms() {
        exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_terms USING "
             "fts5vocab(main, 'bookmarks_search', 'instance')");
        std::string out;
        auto st = c.prepare(
            "SELECT term || ' ' || doc || ' ' || col || ' ' || offset FROM temp.search_terms "
            "ORDER BY doc, col, offset, term");
        EXPECT_TRUE(st.has_value());
        EXPECT_TRUE(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            out += NT_TRY(row.get<std::string>(0));
            out += '\n';
            return {};
        }));
        return out;
    }

    void expect_recorded(const std::string& name) {
        const fs::path path =
            fs::path(NT_TEST_FIXTURES) / "library_io" / "restore_tables" / (name + ".txt");
        const std::string got = dump();
        if (std::getenv("NT_WRITE_RESTORE_TABLES")) {
            fs::create_directories(path.parent_path());
            store::testing::write_file(path, got);
            return;
        }
        const std::string want = store::testing::file_bytes(path);
        ASSERT_FALSE(want.empty()) << path;
        if (got != want) {
            // The first line that differs, then the whole dump for a closer look.
            std::size_t at = 0;
            while (at < got.size() && at < want.size() && got[at] == want[at])
                ++at;
            const std::size_t line = want.rfind('\n', at) == std::string::npos ? 0 : want.rfind('\n', at) + 1;
            ADD_FAILURE() << name << " differs at:\n  want: " << want.substr(line, want.find('\n', at) - line)
                          << "\n  got:  " << got.substr(line, got.find('\n', at) - line);
        }
        // The index holds what a rebuild from the restored rows gives.
        const std::string terms = search_terms();
        EXPECT_FALSE(terms.empty());
        ASSERT_TRUE(store::rebuild_search_index_table(c).has_value());
        EXPECT_EQ(terms, search_terms());
    }

    std::string started;
    std::string summary;
};

TEST_F(JsonRestoreTables, ReplaceIntoALibraryWithRows) {
    restore(records::RestoreMode::replace);
    expect_recorded("replace");
    // Every record the copy named otherwise than by a plain UUID has one now.
    auto st = c.prepare("SELECT uid FROM bookmarks UNION ALL SELECT uid FROM collections UNION ALL "
                        "SELECT uid FROM tags");
    ASSERT_TRUE(st.has_value());
    int rows = 0;
    EXPECT_TRUE(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        const std::string uid = NT_TRY(row.get<std::string>(0));
        EXPECT_TRUE(plain_uuid(uid)) << uid;
        ++rows;
        return {};
    }));
    EXPECT_GT(rows, 300);
}

TEST_F(JsonRestoreTables, MergeIntoALibraryWithRows) {
    restore(records::RestoreMode::merge);
    expect_recorded("merge");
}

TEST_F(JsonRestoreTables, ReplaceIntoALibraryThatTakesPartInSync) {
    store::testing::give_library_a_replica(c);
    // The sync functions attach to a connection opened after the library has a replica.
    c = db::Connection{};
    auto reopened = folder.open();
    ASSERT_TRUE(reopened.has_value());
    c = std::move(reopened->connection);
    exec("UPDATE bookmarks SET title = title || ' edited' WHERE id = 2");
    restore(records::RestoreMode::replace);
    expect_recorded("replace_synced");
}

}  // namespace
}  // namespace nt::library_io
