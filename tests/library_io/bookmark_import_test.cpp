/*
 * Feeds hand-built or parsed bookmark files to the import, then checks the report it gives, the
 * rows it writes and the progress it tells. A test fills a ParsedBookmarkFile, hands it to the
 * fixture's run() and reads the library back through SQL on the same connection c. Some tests
 * import one file twice or compare a text dump taken before and after, since links already saved
 * must add nothing and a failed import must change nothing. The others cover how folder paths find
 * or make collections, the trash, the inbox, the indexes, and faults put into the database steps.
 */
#include "library_io/bookmark_import.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "library_io/bookmark_file.hpp"
#include "library_io/netscape_html.hpp"
#include "library_io/library_io_test_support.hpp"

namespace nt::library_io {
namespace {

using testing::LibraryFolder;
using testing::LibraryTest;
using testing::scalar_int;
using Names = std::vector<std::string>;

// Builds a link as the parser would hand it over. The defaults give no folder, no tags and no
// date, so a test spells out just what it is about; an empty title and a missing date are cases of
// their own, which the import fills in.
ImportLink import_link(std::string url, Names path = {}, Names tags = {},
                       std::optional<std::string> created = std::nullopt,
                       std::string title = "title") {
    ImportLink l;
    l.url = std::move(url);
    l.title = std::move(title);
    l.collection_path = std::move(path);
    l.tags = std::move(tags);
    l.created_at = std::move(created);
    return l;
}

class BookmarkImport : public LibraryTest {
  protected:
    // Imports the file and returns its outcome. A failed import is reported here and gives an
    // empty outcome, so the calling test goes on and its own counts fail too. Progress is cleared
    // first, so afterwards it holds the calls of this run alone.
    ImportOutcome run(const ParsedBookmarkFile& file, bool to_inbox = false) {
        progress.clear();
        auto out = import_html_bookmarks_into_library(
            c, file, to_inbox, [&](const records::ImportProgress& p) { progress.push_back(p); });
        EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
        // The import has to end the transaction it works in; one left open would also take in the
        // statements the test runs next.
        EXPECT_FALSE(c.in_transaction());
        return out ? *out : ImportOutcome{};
    }
    // Puts a collection in place before an import, with a chosen id so that later ones can name it
    // as parent. The uid comes from the id: 3 gives c3. A failed ASSERT leaves this helper but not
    // the test that called it.
    void add_collection(std::int64_t id, std::string_view name,
                        std::optional<std::int64_t> parent = std::nullopt) {
        auto r = c.execute(
            "INSERT INTO collections (id, uid, name, created_at, parent_id) VALUES (?1, ?2, ?3, "
            "'2024-01-01T00:00:00.000Z', ?4)",
            id, "c" + std::to_string(id), name, parent);
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    // Gives the full collection path of a bookmark, or an empty text when it has none. The
    // recursive query starts at the bookmark's collection with n = 0 and adds one for each parent,
    // so sorting by n downwards puts the root first: Projects (0) and Work (1) read Work/Projects.
    // The url is pasted into the SQL and must hold no single quote, and the parents must not form
    // a loop, as UNION ALL would never end on one.
    std::string collection_of(std::string_view url) {
        return text(
            "SELECT coalesce((SELECT group_concat(name, '/') FROM (WITH RECURSIVE up(id, name, "
            "parent_id, n) AS (SELECT c.id, c.name, c.parent_id, 0 FROM collections c WHERE c.id = "
            "b.collection_id UNION ALL SELECT p.id, p.name, p.parent_id, n + 1 FROM collections p "
            "JOIN up ON p.id = up.parent_id) SELECT name FROM up ORDER BY n DESC)), '') FROM "
            "bookmarks b WHERE url = '" +
            std::string(url) + "'");
    }
    // Everything an import can change, as one text.
    std::string dump() {
        // In SQL, joining a NULL with || makes the whole text NULL, and group_concat leaves such
        // rows out. The inner coalesce calls therefore turn a missing collection, triage time or
        // parent into a dash, and the outer ones keep an empty table from blanking the dump. A
        // top-level collection 1 named Existing reads 1Existing-.
        return text(
            "SELECT (SELECT coalesce(group_concat(id || uid || url || title || coalesce(collection_id, "
            "'-') || coalesce(triaged_at, '-'), ','), '') FROM bookmarks) || '|' || (SELECT "
            "coalesce(group_concat(id || name || coalesce(parent_id, '-'), ','), '') FROM "
            "collections) || '|' || (SELECT coalesce(group_concat(id || name, ','), '') FROM "
            "tags) || '|' || (SELECT count(*) FROM bookmark_tags) || '|' || (SELECT count(*) FROM "
            "bookmarks_search)");
    }
    // The progress calls of the latest run, in the order they came.
    std::vector<records::ImportProgress> progress;
};

TEST_F(BookmarkImport, NewLinksAndASecondRunThatAddsNothing) {
    ParsedBookmarkFile file;
    // The first two links differ in scheme alone and count as two bookmarks, though they end up
    // with the same url_key. The folder work in the second has to find the Work made for the
    // first, whatever the case of its letters.
    file.links = {
        import_link("https://a.example/", {"Work", "Projects"}, {"news", "tech"},
                    "2023-11-14T22:13:20.000Z"),
        import_link("http://a.example/", {"work"}, {}, std::nullopt, ""),
        import_link("https://b.example/", {}, {"news"}),
    };
    // The parser's skipped entries are handed over with their reasons; the import counts them by
    // reason and lists them in its report. They are never saved, so the second run counts them
    // again just the same.
    file.skipped = {{"javascript:x", SkipReason::not_web}, {"nope", SkipReason::invalid},
                    {"https://a.example/", SkipReason::repeated}};
    const auto before = std::chrono::system_clock::now();
    auto first = run(file);
    EXPECT_EQ(first.report.added, 3u);
    EXPECT_EQ(first.report.existing, 0u);
    EXPECT_EQ(first.report.not_web, 1u);
    EXPECT_EQ(first.report.invalid, 1u);
    EXPECT_EQ(first.report.repeated, 1u);
    EXPECT_EQ(first.report.skipped.size(), 3u);
    // A parent is listed before its child, each by its full path. There is no third entry, because
    // work went into Work.
    EXPECT_EQ(first.report.collections, (Names{"Work", "Work/Projects"}));
    // The tag news is on two links but is made, and counted, once.
    EXPECT_EQ(first.report.tags, 2u);
    EXPECT_EQ(first.added_ids.size(), 3u);
    // With fewer than a hundred links there is one call, the closing one: 3 of 3.
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0], (records::ImportProgress{3, 3}));

    EXPECT_EQ(collection_of("https://a.example/"), "Work/Projects");
    EXPECT_EQ(collection_of("http://a.example/"), "Work");
    EXPECT_EQ(collection_of("https://b.example/"), "");
    EXPECT_EQ(text("SELECT created_at FROM bookmarks WHERE url = 'https://a.example/'"),
              "2023-11-14T22:13:20.000Z");
    // No title: the address stands in; no date: the import time.
    EXPECT_EQ(text("SELECT title FROM bookmarks WHERE url = 'http://a.example/'"), "http://a.example/");
    const std::string created = text("SELECT created_at FROM bookmarks WHERE url = 'http://a.example/'");
    // The link without a date gets one time for all three columns. The triage time is set because
    // this run does not send links to the inbox.
    EXPECT_EQ(created, text("SELECT updated_at FROM bookmarks WHERE url = 'http://a.example/'"));
    EXPECT_EQ(created, text("SELECT triaged_at FROM bookmarks WHERE url = 'http://a.example/'"));
    // These are texts, but times written year first with fixed widths sort as the times themselves
    // do.
    EXPECT_GE(created, format_timestamp_text(before));
    // Source, domain and url_key run together for each row: import, a.example and a.example give
    // importa.examplea.example. The scheme is not part of the key, so the first two rows look
    // alike.
    EXPECT_EQ(text("SELECT group_concat(source || domain || url_key, ' ') FROM bookmarks"),
              "importa.examplea.example importa.examplea.example importb.exampleb.example");
    EXPECT_EQ(text("SELECT group_concat(t.name) FROM bookmark_tags bt JOIN tags t ON t.id = "
                   "bt.tag_id JOIN bookmarks b ON b.id = bt.bookmark_id WHERE b.url = "
                   "'https://a.example/' ORDER BY t.name"),
              "news,tech");
    // The search rows were caught up.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks_search WHERE bookmarks_search "
                            "MATCH 'example'"),
              3);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks WHERE title_key IS NULL"), 0);

    const std::string after_first = dump();
    auto second = run(file);
    EXPECT_EQ(second.report.added, 0u);
    EXPECT_EQ(second.report.existing, 3u);
    EXPECT_EQ(second.report.not_web, 1u);
    EXPECT_EQ(second.report.invalid, 1u);
    EXPECT_EQ(second.report.repeated, 1u);
    EXPECT_TRUE(second.report.collections.empty());
    EXPECT_EQ(second.report.tags, 0u);
    EXPECT_TRUE(second.added_ids.empty());
    // Ids, titles, collections and triage times are all as they were, so the second run neither
    // replaced nor touched a row.
    EXPECT_EQ(dump(), after_first);
}

// Our own HTML export read back gives each link its notes; the same file without our
// header is a browser's and its DD lines are not read.
TEST_F(BookmarkImport, OwnHtmlExportBringsNotesBack) {
    fill_fixture();
    // Keyed by address because the row ids change when the bookmarks are deleted and imported
    // again. The optional keeps a NULL note apart from an empty one, and trashed bookmarks are
    // left out, as the export leaves them out.
    const auto notes_by_url = [&] {
        std::map<std::string, std::optional<std::string>> out;
        auto st = c.prepare("SELECT url, notes FROM bookmarks WHERE deleted_at IS NULL");
        EXPECT_TRUE(st.has_value());
        EXPECT_TRUE(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            out[*row.get<std::string>(0)] = *row.get<std::optional<std::string>>(1);
            return {};
        }));
        return out;
    };
    // The export writes notes on one line, and none that are only white space.
    auto want = notes_by_url();
    std::size_t with_notes = 0;
    for (auto& [url, notes] : want) {
        if (notes)
            notes = collapse_white_space(*notes);
        if (notes && notes->empty())
            notes.reset();
        with_notes += notes.has_value();
    }
    // Without some notes to lose, the comparisons below would pass even if none came back.
    ASSERT_GE(with_notes, 2u);

    auto exported = write_library_netscape_html(c, std::nullopt);
    ASSERT_TRUE(exported.has_value());
    ASSERT_TRUE(exported->text.starts_with(k_own_export_header));
    // Makes the browser's version by cutting from the generator line up to the title, so the two
    // texts differ in that stretch and in nothing else.
    std::string foreign = exported->text;
    const auto marker = foreign.find("<META NAME=\"GENERATOR\"");
    foreign.erase(marker, foreign.find("<TITLE>") - marker);

    const auto now = std::chrono::system_clock::now();
    for (const bool own : {true, false}) {
        // Both rounds start without bookmarks. Otherwise the links would count as existing and
        // added would not reach the exported count.
        exec("DELETE FROM bookmark_tags; DELETE FROM bookmarks;");
        const auto parsed = parse_netscape_bookmarks_html(own ? exported->text : foreign, now);
        ASSERT_EQ(parsed.links.size(), exported->count);
        EXPECT_EQ(run(parsed).report.added, exported->count);
        const auto got = notes_by_url();
        ASSERT_EQ(got.size(), want.size());
        // The sizes were found equal above and at() throws on a missing address, so together they
        // prove that the same links came back, not just as many.
        for (const auto& [url, notes] : want)
            EXPECT_EQ(got.at(url), own ? notes : std::nullopt) << url << (own ? " own" : " foreign");
    }
}

// A link whose bookmark lies in the trash is counted apart, neither added nor brought back. Its
// folder Somewhere is not made either, since no added link would go into it.
TEST_F(BookmarkImport, TrashedLinksStayInTheTrash) {
    exec("INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at) "
         "VALUES ('t', 'https://t.example/', 'T', 't.example', '2024-01-01T00:00:00.000Z', "
         "'2024-01-01T00:00:00.000Z', '2024-01-02T00:00:00.000Z')");
    ParsedBookmarkFile file;
    file.links = {import_link("https://t.example/", {"Somewhere"})};
    auto out = run(file);
    EXPECT_EQ(out.report.in_trash, 1u);
    EXPECT_EQ(out.report.added, 0u);
    EXPECT_TRUE(out.report.collections.empty());
    EXPECT_EQ(text("SELECT deleted_at FROM bookmarks"), "2024-01-02T00:00:00.000Z");
}

// Sent to the inbox, a link is saved without a triage time; the first test covers the other
// setting, where the time is set.
TEST_F(BookmarkImport, InboxOrSorted) {
    ParsedBookmarkFile file;
    file.links = {import_link("https://i.example/")};
    run(file, true);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks WHERE triaged_at IS NULL"), 1);
}

TEST_F(BookmarkImport, ProgressEveryHundredLinks) {
    ParsedBookmarkFile file;
    for (int i = 0; i < 250; ++i)
        file.links.push_back(import_link("https://p.example/" + std::to_string(i)));
    // Even numbers are not_web and odd ones invalid, 250 of each. The counters take in all 500,
    // while the report lists the first 200, x0 to x199.
    for (int i = 0; i < 500; ++i)
        file.skipped.push_back({"x" + std::to_string(i), i % 2 ? SkipReason::invalid : SkipReason::not_web});
    auto out = run(file);
    EXPECT_EQ(progress, (std::vector<records::ImportProgress>{{100, 250}, {200, 250}, {250, 250}}));
    EXPECT_EQ(out.report.not_web + out.report.invalid, 500u);
    ASSERT_EQ(out.report.skipped.size(), 200u);
    EXPECT_EQ(out.report.skipped[199].address, "x199");

    // An import without links makes no progress call at all, not even a closing 0 of 0.
    run({});
    EXPECT_TRUE(progress.empty());
}

TEST_F(BookmarkImport, FolderNamesAreMatchedAndMadeUnique) {
    // Recipes is taken at the top level and Inner below Nested. A new collection may not repeat a
    // name used anywhere in the library: Home's Recipes becomes Recipes (Home) after its parent,
    // and the top-level Inner, which has no parent to name, becomes Inner 2. The folder reading
    // matches Reading, which is at the right level.
    add_collection(1, "Recipes");
    add_collection(2, "Reading");
    add_collection(3, "Nested");
    add_collection(4, "Inner", 3);
    ParsedBookmarkFile file;
    file.links = {
        import_link("https://1.example/", {"Home", "Recipes"}),
        import_link("https://2.example/", {"reading"}),
        import_link("https://3.example/", {"Inner"}),
        import_link("https://4.example/", {"Home", "Recipes"}),
    };
    auto out = run(file);
    EXPECT_EQ(out.report.collections, (Names{"Home", "Home/Recipes (Home)", "Inner 2"}));
    EXPECT_EQ(collection_of("https://1.example/"), "Home/Recipes (Home)");
    EXPECT_EQ(collection_of("https://2.example/"), "Reading");
    EXPECT_EQ(collection_of("https://3.example/"), "Inner 2");
    EXPECT_EQ(collection_of("https://4.example/"), "Home/Recipes (Home)");

    // The links deleted for good come back into the collections made the first time.
    exec("DELETE FROM bookmarks WHERE url IN ('https://1.example/', 'https://3.example/')");
    // Nothing saved is left in Inner 2, so the import has to know it by its name as the collection
    // it once made for Inner. Missing that would give yet another numbered copy on each import.
    out = run(file);
    EXPECT_EQ(out.report.added, 2u);
    EXPECT_TRUE(out.report.collections.empty());
    EXPECT_EQ(collection_of("https://1.example/"), "Home/Recipes (Home)");
    EXPECT_EQ(collection_of("https://3.example/"), "Inner 2");
}

TEST_F(BookmarkImport, VotesOfSavedLinksLeadToMovedCollections) {
    // The person moved the imported folder under another collection and renamed it with a
    // number: the links still in it vote for it.
    add_collection(1, "Top");
    // By level alone the file's top-level Recipes would not match a collection below Top, just as
    // Inner below Nested does not match in the test above. The saved link kept.example is in the
    // same folder of the file and lies in this collection, which draws new.example there.
    add_collection(2, "Recipes 2", 1);
    exec("INSERT INTO bookmarks (uid, url, title, domain, collection_id, created_at, updated_at) "
         "VALUES ('k', 'https://kept.example/', 'K', 'kept.example', 2, "
         "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')");
    ParsedBookmarkFile file;
    file.links = {import_link("https://kept.example/", {"Recipes"}),
                  import_link("https://new.example/", {"Recipes"})};
    auto out = run(file);
    EXPECT_TRUE(out.report.collections.empty());
    EXPECT_EQ(collection_of("https://new.example/"), "Top/Recipes 2");
}

// A collection name stands for a folder if it is the folder's name, optionally followed by a space
// and one bracketed text, then optionally by a space and a number. The number may go up to 999, so
// recipes 1000 is a name of its own, and empty brackets, a second pair or anything after them rule
// a match out.
TEST(ImportNames, SuffixRule) {
    struct Case {
        std::string_view name;
        bool match;
    };
    const Case cases[] = {
        {"recipes", true},         {"recipes 2", true},       {"recipes 999", true},
        {"recipes 1000", false},   {"recipes (home)", true},  {"recipes (home) 12", true},
        {"recipes ()", false},     {"recipes (home) x", false}, {"recipes2", false},
        {"recipe", false},         {"recipes (a) (b)", false}, {"recipes ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(import_name_matches_folder(c.name, "recipes"), c.match) << c.name;
}

// Into a library smaller than the file the indexes are built again after the rows, into a
// larger one they take the rows as they come: either way every index is there afterwards
// and holds every row.
TEST_F(BookmarkImport, TheIndexesHoldEveryRowWhetherBuiltAgainOrNot) {
    // The file has four links: 0 and 2 saved bookmarks are fewer than that, 6 are more, so both
    // ways of filling the indexes are taken.
    for (const int saved : {0, 2, 6}) {
        SCOPED_TRACE("saved " + std::to_string(saved));
        LibraryFolder other;
        auto opened = other.open();
        ASSERT_TRUE(opened.has_value());
        // The helpers and run() work on c, so the new library's connection takes its place for
        // this round.
        c = std::move(opened->connection);
        for (int i = 0; i < saved; ++i)
            exec("INSERT INTO bookmarks (uid, url, title, domain, url_key, created_at, "
                 "updated_at) VALUES ('s" + std::to_string(i) + "', 'https://s.example/" +
                 std::to_string(i) + "', 'S', 's.example', 's.example/" + std::to_string(i) +
                 "', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')");
        // Indexes that SQLite makes by itself for a UNIQUE or PRIMARY KEY have no sql and are left
        // out. Sorting by name makes the text independent of the order in which the indexes were
        // built again.
        const std::string indexes =
            "SELECT group_concat(name || ' ' || sql, char(10)) FROM (SELECT name, sql FROM "
            "sqlite_schema WHERE type = 'index' AND sql IS NOT NULL ORDER BY name)";
        const std::string before = text(indexes);
        ParsedBookmarkFile file;
        file.links = {import_link("https://a.example/", {"A"}, {"x"}),
                      import_link("https://b.example/", {}, {"x", "y"}),
                      import_link("https://s.example/0"),
                      import_link("https://c.example/")};
        const auto out = run(file);
        // The link s.example/0 is already saved whenever saved is above 0, which leaves three to
        // add.
        EXPECT_EQ(out.report.added, saved > 0 ? 3u : 4u);
        EXPECT_EQ(text(indexes), before);
        EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
        // INDEXED BY makes the statement fail instead of quietly using another way to the rows.
        // Every bookmark here has a url_key and none is trashed, so the index has to count as many
        // as the table.
        EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks INDEXED BY idx_bookmarks_url_key "
                                "WHERE url_key > '' AND deleted_at IS NULL"),
                  scalar_int(c, "SELECT count(*) FROM bookmarks"));
    }
}

TEST_F(BookmarkImport, AFailureLeavesNothingBehind) {
    add_collection(1, "Existing");
    ParsedBookmarkFile file;
    file.links = {import_link("https://a.example/", {"A", "B"}, {"x", "y"}),
                  import_link("https://b.example/", {"Existing"}, {"x"}),
                  import_link("https://c.example/", {"C"})};
    const std::string before = dump();
    // Fails the first database step, then the second, and so on, until an import gets through
    // before its fault is due. The links between them make nested collections, reuse one and share
    // a tag, so the fault meets many kinds of write.
    for (std::uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE("step " + std::to_string(nth));
        db::arm_fault(db::FaultSite::step, nth, SQLITE_FULL);
        auto out = import_html_bookmarks_into_library(c, file, false, {});
        // Disarmed before anything else touches the database, or the fault could hit the queries
        // of dump() instead of the import.
        const auto report = db::disarm_fault();
        if (!report.fired) {
            ASSERT_TRUE(out.has_value());
            break;
        }
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().extended_code, SQLITE_FULL);
        EXPECT_FALSE(c.in_transaction());
        ASSERT_EQ(dump(), before);
    }
}

}  // namespace
}  // namespace nt::library_io
