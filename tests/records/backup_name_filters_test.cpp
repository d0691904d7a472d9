#include "records/backup_name_filters.hpp"

#include <gtest/gtest.h>

#include "core/time.hpp"

namespace nt::records {
namespace {

using namespace std::chrono;

TEST(AutomaticCopyFilter, NameCarriesTheTime) {
    const auto copy = automatic_copy_entry("/data/backups/noraltac.auto-20250301-081530.db");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->path, "/data/backups/noraltac.auto-20250301-081530.db");
    EXPECT_EQ(copy->taken_at, local_days{2025y / 3 / 1} + 8h + 15min + 30s);

    const char* skipped[] = {
        "noraltac.auto-20250301-081530.db.partial",
        "Noraltac.auto-20250301-081530.db",
        "noraltac.auto-.db",
        "noraltac.auto-20251301-081530.db",
        "noraltac.auto-20250230-081530.db",
        "noraltac.auto-20250301-241530.db",
        "noraltac.auto-20250301T081530.db",
        "noraltac.auto-2025031-081530.db",
        "noraltac.auto-+2025301-081530.db",
        "noraltac.auto-20250301-081530x.db",
        "noraltac.before-v15.db",
        "noraltac.auto-2025\xFF"
        "301-081530.db",
    };
    for (const char* name : skipped)
        EXPECT_FALSE(automatic_copy_entry(std::filesystem::path("/b") / name)) << name;
}

TEST(ArchiveNames, FileNamesAndBucketKeys) {
    const UtcTime at = sys_days{2025y / 3 / 1} + 8h + 15min + 30s;
    struct Case {
        const char* name;
        std::optional<ArchiveName> parsed;
    };
    const Case cases[] = {
        {"noraltac-desk-20250301T081530Z.zip", ArchiveName{"desk", at, false}},
        {"noraltac-my-desk-20250301T081530Z.nta", ArchiveName{"my-desk", at, true}},
        {"noraltac--20250301T081530Z.zip", std::nullopt},
        {"noraltac-20250301T081530Z.zip", std::nullopt},
        {"noraltac-desk-20250301T081530.zip", std::nullopt},
        {"noraltac-desk-20250301T081530Z.ZIP", std::nullopt},
        {"noraltac-desk-20250229T081530Z.zip", std::nullopt},
        {"noraltac-desk-20250301T081530Z.tar", std::nullopt},
        {"other-desk-20250301T081530Z.zip", std::nullopt},
        {".zip", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_archive_file_name(c.name), c.parsed) << c.name;

    EXPECT_EQ(parse_bucket_archive_key("c-1/noraltac-desk-20250301T081530Z.nta"),
              (ParsedArchiveKey{"c-1", {"desk", at, true}}));
    for (const char* key :
         {"keys/noraltac-desk-20250301T081530Z.zip", "/noraltac-desk-20250301T081530Z.zip",
          "c-1/x/noraltac-desk-20250301T081530Z.zip", "noraltac-desk-20250301T081530Z.zip",
          "c-1/keys.json"})
        EXPECT_FALSE(parse_bucket_archive_key(key)) << key;
}

TEST(FolderArchiveFilter, KeepsTheListedTime) {
    const UtcTime modified = sys_days{2025y / 3 / 2};
    const auto entry =
        folder_archive_entry("/mnt/usb/noraltac-desk-20250301T081530Z.zip", modified);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->file_name, "noraltac-desk-20250301T081530Z.zip");
    EXPECT_EQ(entry->path, "/mnt/usb/noraltac-desk-20250301T081530Z.zip");
    EXPECT_EQ(entry->parsed.computer, "desk");
    EXPECT_EQ(entry->modified, modified);
    EXPECT_FALSE(folder_archive_entry("/mnt/usb/notes.txt", modified));
    EXPECT_FALSE(folder_archive_entry("/mnt/usb/noraltac-d\xFF-20250301T081530Z.zip", modified));
}

TEST(BucketArchiveFilter, OnlyThisComputersArchives) {
    const std::vector<std::string> listing = {
        "c-2/noraltac-laptop-20250301T081530Z.zip",
        "keys/66687aadf862bd77.json",
        "c-1/noraltac-desk-20250302T000000Z.nta",
        "c-10/noraltac-desk-20250303T000000Z.zip",
    };
    std::vector<BucketArchive> kept;
    for (const auto& key : listing)
        if (auto a = bucket_archive_entry(key, "c-1"))
            kept.push_back(*a);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].key, "c-1/noraltac-desk-20250302T000000Z.nta");
    EXPECT_EQ(kept[0].created_at, UtcTime{sys_days{2025y / 3 / 2}});
    EXPECT_TRUE(kept[0].sealed);
}

}  // namespace
}  // namespace nt::records
