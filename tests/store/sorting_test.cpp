#include "store/sorting.hpp"

#include <gtest/gtest.h>

namespace nt::store {
namespace {

TEST(SortCollator, SecondaryStrengthOrder) {
    const auto c = SortCollator::make("en");
    const auto key = [&](std::string_view s) { return *c.sort_key(s); };
    EXPECT_EQ(key("apple"), key("Apple"));
    EXPECT_LT(key("resume"), key("résumé"));
    EXPECT_LT(key("apple"), key("Banana"));
    EXPECT_LT(key(""), key("a"));
    EXPECT_FALSE(c.sort_key("\xff").has_value());
}

TEST(SortCollator, TailorsPerLanguageAndFallsBackToRoot) {
    // Swedish sorts "ö" after "z"; the root collation sorts it with "o".
    const auto sv = SortCollator::make("sv");
    const auto root = SortCollator::make("");
    EXPECT_GT(*sv.sort_key("ö"), *sv.sort_key("z"));
    EXPECT_LT(*root.sort_key("ö"), *root.sort_key("z"));
    for (std::string_view bad : {"", "not a tag!", "x-"}) {
        const auto c = SortCollator::make(bad);
        EXPECT_EQ(c.sort_key("ö"), root.sort_key("ö")) << bad;
    }
    const std::string long_text(5000, 'x');
    EXPECT_TRUE(root.sort_key(long_text).has_value());
}

TEST(SortCollator, SiteKeyIgnoresLeadingWww) {
    const auto c = SortCollator::make("en");
    EXPECT_EQ(c.site_key("www.example.com"), c.sort_key("example.com"));
    EXPECT_EQ(c.site_key("WwW.example.com"), c.sort_key("example.com"));
    EXPECT_EQ(c.site_key("www"), c.sort_key("www"));
    EXPECT_EQ(c.site_key("www."), c.sort_key(""));
    EXPECT_FALSE(collation_data_version().empty());
}

}  // namespace
}  // namespace nt::store
