/*
 * Table-driven checks of two functions that either accept text or refuse it: one brings timestamps
 * to a single UTC form with milliseconds, the other turns a backup copy's name into a path in a
 * given folder. A refusal is a result that tests false. The timestamp cases need no setup, while
 * the path cases run against real files in a scratch folder.
 */
#include "library_io/json_check.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "library_io/backup_copies.hpp"

namespace nt::library_io {
namespace {

namespace fs = std::filesystem;

// An offset is subtracted to reach UTC, so 00:30 at -01:00 becomes 01:30Z. Extra fraction digits
// are cut, not rounded: .123999 gives .123.
TEST(NormalizeTimestampText, RewritesInstantsInTheStoredForm) {
    const struct {
        const char* text;
        const char* stored;  // nullptr: refused
    } cases[] = {
        {"2024-03-01T12:00:00Z", "2024-03-01T12:00:00.000Z"},
        {" 2024-03-01T12:00:00+02:00 ", "2024-03-01T10:00:00.000Z"},
        {"2024-03-01T00:30:00-01:00", "2024-03-01T01:30:00.000Z"},
        {"2024-03-01T12:00:00.123999Z", "2024-03-01T12:00:00.123Z"},
        {"2024-03-01t12:00:00z", "2024-03-01T12:00:00.000Z"},
        {"2024-03-01", nullptr},
        {"2024-03-01T12:00:00", nullptr},
        {"2024-02-30T12:00:00Z", nullptr},
        {"", nullptr},
        // A time already in the stored form is kept as written only when it names a real
        // moment.
        {"2024-02-29T23:59:59.999Z", "2024-02-29T23:59:59.999Z"},
        {"0000-01-01T00:00:00.000Z", "0000-01-01T00:00:00.000Z"},
        {"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999Z"},
        {"2024-01-01t00:00:00.000Z", "2024-01-01T00:00:00.000Z"},
        {"2024-01-01T00:00:00.000z", "2024-01-01T00:00:00.000Z"},
        {"\xC2\xA0" "2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.000Z"},
        {"2023-02-29T00:00:00.000Z", nullptr},
        {"2024-04-31T00:00:00.000Z", nullptr},
        {"2024-13-01T00:00:00.000Z", nullptr},
        {"2024-01-01T24:00:00.000Z", nullptr},
        {"2024-01-01T23:60:00.000Z", nullptr},
        {"2024-01-01T23:59:60.000Z", nullptr},
        {"2024-01-01T00:00:00.0a0Z", nullptr},
        {"2024-01-01T00:00:00,000Z", nullptr},
    };
    for (const auto& c : cases) {
        const auto normal = normalize_timestamp_text(c.text);
        // Comparing whole optionals makes an unexpected refusal a failed check instead of a read
        // of an empty value.
        if (c.stored)
            EXPECT_EQ(normal, std::optional<std::string>(c.stored)) << c.text;
        else
            EXPECT_FALSE(normal) << c.text;
    }
}

TEST(BackupCopyPath, OnlyBareCopyNamesOfExistingFiles) {
    // The first refused name below repeats this folder name, so change both together.
    const fs::path folder = fs::temp_directory_path() / "nt-copy-path-test";
    // Clears what an aborted run may have left.
    fs::remove_all(folder);
    // Makes the scratch folder too, and gives a directory a copy's name to show that only files
    // count.
    fs::create_directories(folder / "noraltac.folder.db");
    std::ofstream(folder / "noraltac.auto-20240101-000000.db") << "x";
    // Exists so that its refusal must come from its name, not from absence.
    std::ofstream(folder / "notes.db") << "x";
    EXPECT_EQ(backup_copy_path(folder, "noraltac.auto-20240101-000000.db"),
              folder / "noraltac.auto-20240101-000000.db");
    // The first name leads through ".." back to the real copy, so only its form can refuse it;
    // "noraltac.gone.db" has no file behind it.
    for (const char* name :
         {"../nt-copy-path-test/noraltac.auto-20240101-000000.db", "noraltac.auto-20240101-000000.db/",
          "/tmp/noraltac.auto-20240101-000000.db", "notes.db", "noraltac.db", "noraltac.gone.db",
          "noraltac.folder.db", ".", "..", ""})
        EXPECT_FALSE(backup_copy_path(folder, name)) << name;
    fs::remove_all(folder);
}

}  // namespace
}  // namespace nt::library_io
