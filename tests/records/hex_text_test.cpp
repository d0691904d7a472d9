#include "records/hex_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace nt::records {
namespace {

TEST(HexText, TwoLowerCaseDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(bytes_to_hex_text(bytes), "000fa0ff");
    EXPECT_EQ(bytes_to_hex_text({}), "");
    std::array<std::uint8_t, 32> digest{};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(i * 8 + 1);
    const auto text = bytes_to_hex_text(digest);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 6), "010911");
    EXPECT_EQ(text.substr(58), "e9f1f9");
}

TEST(CollectionPathNames, TopDownSkippingUnnamedIds) {
    const std::unordered_map<std::int64_t, std::string> all = {
        {1, "Work"}, {3, "Reading"}, {7, "Later"}};
    const std::unordered_map<std::int64_t, std::string> no_three = {{1, "Work"}, {7, "Later"}};
    const std::vector<std::int64_t> chain = {7, 3, 1};
    using Names = std::vector<std::string>;
    EXPECT_EQ(collection_path_names_from_top(chain, all), (Names{"Work", "Reading", "Later"}));
    EXPECT_EQ(collection_path_names_from_top(chain, no_three), (Names{"Work", "Later"}));
    EXPECT_EQ(collection_path_names_from_top({}, all), Names{});
    EXPECT_EQ(collection_path_names_from_top(chain, {}), Names{});
}

TEST(BookmarkFolderPath, BrowserFoldersAndBlankNames) {
    const BookmarkFolder toolbar{"Toolbar", true, false};
    const BookmarkFolder unfiled{"Other", false, true};
    const BookmarkFolder bar{"Bar", true, false};
    const BookmarkFolder plain_other{"Other", false, false};
    const BookmarkFolder work{"Work", false, false};
    const BookmarkFolder reading{"Reading", false, false};
    const BookmarkFolder reading_marked{"Reading", true, true};
    const BookmarkFolder news{"News", false, false};
    const BookmarkFolder recipes{"Recipes", false, false};
    const BookmarkFolder later{"Later", false, false};
    using Names = std::vector<std::string>;
    struct Case {
        const char* what;
        std::vector<BookmarkFolder> path;
        bool unfiled_top;
        bool toolbar_top;
        Names names;
    };
    const Case cases[] = {
        {"unfiled file, link in Other/Recipes", {unfiled, recipes}, true, true, {"Recipes"}},
        {"unfiled file, link in Toolbar/News", {toolbar, news}, true, true, {"News"}},
        {"unfiled file, link directly in Other", {unfiled}, true, true, {}},
        {"unfiled file, marked folder deeper down",
         {unfiled, BookmarkFolder{"Toolbar", true, false}, news},
         true,
         true,
         {"News"}},
        {"unfiled file, unmarked top folder kept", {work, news}, true, false, {"Work", "News"}},
        {"toolbar file, link in Bar/News", {bar, news}, false, true, {"News"}},
        {"toolbar file, top folder goes whatever its marks",
         {plain_other, recipes},
         false,
         true,
         {"Recipes"}},
        {"toolbar file, link directly in Other", {plain_other}, false, true, {}},
        {"toolbar file, marks below the top count for nothing",
         {bar, reading_marked},
         false,
         true,
         {"Reading"}},
        {"no marked top folders", {work, reading}, false, false, {"Work", "Reading"}},
        {"no marked top folders, marks below change nothing",
         {work, reading_marked},
         false,
         false,
         {"Work", "Reading"}},
        {"names are trimmed", {BookmarkFolder{"  Work ", false, false}}, false, false, {"Work"}},
        {"blank names leave the folder out",
         {work, BookmarkFolder{" ", false, false}, BookmarkFolder{"\t\u00a0", false, false}, later},
         false,
         false,
         {"Work", "Later"}},
        {"empty path", {}, true, true, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bookmark_folder_path_names(c.path, c.unfiled_top, c.toolbar_top), c.names)
            << c.what;
}

TEST(BookmarkFolderPath, MarkValue) {
    struct Case {
        const char* value;
        bool marks;
    };
    const Case cases[] = {{"true", true}, {"TRUE", true},   {"True", true}, {"yes", false},
                          {"1", false},   {"true ", false}, {"", false},    {"tru", false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_folder_mark_value(c.value), c.marks) << c.value;
}

}  // namespace
}  // namespace nt::records
