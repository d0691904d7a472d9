#include "store/text_match.hpp"

#include <gtest/gtest.h>

namespace nt::store {
namespace {

TEST(FoldText, LowerCasesAndFoldsYoAndFinalSigma) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"ABC xyz", "abc xyz"}, {"Ёлка", "елка"},   {"ΟΔΟΣ", "οδοσ"},     {"οδός", "οδόσ"},
        {"Straße", "straße"},   {"İ", "i\xcc\x87"}, {"Résumé", "résumé"}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fold_text(c.in), std::string(c.out)) << c.in;
    EXPECT_FALSE(fold_text("\xff").has_value());
}

TEST(TextMatcher, MatchesAsTheSearchFilterExpects) {
    struct Case {
        std::string_view query, text;
        bool match;
    };
    const Case cases[] = {
        {"Ёж", "ежевика", true},
        {"ёж", "ЁЖИК", true},
        {"ab", "xAbx", true},
        {"ab", "xaxb", false},
        {"straße", "STRASSE", false},
        {"Straße", "straße", true},
        {"abcde", "xABCDEx", true},
        {"", "anything", true},
        {"σ", "ς", true},
        {"ΟΔΟΣ", "οδος", true},
        {"е", "Ё", true},
        {"é", "E", false},
        // Longer queries: found in a lowered copy, or as they are when they have no letters.
        {"https://example.com/Long/Path", "see HTTPS://EXAMPLE.COM/long/path?x", true},
        {"https://example.com/long/path", "see https://example.com/long/pat", false},
        {"------------------------------x", "-------------------------------------X", true},
        {"------------------------------x", "------------------------------ x", false},
        {"0123456789012345678", "..0123456789012345678..", true},
        {"Ёлка-ёлка-ёлка-ёлка", "ЕЛКА-ЕЛКА-ЕЛКА-ЕЛКА", true},
    };
    for (const auto& c : cases) {
        const auto m = TextMatcher::build(c.query);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->matches(c.text), c.match) << c.query << " in " << c.text;
    }
}

TEST(TextMatcher, ChoosesVariantsOnlyForSmallSimpleCasePairs) {
    const auto ab = TextMatcher::build("ab");
    ASSERT_TRUE(ab);
    EXPECT_EQ(ab->variants(), (std::vector<std::string>{"ab", "aB", "Ab", "AB"}));
    EXPECT_TRUE(TextMatcher::build("abcd")->uses_variants());    // 16 variants
    EXPECT_FALSE(TextMatcher::build("abcde")->uses_variants());  // 32 would be needed
    EXPECT_FALSE(TextMatcher::build("ß")->uses_variants());      // upper case is "SS"
    EXPECT_TRUE(TextMatcher::build("12-3")->uses_variants());    // no case at all
    EXPECT_EQ(TextMatcher::build("")->variants(), (std::vector<std::string>{""}));
    EXPECT_FALSE(TextMatcher::build("\xc3").has_value());
    EXPECT_FALSE(TextMatcher::build("a")->matches("\xc3").has_value());
}

}  // namespace
}  // namespace nt::store
