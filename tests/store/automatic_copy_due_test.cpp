/*
 * Checks when the next automatic library copy is due and how a SHA-256 digest is written as text.
 * The due cases fill a temporary folder with named files and ask with a fixed current time, so the
 * answer depends on the names and not on the clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/db_test_support.hpp"
#include "store/library_copies.hpp"

namespace nt::store {
namespace {

using namespace std::chrono;

TEST(AutomaticCopyDue, FollowsTheNewestCopyByTheTimeInItsName) {
    const sys_seconds now = sys_days{2026y / 12 / 15} + 10h;
    struct Case {
        std::vector<std::string> files;
        bool due;
    };
    const Case cases[] = {
        {{}, true},
        {{automatic_copy_name(now - 23h)}, false},
        {{automatic_copy_name(now - 86399s)}, false},
        {{automatic_copy_name(now - 24h)}, true},
        // A copy named while the clock ran ahead does not hold the next copy back, nor
        // hide the copies made before it.
        {{automatic_copy_name(now + 48h)}, true},
        {{automatic_copy_name(now + 48h), automatic_copy_name(now - 2h)}, false},
        {{automatic_copy_name(now + 1s), automatic_copy_name(now - 25h)}, true},
        {{automatic_copy_name(now)}, false},
        {{automatic_copy_name(now - 72h), automatic_copy_name(now - 1h)}, false},
        // Only automatic copies count, whatever else the folder holds.
        {{"noraltac.before-v15.db", "noraltac.auto-x.db", "notes.txt"}, true},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps the files of one case from counting in the next.
        db::testing::TempFolder folder;
        // Every file is written just now with the same content, so only its name can make it look
        // old.
        for (const auto& name : c.files)
            std::ofstream(folder.file(name)) << "x";
        EXPECT_EQ(automatic_copy_due(std::filesystem::path(folder.file("")), now), c.due)
            << ::testing::PrintToString(c.files);
    }
    // A folder that does not exist counts as one without copies.
    EXPECT_TRUE(automatic_copy_due("/nonexistent/folder", now));
}

TEST(Sha256Hex, LowerCaseDigitsTwoPerByte) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The explicit length keeps the zero byte; without it the view would end there and only "a"
    // would be hashed.
    EXPECT_EQ(sha256_hex(std::string_view("a\0b", 3)),
              "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

}  // namespace
}  // namespace nt::store
