#include "store/undo_journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "store/bookmark_writes.hpp"
#include "store/collection_moves.hpp"
#include "store/collections.hpp"
#include "store/duplicates.hpp"
#include "store/library_test_support.hpp"
#include "store/trash.hpp"
#include "store/url_key.hpp"

namespace nt::store {
namespace {

using testing::LibraryFolder;
using testing::scalar_int;
using testing::text_of;

// Every row of every table the person's data lives in, as text, sorted per table. Left out:
// the search index (contentless, follows the rows through triggers), the sync tables, and the
// two bookkeeping columns an undo moves forward instead of back.
using LibraryDump = std::map<std::string, std::vector<std::string>>;

LibraryDump dump_library(db::Connection& c) {
    LibraryDump dump;
    auto tables = c.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND "
        "name NOT LIKE 'sync_%' AND name NOT LIKE 'bookmarks_search%' ORDER BY name");
    EXPECT_TRUE(tables.has_value());
    auto names = tables->query_all([](const db::Row& r) { return r.get<std::string>(0); });
    EXPECT_TRUE(names.has_value());
    for (const auto& table : *names) {
        auto st = c.prepare("SELECT * FROM \"" + table + "\"");
        EXPECT_TRUE(st.has_value()) << table;
        auto& rows = dump[table];
        auto walked = st->for_each_row([&](const db::Row&) -> db::DbResult<void> {
            std::string line;
            for (int i = 0; i < st->column_count(); ++i) {
                const std::string_view column = st->column_name(i);
                if (table == "bookmarks" && (column == "revision" || column == "updated_at"))
                    continue;
                line += column;
                line += '=';
                auto type = st->column_type(i);
                if (type && *type == db::ValueType::null) {
                    line += "NULL";
                } else if (type && *type == db::ValueType::blob) {
                    auto blob = st->column_blob(i);
                    line += "blob:" + std::to_string(blob ? blob->size() : 0);
                    if (blob)
                        line.append(blob->begin(), blob->end());
                } else {
                    auto text = st->column_text(i);
                    line += text ? *text : "?";
                }
                line += '|';
            }
            rows.push_back(std::move(line));
            return {};
        });
        EXPECT_TRUE(walked.has_value()) << table;
        std::sort(rows.begin(), rows.end());
    }
    return dump;
}

// The search rows and sort keys an undo leaves behind, checked against the bookmarks: each
// word finds exactly the bookmarks whose indexed text holds it, and every key is current.
void expect_index_follows_rows(db::Connection& c, std::span<const std::string> words) {
    for (const auto& word : words) {
        const auto ids = [&](const std::string& sql) {
            auto st = c.prepare(sql);
            EXPECT_TRUE(st.has_value());
            EXPECT_TRUE(st->bind_text(1, word).has_value());
            auto got = st->query_all([](const db::Row& r) { return r.get<std::int64_t>(0); });
            EXPECT_TRUE(got.has_value());
            return got ? *got : std::vector<std::int64_t>{};
        };
        EXPECT_EQ(ids("SELECT rowid FROM bookmarks_search WHERE bookmarks_search MATCH "
                      "'\"' || ?1 || '\"' ORDER BY rowid"),
                  ids("SELECT id FROM bookmarks_search_source WHERE instr(lower(title || ' ' || "
                      "url || ' ' || domain || ' ' || description || ' ' || notes || ' ' || "
                      "tags), lower(?1)) ORDER BY id"))
            << word;
    }
    EXPECT_EQ(scalar_int(c,
                         "SELECT count(*) FROM bookmarks WHERE title_key IS NOT "
                         "nt_sort_key(title) OR site_key IS NOT nt_site_key(domain)"),
              0);
}

class UndoJournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        c = std::move(opened->connection);
    }

    Bookmark add(const std::string& url, const std::string& title = "T") {
        NewBookmark link;
        link.url = url;
        link.title = title;
        link.domain = "example.com";
        auto b = insert_bookmark_unless_url_exists(c, link);
        EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message);
        return b ? *b : Bookmark{};
    }
    std::int64_t add_collection(const std::string& name) {
        auto made = insert_collection_last(c, name, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_TRUE(made.has_value());
        return made ? made->id : 0;
    }
    Bookmark load(std::int64_t id) {
        auto b = load_bookmark_by_id(c, id);
        EXPECT_TRUE(b.has_value() && b->has_value());
        return b && *b ? **b : Bookmark{};
    }
    std::uint64_t edit(std::int64_t id, BookmarkPatch patch) {
        auto r = update_bookmark_recorded(journal, c, id, patch);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        EXPECT_TRUE(r && r->command.has_value());
        return r && r->command ? *r->command : 0;
    }
    UndoOutcome undo(std::optional<std::uint64_t> id = std::nullopt) {
        auto r = undo_journal_entry(journal, c, id);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        return r ? *r : UndoOutcome(UndoNothing{});
    }
    static BookmarkPatch title_patch(std::string title) {
        BookmarkPatch p;
        p.title = std::move(title);
        return p;
    }

    LibraryFolder lib;
    db::Connection c;
    UndoJournal journal;
};

JournalChange change_of(std::int64_t id) {
    JournalChange change;
    change.id = id;
    change.after.title = "x";
    return change;
}

TEST(UndoJournalLimits, OldestEntriesLeaveByCountAndBySize) {
    UndoJournal journal;
    for (int i = 0; i < 101; ++i)
        EXPECT_EQ(push_undo_journal_entry(journal, JournalAction::edit, {change_of(i)}),
                  static_cast<std::uint64_t>(i + 1));
    ASSERT_EQ(journal.entries.size(), k_journal_max_entries);
    EXPECT_EQ(journal.entries.front().id, 2u);
    EXPECT_EQ(journal.entries.back().id, 101u);

    // 30000 + 30000 changes pass the total: the older entries go, the big newest one stays.
    std::vector<JournalChange> many(30000, change_of(1));
    push_undo_journal_entry(journal, JournalAction::trash, many);
    EXPECT_EQ(journal.entries.size(), 100u);
    push_undo_journal_entry(journal, JournalAction::trash, many);
    ASSERT_EQ(journal.entries.size(), 1u);
    EXPECT_EQ(journal.entries.front().id, 103u);

    std::vector<JournalChange> huge(k_journal_max_changes + 1, change_of(1));
    EXPECT_EQ(push_undo_journal_entry(journal, JournalAction::move, huge), 104u);
    ASSERT_EQ(journal.entries.size(), 1u);
    EXPECT_EQ(journal.entries.front().changes.size(), k_journal_max_changes + 1);
}

TEST(JournalSnapshots, TagOrderIsNoChangeAndProgressComparesByBits) {
    Bookmark b;
    b.id = 1;
    b.title = "t";
    b.tags = {"zeta", "Alpha", "beta"};
    const JournalSnapshot s = bookmark_to_journal_snapshot(b);
    EXPECT_EQ(s.tags, (std::vector<std::string>{"Alpha", "beta", "zeta"}));

    JournalSnapshots before{{1, s}, {2, s}};
    Bookmark reordered = b;
    reordered.tags = {"beta", "zeta", "Alpha"};
    Bookmark negative_zero = b;
    negative_zero.id = 2;
    negative_zero.reading_progress = -0.0;
    Bookmark unknown = b;
    unknown.id = 3;
    unknown.title = "other";
    const std::vector<Bookmark> after{reordered, negative_zero, unknown};
    const auto pairs = collect_journal_pairs(before, after);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].id, 2);
}

TEST_F(UndoJournalTest, NothingToUndoChangesNothing) {
    EXPECT_EQ(undo(), UndoOutcome(UndoNothing{}));
    const auto b = add("https://example.com/a");
    const auto id = edit(b.id, title_patch("new"));
    EXPECT_EQ(undo(id + 7), UndoOutcome(UndoNothing{}));
    EXPECT_EQ(journal.entries.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<UndoUndone>(undo(id)));
    EXPECT_EQ(undo(id), UndoOutcome(UndoNothing{}));
    EXPECT_EQ(load(b.id).title, "T");
}

TEST_F(UndoJournalTest, UndoingATrashBringsTheBookmarkBackOnce) {
    const auto b = add("https://example.com/a");
    auto trashed = trash_bookmark_recorded(journal, c, b.id);
    ASSERT_TRUE(trashed.has_value());
    ASSERT_TRUE(trashed->command.has_value());
    // Trashing it again changes nothing and records nothing.
    auto again = trash_bookmark_recorded(journal, c, b.id);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->command, std::nullopt);

    const auto before_undo = load(b.id);
    const auto outcome = undo(*trashed->command);
    const auto* undone = std::get_if<UndoUndone>(&outcome);
    ASSERT_NE(undone, nullptr);
    EXPECT_EQ(undone->action, JournalAction::trash);
    ASSERT_EQ(undone->bookmarks.size(), 1u);
    EXPECT_EQ(undone->bookmarks[0].deleted_at, std::nullopt);
    EXPECT_EQ(undone->bookmarks[0].revision, before_undo.revision + 1);
    EXPECT_TRUE(journal.entries.empty());
    EXPECT_EQ(undo(*trashed->command), UndoOutcome(UndoNothing{}));

    // And a restore is undone into the trash again.
    ASSERT_TRUE(trash_bookmark_recorded(journal, c, b.id).has_value());
    auto restored = restore_bookmark_recorded(journal, c, b.id);
    ASSERT_TRUE(restored.has_value() && restored->command.has_value());
    EXPECT_TRUE(std::holds_alternative<UndoUndone>(undo()));
    EXPECT_TRUE(load(b.id).deleted_at.has_value());
}

TEST_F(UndoJournalTest, OnlyTheFieldsTheEntryTouchedMustBeUnchanged) {
    const auto b = add("https://example.com/a", "first");
    const auto renamed = edit(b.id, title_patch("second"));
    BookmarkPatch notes;
    notes.notes = "kept";
    edit(b.id, notes);
    EXPECT_TRUE(std::holds_alternative<UndoUndone>(undo(renamed)));
    EXPECT_EQ(load(b.id).title, "first");
    EXPECT_EQ(load(b.id).notes, "kept");

    const auto again = edit(b.id, title_patch("third"));
    edit(b.id, title_patch("fourth"));
    const auto before = dump_library(c);
    EXPECT_EQ(undo(again), UndoOutcome(UndoConflict{JournalAction::edit, "fourth"}));
    EXPECT_EQ(dump_library(c), before);
    EXPECT_EQ(undo(again), UndoOutcome(UndoNothing{}));
    // The later entries (the notes and the fourth title) are still there.
    EXPECT_EQ(journal.entries.size(), 2u);
}

TEST_F(UndoJournalTest, VanishedBookmarksAndCollectionsStopTheUndo) {
    const auto from = add_collection("From");
    const auto to = add_collection("To");
    const auto moved = add("https://example.com/moved");
    const auto trashed = add("https://example.com/trashed", "Trashed title");
    BookmarkPatch into_from;
    into_from.collection = CollectionPatch::set(from);
    edit(moved.id, into_from);
    BookmarkPatch into_to;
    into_to.collection = CollectionPatch::set(to);
    const auto move = edit(moved.id, into_to);
    ASSERT_TRUE(delete_collection_lift_children(c, from).has_value());

    auto trash = trash_bookmark_recorded(journal, c, trashed.id);
    ASSERT_TRUE(trash.has_value() && trash->command);
    BookmarkPatch retitle = title_patch("Renamed in trash");
    // The gone outcome names the title as the entry recorded it, not a later one.
    ASSERT_TRUE(update_bookmark_fields(c, trashed.id, retitle).has_value());
    ASSERT_TRUE(purge_trashed_bookmarks(c, PurgeOne{trashed.id}).has_value());

    EXPECT_EQ(undo(*trash->command), UndoOutcome(UndoGone{JournalAction::trash, "Trashed title"}));
    EXPECT_EQ(undo(move), UndoOutcome(UndoNoCollection{JournalAction::move, "T"}));
    EXPECT_EQ(load(moved.id).collection_id, to);
}

TEST_F(UndoJournalTest, AnAddressPutBackFollowsWithItsKeyAndDomainUnlessTaken) {
    const auto b = add("https://old.example.org/page", "Page");
    const auto change_address = [&](const std::string& url) {
        auto r = run_with_journal(
            journal, c, JournalAction::replace, std::span(&b.id, 1),
            [&]() -> db::DbResult<std::vector<Bookmark>> {
                auto written = c.execute(
                    "UPDATE bookmarks SET url=?1, url_key=?2, domain='new.example.org' WHERE id=?3",
                    url, compute_url_key(url), b.id);
                if (!written)
                    return std::unexpected(written.error());
                return load_bookmarks_by_ids(c, std::span(&b.id, 1));
            });
        EXPECT_TRUE(r.has_value() && r->command.has_value());
        return r && r->command ? *r->command : 0;
    };
    const auto first = change_address("https://new.example.org/page");
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET domain='changed' WHERE id=?1", b.id).has_value());
    EXPECT_TRUE(std::holds_alternative<UndoUndone>(undo(first)));
    const auto back = load(b.id);
    EXPECT_EQ(back.url, "https://old.example.org/page");
    EXPECT_EQ(back.domain, "old.example.org");
    EXPECT_EQ(text_of(c, "SELECT url_key FROM bookmarks WHERE id = " + std::to_string(b.id)),
              "old.example.org/page");

    const auto second = change_address("https://new.example.org/page");
    add("https://old.example.org/page", "Taker");
    EXPECT_EQ(undo(second), UndoOutcome(UndoConflict{JournalAction::replace, "Page"}));
    EXPECT_EQ(load(b.id).url, "https://new.example.org/page");
}

TEST_F(UndoJournalTest, ADatabaseErrorKeepsTheEntryAndTheLibrary) {
    const auto b = add("https://example.com/a", "first");
    const auto id = edit(b.id, title_patch("second"));
    ASSERT_TRUE(c.exec_batch("PRAGMA query_only = ON").has_value());
    EXPECT_FALSE(undo_journal_entry(journal, c, id).has_value());
    ASSERT_TRUE(c.exec_batch("PRAGMA query_only = OFF").has_value());
    EXPECT_EQ(journal.entries.size(), 1u);
    EXPECT_EQ(load(b.id).title, "second");
    EXPECT_TRUE(std::holds_alternative<UndoUndone>(undo(id)));
}

TEST(JournalActions, CommandsNameTheirActions) {
    struct PatchCase {
        BookmarkPatch patch;
        JournalAction action;
    };
    BookmarkPatch favorite_and_tags;
    favorite_and_tags.is_favorite = true;
    favorite_and_tags.tags = std::vector<std::string>{"a"};
    BookmarkPatch tags_only;
    tags_only.tags = std::vector<std::string>{};
    BookmarkPatch favorite_only;
    favorite_only.is_favorite = false;
    BookmarkPatch clear_only;
    clear_only.collection = CollectionPatch::clear();
    BookmarkPatch notes_only;
    notes_only.notes = "n";
    const PatchCase patches[] = {
        {BookmarkPatch{}, JournalAction::keep}, {favorite_and_tags, JournalAction::edit},
        {tags_only, JournalAction::tag},        {favorite_only, JournalAction::favorite},
        {clear_only, JournalAction::move},      {notes_only, JournalAction::edit},
    };
    for (const auto& [patch, action] : patches)
        EXPECT_EQ(journal_action_for_patch(patch), action) << journal_action_name(action);

    struct BulkCase {
        BulkAction action;
        bool flag;
        JournalAction recorded;
    };
    const BulkCase bulk[] = {
        {BulkAction::move, false, JournalAction::move},
        {BulkAction::new_collection, false, JournalAction::move},
        {BulkAction::tag, false, JournalAction::tag},
        {BulkAction::favorite, false, JournalAction::favorite},
        {BulkAction::trash, false, JournalAction::trash},
        {BulkAction::restore, false, JournalAction::restore},
        {BulkAction::reading, true, JournalAction::to_reading},
        {BulkAction::reading, false, JournalAction::from_reading},
        {BulkAction::read, true, JournalAction::read},
        {BulkAction::read, false, JournalAction::unread},
        {BulkAction::finish, false, JournalAction::finished},
    };
    for (const auto& [action, flag, recorded] : bulk) {
        BulkChange change;
        change.action = action;
        change.flag = flag;
        EXPECT_EQ(journal_action_for_bulk_change(change), recorded)
            << journal_action_name(recorded);
    }
    EXPECT_EQ(journal_action_for_assistant_edit(TagBookmarkEdit{}), JournalAction::tag);
    EXPECT_EQ(journal_action_for_assistant_edit(MoveToCollectionEdit{}), JournalAction::move);
    EXPECT_EQ(journal_action_for_assistant_edit(SetFavoriteEdit{}), JournalAction::favorite);
}

TEST_F(UndoJournalTest, AChangeThatChangesNothingRecordsNothing) {
    const auto b = add("https://example.com/a");
    BulkChange favorite;
    favorite.action = BulkAction::favorite;
    favorite.flag = true;
    const std::vector<std::int64_t> ids{b.id};
    auto first = bulk_update_recorded(journal, c, ids, favorite);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->command.has_value());
    auto second = bulk_update_recorded(journal, c, ids, favorite);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->command, std::nullopt);
    EXPECT_EQ(second->result.result.count, 1);
    EXPECT_TRUE(second->result.result.bookmarks.empty());

    auto assistant =
        apply_assistant_bookmark_edit_recorded(journal, c, b.id, SetFavoriteEdit{true});
    ASSERT_TRUE(assistant.has_value());
    EXPECT_EQ(assistant->command, std::nullopt);
    EXPECT_EQ(journal.entries.size(), 1u);
}

// A random run of the person's changes, each undone in reverse order, leaves the library as
// it was (apart from the tags and collections the changes created, which undo leaves).
TEST_F(UndoJournalTest, RandomChangesUndoneInReverseRestoreTheLibrary) {
    std::vector<std::int64_t> collections{add_collection("One"), add_collection("Two"),
                                          add_collection("Three")};
    std::vector<std::int64_t> bookmarks;
    for (int i = 0; i < 24; ++i) {
        // Pairs of addresses with one link key, so that merges find groups.
        const std::string site = "site" + std::to_string(i / 2) + ".example.org/page";
        bookmarks.push_back(add((i % 2 ? "http://www." : "https://") + site + (i % 2 ? "/" : ""),
                                "Title " + std::to_string(i))
                                .id);
    }
    // Some starting variety, written without the journal.
    for (std::size_t i = 0; i < bookmarks.size(); i += 3) {
        BookmarkPatch p;
        p.tags = std::vector<std::string>{"start", "t" + std::to_string(i % 4)};
        p.collection = CollectionPatch::set(collections[i % 3]);
        p.notes = "note " + std::to_string(i);
        ASSERT_TRUE(update_bookmark_fields(c, bookmarks[i], p).has_value());
    }
    const auto start_tags = scalar_int(c, "SELECT max(id) FROM tags");
    const auto start_collections = scalar_int(c, "SELECT max(id) FROM collections");
    const LibraryDump start = dump_library(c);
    ASSERT_TRUE(start.contains("bookmarks") && start.contains("bookmark_tags") &&
                start.contains("tags") && start.contains("collections"));

    std::mt19937 random(20240611);
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const auto some_ids = [&] {
        std::vector<std::int64_t> ids;
        for (const auto id : bookmarks)
            if (pick(3) == 0)
                ids.push_back(id);
        ids.push_back(bookmarks[pick(bookmarks.size())]);
        return ids;
    };
    const std::vector<std::string> tag_pool{"alpha", "beta", "start", "gamma", "t1"};

    std::vector<std::uint64_t> recorded;
    int new_collections = 0;
    for (int step = 0; step < 90; ++step) {
        std::optional<std::uint64_t> command;
        const std::int64_t one = bookmarks[pick(bookmarks.size())];
        switch (pick(6)) {
            case 0: {
                BookmarkPatch p;
                if (pick(2))
                    p.title = "Edited " + std::to_string(step);
                if (pick(2))
                    p.notes = pick(2) ? "" : "notes " + std::to_string(step);
                if (pick(2))
                    p.is_favorite = pick(2) == 0;
                if (pick(2))
                    p.tags = std::vector<std::string>{tag_pool[pick(5)], tag_pool[pick(5)]};
                if (pick(2))
                    p.collection = pick(3) ? CollectionPatch::set(collections[pick(3)])
                                           : CollectionPatch::clear();
                auto r = update_bookmark_recorded(journal, c, one, p);
                ASSERT_TRUE(r.has_value()) << r.error().message;
                command = r->command;
                break;
            }
            case 1:
            case 2: {
                BulkChange change;
                change.action = static_cast<BulkAction>(pick(9));
                change.flag = pick(2) == 0;
                change.collection_id = pick(4) ? std::optional(collections[pick(3)]) : std::nullopt;
                change.name = change.action == BulkAction::new_collection
                                  ? "Made " + std::to_string(++new_collections)
                                  : tag_pool[pick(5)];
                auto r = bulk_update_recorded(journal, c, some_ids(), change);
                ASSERT_TRUE(r.has_value()) << r.error().message;
                command = r->command;
                break;
            }
            case 3: {
                auto r = pick(2) ? trash_bookmark_recorded(journal, c, one)
                                 : restore_bookmark_recorded(journal, c, one);
                ASSERT_TRUE(r.has_value()) << r.error().message;
                command = r->command;
                break;
            }
            case 4: {
                const AssistantEdit edits[] = {
                    TagBookmarkEdit{{tag_pool[pick(5)], "Assist"}},
                    MoveToCollectionEdit{pick(2) ? std::optional(collections[pick(3)])
                                                 : std::nullopt},
                    SetFavoriteEdit{pick(2) == 0}};
                auto r = apply_assistant_bookmark_edit_recorded(journal, c, one, edits[pick(3)]);
                // Assistants never edit the trash.
                if (!r) {
                    ASSERT_EQ(r.error().kind, DbError::Kind::no_row);
                    break;
                }
                command = r->command;
                break;
            }
            case 5: {
                auto groups = list_duplicate_groups(c);
                ASSERT_TRUE(groups.has_value());
                if (groups->empty())
                    break;
                const auto& g = (*groups)[pick(groups->size())];
                MergeGroup merge{g.main, {}};
                for (std::size_t i = 1; i < g.bookmarks.size(); ++i)
                    merge.others.push_back(g.bookmarks[i].id);
                auto r = merge_duplicates_recorded(journal, c, std::span(&merge, 1));
                ASSERT_TRUE(r.has_value()) << r.error().message;
                command = r->command;
                break;
            }
        }
        if (command)
            recorded.push_back(*command);
    }
    ASSERT_GT(recorded.size(), 40u);
    ASSERT_NE(dump_library(c), start);

    const std::vector<std::string> words{"alpha", "beta",    "gamma", "start", "Edited",
                                         "notes", "Title 1", "site3", "Assist"};
    for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
        const auto outcome = undo(*it);
        ASSERT_TRUE(std::holds_alternative<UndoUndone>(outcome)) << "entry " << *it;
        expect_index_follows_rows(c, words);
    }
    EXPECT_TRUE(journal.entries.empty());

    // What the changes created stays: tags that now carry nothing, and the new collections,
    // now empty again.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmark_tags WHERE tag_id > " +
                                std::to_string(start_tags)),
              0);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks WHERE collection_id > " +
                                std::to_string(start_collections)),
              0);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM collections WHERE id > " +
                                std::to_string(start_collections)),
              new_collections);
    ASSERT_TRUE(c.execute("DELETE FROM tags WHERE id > ?1", start_tags).has_value());
    ASSERT_TRUE(c.execute("DELETE FROM collections WHERE id > ?1", start_collections).has_value());
    const LibraryDump end = dump_library(c);
    for (const auto& [table, rows] : start)
        EXPECT_EQ(end.at(table), rows) << table;
    EXPECT_EQ(end.size(), start.size());
}

}  // namespace
}  // namespace nt::store
