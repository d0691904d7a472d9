#include "gui/painting.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nt::gui {
namespace {

namespace fs = std::filesystem;

// A /dev/dri stand-in holding the named entries (plain files do for the names).
fs::path dri_with(const std::string& name, const std::vector<std::string>& entries) {
    const fs::path folder = fs::path(::testing::TempDir()) / ("dri-" + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& entry : entries)
        std::ofstream(folder / entry).put('\0');
    return folder;
}

TEST(PagePainting, OnlyARenderNodeMeansAGraphicsDriver) {
    struct Case {
        std::string name;
        std::vector<std::string> entries;
        bool software_only;
    };
    const std::vector<Case> cases = {
        {"empty", {}, true},
        {"card-only", {"card0"}, true},  // a display device without rendering (simple framebuffer)
        {"by-path-only", {"by-path"}, true},
        {"render-node", {"card0", "renderD128"}, false},
        {"second-render-node", {"card1", "renderD129"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gl_is_software_only(dri_with(c.name, c.entries)), c.software_only) << c.name;
    EXPECT_TRUE(gl_is_software_only(fs::path(::testing::TempDir()) / "no-such-dri-folder"));
}

}  // namespace
}  // namespace nt::gui
