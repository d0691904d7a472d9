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
        {{automatic_copy_name(now - 24h)}, true},
        {{automatic_copy_name(now - 72h), automatic_copy_name(now - 1h)}, false},
        // Only automatic copies count, whatever else the folder holds.
        {{"noraltac.before-v15.db", "noraltac.auto-x.db", "notes.txt"}, true},
    };
    for (const auto& c : cases) {
        db::testing::TempFolder folder;
        for (const auto& name : c.files)
            std::ofstream(folder.file(name)) << "x";
        EXPECT_EQ(automatic_copy_due(std::filesystem::path(folder.file("")), now), c.due)
            << ::testing::PrintToString(c.files);
    }
    EXPECT_TRUE(automatic_copy_due("/nonexistent/folder", now));
}

}  // namespace
}  // namespace nt::store
