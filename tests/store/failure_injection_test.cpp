// Every write of the library, failed at each of its SQLite calls in turn: the failure comes
// back as the error, nothing of the write is kept, no transaction stays open and the same
// write works on the next try.

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <map>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "sqlite3.h"
#include "store/bookmark_writes.hpp"
#include "store/collection_moves.hpp"
#include "store/collections.hpp"
#include "store/db.hpp"
#include "store/duplicates.hpp"
#include "store/library_copies.hpp"
#include "store/library_restore.hpp"
#include "store/restore_test_support.hpp"
#include "store/tags.hpp"
#include "store/trash.hpp"
#include "store/undo_journal.hpp"

namespace nt::store::testing {
namespace {

namespace fs = std::filesystem;

// What an operation answered: success, or its error's code (when it keeps one) and text.
struct Outcome {
    bool ok = true;
    std::optional<int> code;
    std::string text;
};

template <typename T>
Outcome outcome_of(const db::DbResult<T>& r) {
    if (r)
        return {};
    return {false, r.error().extended_code, r.error().message};
}
template <typename T>
Outcome outcome_of(const CollectionResult<T>& r) {
    if (r)
        return {};
    if (r.error().kind != CollectionError::Kind::Database)
        return {false, std::nullopt, collection_error_message(r.error())};
    return {false, r.error().database.extended_code, r.error().database.message};
}
Outcome outcome_of(const MigrationOutcome& r) {
    if (r.kind == MigrationOutcome::Kind::success)
        return {};
    return {false, std::nullopt, r.error};
}
Outcome outcome_of(const RestoreResult& r) {
    if (r)
        return {};
    return std::visit(
        [](const auto& e) -> Outcome {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, RestoreRefused>) {
                // A copy that cannot be read is refused with the reason.
                if (const auto* unreadable = std::get_if<FileUnreadable>(&e.problem))
                    return {false, std::nullopt, unreadable->detail};
                return {false, std::nullopt, "refused for another reason"};
            }
            else
                return {false, std::nullopt, e.text};
        },
        r.error());
}

// One library folder: the library and what an operation was given.
struct Library {
    fs::path folder;
    db::Connection connection;
    UndoJournal journal;
    // Row ids by url and by collection name, read before the failure is armed.
    std::map<std::string, std::int64_t> bookmarks;
    std::map<std::string, std::int64_t> collections;

    void read_ids() {
        for (auto [table, column, into] :
             {std::tuple{"bookmarks", "url", &bookmarks}, std::tuple{"collections", "name", &collections}}) {
            auto st = connection.prepare(std::string("SELECT id, ") + column + " FROM " + table);
            ASSERT_TRUE(st.has_value());
            ASSERT_TRUE(st->for_each_row([&](const db::Row& row) {
                (*into)[*row.get<std::string>(1)] = *row.get<std::int64_t>(0);
            }));
        }
    }
    std::int64_t bookmark(const std::string& url) const { return bookmarks.at(url); }
    std::int64_t collection(const std::string& name) const { return collections.at(name); }

    LibraryPaths paths() const { return {folder / "noraltac.db", folder / "backups"}; }
};

// Opens the file as the application sets up its connection, without the open's own
// migrations and tag clean-up (they would run before the failure is armed).
db::Connection open_connection(const fs::path& db_path) {
    auto c = db::Connection::open(db_path.string());
    EXPECT_TRUE(c.has_value());
    if (!c)
        return {};
    EXPECT_TRUE(c->exec_batch(k_library_connection_options).has_value());
    const LibraryHooks hooks = library_sql_hooks();
    EXPECT_TRUE(hooks.register_functions(*c).has_value());
    EXPECT_TRUE(hooks.register_sort_functions(*c).has_value());
    EXPECT_TRUE(c->busy_timeout(k_library_busy_timeout_ms).has_value());
    return std::move(*c);
}

std::int64_t id_of(db::Connection& c, std::string_view sql) {
    return scalar_int(c, sql);
}

// A library with a little of everything: keyed and unkeyed collections two levels deep,
// bookmarks in them with tags, a duplicate pair, the trash, and tag names an older version
// wrote.
void fill_library(db::Connection& c) {
    auto a = insert_collection_last(c, "A", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(a.has_value());
    exec_or_fail(c, "UPDATE collections SET position_key = 'a0' WHERE name = 'A'");
    ASSERT_TRUE(insert_collection_last(c, "B", std::nullopt, std::nullopt, std::nullopt));
    exec_or_fail(c, "UPDATE collections SET position_key = 'a1' WHERE name = 'B'");
    ASSERT_TRUE(insert_collection_last(c, "A1", a->id, std::nullopt, std::nullopt));
    ASSERT_TRUE(insert_collection_last(c, "A2", a->id, std::nullopt, std::nullopt));
    exec_or_fail(c, "UPDATE collections SET position_key = 'a' || id WHERE parent_id IS NOT NULL");
    const char* urls[] = {"https://one.example/", "https://two.example/a",
                          "https://dup.example/page", "https://dup.example/page?utm_source=x",
                          "https://three.example/", "https://gone.example/"};
    int n = 0;
    for (const char* url : urls) {
        NewBookmark link;
        link.url = url;
        link.title = "Title " + std::to_string(n);
        link.domain = "example.com";
        link.collection_id = n % 2 == 0 ? std::optional<std::int64_t>(a->id) : std::nullopt;
        link.tags = std::vector<std::string>{"shared", "tag " + std::to_string(n)};
        ASSERT_TRUE(insert_bookmark_unless_url_exists(c, link).has_value()) << url;
        ++n;
    }
    exec_or_fail(c,
                 "UPDATE bookmarks SET created_at = '2024-01-0' || id || 'T00:00:00.000Z'");
    ASSERT_TRUE(move_bookmark_to_trash(c, id_of(c, "SELECT id FROM bookmarks WHERE url = "
                                                   "'https://gone.example/'")));
    ASSERT_TRUE(move_bookmark_to_trash(c, id_of(c, "SELECT id FROM bookmarks WHERE url = "
                                                   "'https://three.example/'")));
    // Names as an older version or a sync may have left them.
    exec_or_fail(c,
                 "INSERT INTO tags (uid, name, created_at) VALUES "
                 "('0190a5e0-0000-7000-8000-0000000000a1', 'News', '2024-01-01T00:00:00.000Z'),"
                 "('0190a5e0-0000-7000-8000-0000000000a2', 'news ', '2024-01-01T00:00:00.000Z'),"
                 "('0190a5e0-0000-7000-8000-0000000000a3', '  ', '2024-01-01T00:00:00.000Z');"
                 "INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT b.id, t.id FROM "
                 "bookmarks b, tags t WHERE t.uid LIKE '0190a5e0-0000-7000-8000-0000000000a%'");
}


struct Operation {
    const char* name;
    // Builds the library folder the operation starts from, once.
    std::function<void(const fs::path& folder)> build;
    // Runs unarmed before each try (state that lives outside the file, such as the journal).
    std::function<void(Library&)> before;
    std::function<Outcome(Library&)> run;
    // For writes with steps that are allowed to fail (written to the error stream and
    // passed over): whether the write did its work anyway when it answered success.
    std::function<bool(Library&)> done_anyway;
};

void build_filled(const fs::path& folder) {
    auto opened = open_library({folder / "noraltac.db", folder / "backups"}, library_migrations(),
                               15, library_sql_hooks());
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    fill_library(opened->connection);
}

void record_an_edit(Library& lib) {
    BookmarkPatch patch;
    patch.title = "Edited";
    patch.tags = std::vector<std::string>{"fresh"};
    auto& c = lib.connection;
    ASSERT_TRUE(update_bookmark_recorded(lib.journal, c, lib.bookmark("https://one.example/"), patch));
    ASSERT_TRUE(trash_bookmark_recorded(lib.journal, c, lib.bookmark("https://two.example/a")));
}

std::vector<Operation> operations() {
    std::vector<Operation> ops;
    ops.push_back({"insert a bookmark with tags", build_filled, {}, [](Library& lib) {
                       NewBookmark link;
                       link.url = "https://new.example/";
                       link.title = "New";
                       link.domain = "new.example";
                       link.collection_id = lib.collection("B");
                       link.tags = std::vector<std::string>{"shared", "Brand New"};
                       return outcome_of(insert_bookmark_unless_url_exists(lib.connection, link));
                   }});
    ops.push_back({"edit a bookmark", build_filled, {}, [](Library& lib) {
                       BookmarkPatch patch;
                       patch.title = "Changed";
                       patch.notes = "notes";
                       patch.is_favorite = true;
                       patch.tags = std::vector<std::string>{"other", "shared"};
                       auto& c = lib.connection;
                       return outcome_of(update_bookmark_recorded(
                           lib.journal, c, lib.bookmark("https://one.example/"), patch));
                   }});
    ops.push_back({"bulk tag", build_filled, {}, [](Library& lib) {
                       auto& c = lib.connection;
                       const std::vector<std::int64_t> ids{lib.bookmark("https://one.example/"),
                                                           lib.bookmark("https://two.example/a")};
                       BulkChange change;
                       change.action = BulkAction::tag;
                       change.name = "Bulk";
                       return outcome_of(bulk_update_recorded(lib.journal, c, ids, change));
                   }});
    ops.push_back({"bulk move into a new collection", build_filled, {}, [](Library& lib) {
                       auto& c = lib.connection;
                       const std::vector<std::int64_t> ids{lib.bookmark("https://one.example/"),
                                                           lib.bookmark("https://two.example/a")};
                       BulkChange change;
                       change.action = BulkAction::new_collection;
                       change.name = "Fresh";
                       return outcome_of(bulk_update_recorded(lib.journal, c, ids, change));
                   }});
    ops.push_back({"bulk trash", build_filled, {}, [](Library& lib) {
                       auto& c = lib.connection;
                       const std::vector<std::int64_t> ids{lib.bookmark("https://one.example/"),
                                                           lib.bookmark("https://two.example/a")};
                       BulkChange change;
                       change.action = BulkAction::trash;
                       return outcome_of(bulk_update_recorded(lib.journal, c, ids, change));
                   }});
    ops.push_back({"trash one", build_filled, {}, [](Library& lib) {
                       auto& c = lib.connection;
                       return outcome_of(trash_bookmark_recorded(
                           lib.journal, c, lib.bookmark("https://one.example/")));
                   }});
    ops.push_back({"restore from the trash", build_filled, {}, [](Library& lib) {
                       auto& c = lib.connection;
                       return outcome_of(restore_bookmark_recorded(
                           lib.journal, c, lib.bookmark("https://gone.example/")));
                   }});
    ops.push_back({"purge the trash", build_filled, {}, [](Library& lib) {
                       return outcome_of(purge_trashed_bookmarks(lib.connection, PurgeAll{}));
                   }});
    ops.push_back({"move a collection", build_filled, {}, [](Library& lib) {
                       auto& c = lib.connection;
                       return outcome_of(move_collection_in_tree(c, lib.collection("A2"),
                                                                 lib.collection("B"), std::nullopt));
                   }});
    ops.push_back({"move a collection before a sibling", build_filled, {}, [](Library& lib) {
                       auto& c = lib.connection;
                       return outcome_of(move_collection_in_tree(c, lib.collection("B"),
                                                                 std::nullopt, lib.collection("A")));
                   }});
    ops.push_back({"delete a collection", build_filled, {}, [](Library& lib) {
                       auto& c = lib.connection;
                       return outcome_of(delete_collection_lift_children(c, lib.collection("A")));
                   }});
    ops.push_back({"create a collection", build_filled, {}, [](Library& lib) {
                       auto& c = lib.connection;
                       return outcome_of(create_collection_checked(c, "New one", lib.collection("A"),
                                                                   "green", "folder"));
                   }});
    ops.push_back({"clean up tag names", build_filled, {}, [](Library& lib) {
                       return outcome_of(clean_tag_names_in_transaction(lib.connection));
                   }});
    ops.push_back({"merge duplicates", build_filled, {}, [](Library& lib) {
                       auto& c = lib.connection;
                       const std::vector<MergeGroup> groups{
                           {lib.bookmark("https://dup.example/page"),
                            {lib.bookmark("https://dup.example/page?utm_source=x")}}};
                       return outcome_of(merge_duplicates_recorded(lib.journal, c, groups));
                   }});
    ops.push_back({"undo", build_filled, record_an_edit, [](Library& lib) {
                       return outcome_of(
                           undo_journal_entry(lib.journal, lib.connection, std::nullopt));
                   }});
    ops.push_back({"undo an older entry", build_filled, record_an_edit, [](Library& lib) {
                       const auto first = lib.journal.entries.front().id;
                       return outcome_of(undo_journal_entry(lib.journal, lib.connection, first));
                   }});
    ops.push_back({"migrations",
                   [](const fs::path& folder) {
                       fs::create_directories(folder / "backups");
                       build_library((folder / "noraltac.db").string(), 1);
                       auto c = open_fixture((folder / "noraltac.db").string());
                       insert_bookmark_for_test(c, "https://old.example/", "Old");
                       insert_bookmark_for_test(c, "https://old.example/b", "Older");
                       exec_or_fail(c,
                                    "INSERT INTO tags (uid, name, created_at) VALUES "
                                    "('u1', 'Old Tag', '2024-01-01T00:00:00.000Z');"
                                    "INSERT INTO bookmark_tags SELECT id, 1 FROM bookmarks");
                   },
                   {},
                   [](Library& lib) {
                       return outcome_of(migrate_library_with_backup(
                           library_migrations(), 15, lib.connection, lib.paths().backups_folder));
                   }});
    ops.push_back({"restore a copy into the open library",
                   [](const fs::path& folder) {
                       build_filled(folder);
                       // The copy: another library with its own content.
                       const fs::path other = folder.parent_path() / (folder.filename().string() + "-other");
                       {
                           auto opened = open_library({other / "noraltac.db", other / "backups"},
                                                      library_migrations(), 15, library_sql_hooks());
                           ASSERT_TRUE(opened.has_value());
                           insert_bookmark_for_test(opened->connection, "https://copy.example/",
                                                    "In the copy");
                       }
                       auto made = copy_library_to_file_if_sound(
                           {other / "noraltac.db", other / "backups"}, folder / "copy.db");
                       ASSERT_TRUE(made.has_value()) << made.error().message;
                       fs::remove_all(other);
                   },
                   {},
                   [](Library& lib) {
                       ReplacedLibraryCarryOver carry{
                           [](db::Connection&, const fs::path&) -> db::DbResult<void> { return {}; },
                           [](db::Connection&, const SyncSettings&,
                              const fs::path&) -> db::DbResult<void> { return {}; }};
                       RestoreHooks hooks;
                       hooks.wait = [](std::chrono::milliseconds) {};
                       return outcome_of(restore_backup_into_open_library(
                           lib.connection, lib.paths(), lib.folder / "copy.db", carry, hooks));
                   },
                   // Reading the replaced library's sync settings, carrying them over and
                   // cleaning the restored tag names may fail without failing the restore.
                   [](Library& lib) {
                       return text_of(lib.connection, "SELECT group_concat(url) FROM bookmarks") ==
                              "https://copy.example/";
                   }});
    return ops;
}

// The lines only one of the two dumps has, marked - (before) and + (after); empty when equal.
std::string dump_difference(const std::string& before, const std::string& after) {
    auto lines = [](const std::string& text) {
        std::multiset<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.insert(line);
        return out;
    };
    const auto a = lines(before);
    const auto b = lines(after);
    std::vector<std::string> gone;
    std::vector<std::string> added;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(gone));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
    std::string out;
    for (const auto& line : gone)
        out += "- " + line.substr(0, 200) + "\n";
    for (const auto& line : added)
        out += "+ " + line.substr(0, 200) + "\n";
    return out;
}

const char* site_name(db::FaultSite site) {
    switch (site) {
        case db::FaultSite::prepare:
            return "prepare";
        case db::FaultSite::step:
            return "step";
        case db::FaultSite::exec:
            return "exec";
    }
    return "?";
}

// Each failing call costs a fresh copy of the library, two dumps and a second run, so an
// operation of several hundred calls takes most of a minute under the sanitizers. With
// NT_FAULT_EVERY_CALL set (the long test) every call fails in turn; otherwise each of the
// first 48 calls of a site fails, and past them every third call, each site starting at
// another of the three.
bool failing_call_is_tried(db::FaultSite site, std::uint64_t nth) {
    static const bool every_call = std::getenv("NT_FAULT_EVERY_CALL") != nullptr;
    constexpr std::uint64_t k_each_of_the_first = 48;
    if (every_call || nth <= k_each_of_the_first)
        return true;
    return nth % 3 == static_cast<std::uint64_t>(site);
}

class FailureInjection : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FailureInjection, EveryCallOfTheWriteFailsCleanly) {
    const TempFolder temp;
    const fs::path root(temp.file("ops"));
    constexpr int k_codes[] = {SQLITE_IOERR_WRITE, SQLITE_FULL, SQLITE_BUSY};
    const auto all = operations();
    ASSERT_LT(GetParam(), all.size());
    const Operation& op = all[GetParam()];
    {
        SCOPED_TRACE(op.name);
        const fs::path pristine = root / "pristine";
        fs::create_directories(pristine);
        op.build(pristine);
        if (::testing::Test::HasFatalFailure())
            return;
        // Everything in the main file, so that copying the folder copies the library.
        {
            auto c = open_connection(pristine / "noraltac.db");
            exec_or_fail(c, "PRAGMA wal_checkpoint(TRUNCATE)");
        }
        for (const auto site : {db::FaultSite::prepare, db::FaultSite::step, db::FaultSite::exec}) {
            for (std::uint64_t nth = 1;; ++nth) {
                if (!failing_call_is_tried(site, nth))
                    continue;
                const int code = k_codes[nth % std::size(k_codes)];
                SCOPED_TRACE(std::string(site_name(site)) + " " + std::to_string(nth) + " fails with " +
                             sqlite3_errstr(code));
                const fs::path work = root / "work";
                fs::remove_all(work);
                fs::copy(pristine, work, fs::copy_options::recursive);
                Library lib{work, open_connection(work / "noraltac.db"), {}};
                lib.read_ids();
                if (op.before)
                    op.before(lib);
                const std::string before = dump_library(lib.connection);
                const auto journal_size = lib.journal.entries.size();

                db::arm_fault(site, nth, code);
                const Outcome got = op.run(lib);
                const db::FaultReport report = db::disarm_fault();

                if (!report.fired) {
                    // The operation needs fewer calls than nth: it ran through unharmed.
                    EXPECT_TRUE(got.ok) << got.text;
                    break;
                }
                if (got.ok && op.done_anyway) {
                    EXPECT_TRUE(op.done_anyway(lib)) << "a passed-over failure changed the result";
                    EXPECT_FALSE(lib.connection.in_transaction());
                    continue;
                }
                ASSERT_FALSE(got.ok) << "the failure was reported as success";
                if (got.code) {
                    EXPECT_EQ(*got.code, code) << got.text;
                } else {
                    EXPECT_NE(got.text.find(sqlite3_errstr(code)), std::string::npos) << got.text;
                }
                EXPECT_FALSE(lib.connection.in_transaction());
                EXPECT_EQ(dump_difference(before, dump_library(lib.connection)), "");
                EXPECT_EQ(lib.journal.entries.size(), journal_size);

                const Outcome again = op.run(lib);
                EXPECT_TRUE(again.ok) << again.text;
                if (::testing::Test::HasFailure())
                    return;  // one report per fault is enough to read
                ASSERT_LT(nth, 2000u) << "the operation never ran through";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, FailureInjection,
                         ::testing::Range(std::size_t{0}, operations().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                             std::string name;
                             for (const char c : std::string(operations()[param.param].name))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(FaultInjection, IsInertUnlessArmed) {
    const TempFolder temp;
    auto c = db::Connection::open(temp.file("x.db"));
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->exec_batch("CREATE TABLE t (x)").has_value());
    db::arm_fault(db::FaultSite::step, 2, SQLITE_FULL);
    EXPECT_TRUE(c->execute("INSERT INTO t VALUES (1)").has_value());
    const auto failed = c->execute("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().extended_code, SQLITE_FULL);
    EXPECT_EQ(failed.error().message, "database or disk is full");
    EXPECT_TRUE(c->execute("INSERT INTO t VALUES (3)").has_value());
    const auto report = db::disarm_fault();
    EXPECT_TRUE(report.fired);
    EXPECT_EQ(report.calls, 3u);
    EXPECT_TRUE(c->execute("INSERT INTO t VALUES (4)").has_value());
    EXPECT_EQ(text_of(*c, "SELECT group_concat(x) FROM t"), "1,3,4");
}

}  // namespace
}  // namespace nt::store::testing
