#include "store/library_copies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "store/restore_test_support.hpp"

namespace nt::store::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

sys_seconds at(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        names.insert(e.path().filename().string());
    return names;
}

TEST(AutomaticCopyNames, RoundTripAndRefuseOtherNames) {
    EXPECT_EQ(automatic_copy_name(at(2024, 3, 9, 8, 5, 7)), "noraltac.auto-20240309-080507.db");
    EXPECT_EQ(automatic_copy_time("noraltac.auto-20240309-080507.db"), at(2024, 3, 9, 8, 5, 7));
    for (const char* other : {"noraltac.auto-latest.db", "noraltac.auto-20240230-080507.db",
                              "noraltac.auto-20240309-250507.db",
                              "noraltac.auto-20240309-080507.dbx", "noraltac.auto-.db", "notes.db"})
        EXPECT_FALSE(automatic_copy_time(other).has_value()) << other;
}

TEST(ChooseBackupsToKeep, KeepsSevenDailyThenFourWeekly) {
    // Copies at 08:00 and 20:00 on 40 days up to Sunday 2024-03-31.
    std::vector<DatedCandidate> candidates;
    for (int i = 0; i < 40; ++i) {
        const auto day = sys_days{year{2024} / March / 31} - days{i};
        for (const int hour : {8, 20}) {
            candidates.push_back(
                {std::to_string(i) + "-" + std::to_string(hour), sys_seconds{day} + hours{hour}});
        }
    }
    const auto deleted = choose_backups_to_keep(candidates);
    std::set<std::string> kept;
    for (const auto& c : candidates) {
        if (std::find(deleted.begin(), deleted.end(), c.path) == deleted.end())
            kept.insert(c.path.string());
    }
    // Daily: the 20:00 copies of March 25 to 31 (Monday to Sunday of one ISO week). Weekly:
    // the newest copy of each of the four weeks before it, each ending on a Sunday.
    EXPECT_EQ(kept, (std::set<std::string>{"0-20", "1-20", "2-20", "3-20", "4-20", "5-20", "6-20",
                                           "7-20", "14-20", "21-20", "28-20"}));
}

TEST(ChooseBackupsToKeep, CopiesOfTheCutOffWeekOlderThanTheSeventhDayGo) {
    std::vector<DatedCandidate> candidates;
    for (int i = 0; i < 9; ++i)
        candidates.push_back(
            {std::to_string(i), sys_seconds{sys_days{year{2024} / April / 10} - days{i}}});
    // April 10 2024 is a Wednesday: days 0..6 are Apr 10..4 (the 7th, Apr 4, is a Thursday of
    // the previous week); Apr 3 and 2 share that week and go; nothing earlier exists.
    const auto deleted = choose_backups_to_keep(candidates);
    EXPECT_EQ(deleted, (std::vector<fs::path>{"7", "8"}));
    const DatedCandidate same_day[] = {{"older", at(2024, 1, 1, 8)}, {"newer", at(2024, 1, 1, 20)}};
    EXPECT_EQ(choose_backups_to_keep(same_day), std::vector<fs::path>{"older"});
}

TEST(MakeAutomaticBackup, WritesTheCopyAndPrunesOnlyAutomaticCopies) {
    OpenLibraryFolder lib;
    fs::create_directories(lib.backups);
    write_file(lib.backups / "noraltac.auto-20240101-080000.db", "old");
    write_file(lib.backups / "noraltac.auto-20240101-090000.db.partial", "stale");
    write_file(lib.backups / "noraltac.auto-latest.db", "x");
    write_file(lib.backups / "noraltac.before-v15.db", "x");
    const auto made = make_automatic_backup(lib.connection, lib.backups, at(2024, 1, 1, 9));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(*made, lib.backups / "noraltac.auto-20240101-090000.db");
    EXPECT_EQ(names_in(lib.backups),
              (std::set<std::string>{"noraltac.auto-20240101-090000.db", "noraltac.auto-latest.db",
                                     "noraltac.before-v15.db"}));
    EXPECT_EQ(dump_library_file(*made), dump_library(lib.connection));
}

TEST(BackupLibraryInto, WritesAConsistentCopyThroughAPartialFile) {
    OpenLibraryFolder lib;
    lib.add("https://a.example/", "A");
    const fs::path target = lib.folder / "copies" / "x.db";
    ASSERT_TRUE(backup_library_into(lib.connection, target).has_value());
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"x.db"});
    EXPECT_EQ(dump_library_file(target), dump_library(lib.connection));
    EXPECT_EQ(backup_library_into(lib.connection, "x.db").error().message,
              "backup path has no folder");
}

TEST(BeforeRestoreCopies, NamesAreFreeAndReadBothWays) {
    TempFolder temp;
    const fs::path folder = temp.file("backups");
    fs::create_directories(folder);
    const auto first = free_before_restore_backup_path(folder);
    write_file(first, "x");
    const auto second = free_before_restore_backup_path(folder);
    EXPECT_NE(first, second);
    const auto name = first.filename().string();
    EXPECT_TRUE(name.starts_with("noraltac.before-restore-") && name.ends_with("Z.db")) << name;
    EXPECT_EQ(name.size(), std::string("noraltac.before-restore-20240101-000000000Z.db").size());
    EXPECT_TRUE(before_restore_copy_time(name).has_value());

    EXPECT_EQ(before_restore_copy_time("noraltac.before-restore-20240309-080507123Z.db"),
              sys_time<milliseconds>{at(2024, 3, 9, 8, 5, 7)} + milliseconds{123});
    EXPECT_TRUE(before_restore_copy_time("noraltac.before-restore-20240309-080507.db").has_value());
    EXPECT_FALSE(before_restore_copy_time("noraltac.before-restore-later.db").has_value());
}

TEST(BeforeRestoreCopies, PruningKeepsTheTwoNewest) {
    TempFolder temp;
    const fs::path folder = temp.file("backups");
    fs::create_directories(folder);
    for (const char* name :
         {"noraltac.before-restore-20240103-000000000Z.db",
          "noraltac.before-restore-20240101-000000000Z.db",
          "noraltac.before-restore-20240101-000000000Z.db-wal",
          "noraltac.before-restore-20240102-000000000Z.db", "noraltac.before-restore-unreadable.db",
          "noraltac.auto-20240101-000000.db"})
        write_file(folder / name, "x");
    prune_before_restore_backups(folder);
    EXPECT_EQ(names_in(folder),
              (std::set<std::string>{"noraltac.before-restore-20240103-000000000Z.db",
                                     "noraltac.before-restore-20240102-000000000Z.db",
                                     "noraltac.auto-20240101-000000.db"}));
}

}  // namespace
}  // namespace nt::store::testing
