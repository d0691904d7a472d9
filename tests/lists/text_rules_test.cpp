// The list text and link rules: the tidies shared with the store and the lists' own link
// checks, case by case.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "lists/text_rules.hpp"
#include "store/tags.hpp"

namespace nt::lists {
namespace {

using store::remove_invisible_chars;
using store::tidy_multiline_text;
using store::tidy_one_line_text;

// Each flag is a black flag, five tag characters and a closing U+E007F: seven code points shown as
// one sign. A complete run is kept, while tag characters with no flag before them are dropped.
const std::string k_england = "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F";
const std::string k_scotland = "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F";
const std::string k_wales = "\U0001F3F4\U000E0067\U000E0062\U000E0077\U000E006C\U000E0073\U000E007F";

// The fill constructor of std::string repeats a single char only, so a letter of several UTF-8
// bytes needs this loop. An n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// A case without a limit is not cut, and an expected nullopt means that nothing visible was left.
TEST(ListTextRules, OneLineTable) {
    struct Case {
        std::string in;
        std::optional<std::size_t> limit;
        std::optional<std::string> out;
    };
    // The limit counts code points, not bytes: 119 Arabic letters take 238 bytes and still pass a
    // limit of 120. The result must be tidy after the cut too: in the last cut case the joiner is
    // character 120, has nothing left to join and goes as well. Joiners stay between Arabic
    // letters or emoji, but go between Latin letters, at either end and after a space.
    const Case cases[] = {
        {"a  b", std::nullopt, "a b"},
        {"a \tb", std::nullopt, "a b"},
        {"a\u00A0b", std::nullopt, "a b"},
        {"a\tb", std::nullopt, "a b"},
        {"  a b  ", std::nullopt, "a b"},
        {"a \x01 b", std::nullopt, "a b"},
        {"ab\u202Ecd", std::nullopt, "abcd"},
        {"ab\u00ADcd", std::nullopt, "abcd"},
        {"ab\u200Bcd", std::nullopt, "abcd"},
        {"ab\uFEFFcd", std::nullopt, "abcd"},
        {"\u0628\u200D\u0628", std::nullopt, "\u0628\u200D\u0628"},
        {"a\u200Db", std::nullopt, "ab"},
        {"\u200Dab", std::nullopt, "ab"},
        {"ab\u200D", std::nullopt, "ab"},
        {"\u0628 \u200D\u0628", std::nullopt, "\u0628 \u0628"},
        {"\u0915\u200C\u0937", std::nullopt, "\u0915\u200C\u0937"},
        {"\U0001F469\u200D\U0001F469", std::nullopt, "\U0001F469\u200D\U0001F469"},
        {"\U0001F3FB\u200D\u2764", std::nullopt, "\U0001F3FB\u200D\u2764"},
        {"x" + k_england + k_scotland + k_wales, std::nullopt, "x" + k_england + k_scotland + k_wales},
        {"x\U000E0067\U000E0062y", std::nullopt, "xy"},
        // A cut inside a flag keeps the black flag and loses the tag characters.
        {"ab" + k_england, 4, "ab\U0001F3F4"},
        {std::string(121, 'a'), 120, std::string(120, 'a')},
        {std::string(119, 'a') + " b", 120, std::string(119, 'a')},
        {repeat("\u0628", 119) + "\u200D\u0628", 120, repeat("\u0628", 119)},
        {" \t\u200B\x01 ", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tidy_one_line_text(c.in, c.limit), c.out) << c.in;
}

// CRLF becomes a plain newline and blank lines at both ends go, while the one between two lines of
// text stays. Unlike the one-line tidy, a tab is dropped without leaving a space.
TEST(ListTextRules, SeveralLines) {
    EXPECT_EQ(tidy_multiline_text("\r\n\r\n line one\r\n\tline\ttwo\r\n\r\nlast  \r\n\r\n", 2000),
              "line one\nlinetwo\n\nlast");
    // A carriage return without a newline, or a U+0085, is removed and does not break the line.
    EXPECT_EQ(tidy_multiline_text("a\rb\u0085c", 2000), "abc");
    EXPECT_EQ(tidy_multiline_text("a\u202E\nb", 2000), "a\nb");
    EXPECT_EQ(tidy_multiline_text(std::string(2001, 'x'), 2000), std::string(2000, 'x'));
    EXPECT_EQ(tidy_multiline_text(" \r\n\t ", 2000), std::nullopt);
}

TEST(ListTextRules, InvisibleRemovalLeavesCleanTextAlone) {
    EXPECT_EQ(remove_invisible_chars("plain text"), "plain text");
    EXPECT_EQ(remove_invisible_chars("a\u200Bb\u200Dc"), "abc");
}

// Lower-casing follows Unicode rules: a capital sigma at the end of a word becomes the final form
// U+03C2. A tag of 65 letters is cut to 64, not refused.
TEST(ListTextRules, Tags) {
    EXPECT_EQ(tidy_list_tag("NEWS"), "news");
    EXPECT_EQ(tidy_list_tag("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");
    EXPECT_EQ(tidy_list_tag(std::string(65, 'A')), std::string(64, 'a'));
    EXPECT_EQ(tidy_list_tag("  "), std::nullopt);
}

// Flattens both outcomes into one string so that the tables can hold plain text. A refusal other
// than not_web reads as <invalid>.
std::string text_of(const LinkCheck& c) {
    if (const auto* s = std::get_if<std::string>(&c))
        return *s;
    return std::get<LinkRefusal>(c) == LinkRefusal::not_web ? "<not_web>" : "<invalid>";
}

// Accepted links keep the host's case and an explicit port, but lose outer spaces and the user
// part. The base is 20 characters, so 2028 more reach the longest accepted length of 2048; one
// more is refused, not cut.
TEST(ListTextRules, LinksTable) {
    const std::string base = "https://example.com/";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"  https://Example.COM:443/A  ", "https://Example.COM:443/A"},
        {"https://user:pw@example.com/x", "https://example.com/x"},
        {"https://example.com/a b", "https://example.com/a%20b"},
        {"mailto:a@example.com", "<not_web>"},
        {"ftp://example.com/", "<not_web>"},
        {"example.com/page", "<invalid>"},
        {"http://", "<invalid>"},
        {base + std::string(2048 - base.size(), 'a'), base + std::string(2048 - base.size(), 'a')},
        {base + std::string(2049 - base.size(), 'a'), "<invalid>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(clean_list_link_url(c.in)), c.out) << c.in;
}

// Feed links are normalised further than list links: scheme and host are lower-cased and the
// default port goes. Local hosts and private addresses count as invalid, and the last case is 20 +
// 2030 = 2050 characters long.
TEST(ListTextRules, FeedLinksTable) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {" HTTPS://Example.com:443/feed ", "https://example.com/feed"},
        {"https://u:p@example.com/feed", "https://example.com/feed"},
        {"http://192.168.1.2/feed", "<invalid>"},
        {"http://localhost/feed", "<invalid>"},
        {"https://printer.local/feed", "<invalid>"},
        {"ftp://example.com/feed", "<not_web>"},
        {"feed", "<invalid>"},
        {"https://example.com/" + std::string(2030, 'f'), "<invalid>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(check_list_feed_url(c.in)), c.out) << c.in;
}

}  // namespace
}  // namespace nt::lists
