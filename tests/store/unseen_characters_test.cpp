#include "store/unseen_characters.hpp"

#include "store/tags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nt::store {
namespace {

MarkedPart text(std::string t) {
    return {std::move(t), false};
}
MarkedPart mark(std::string t) {
    return {std::move(t), true};
}

TEST(MarkUnseenCharacters, ShowsEveryChangedOrDroppedCharacterWhereItStood) {
    struct Case {
        std::string name, in;
        std::vector<MarkedPart> parts;
    };
    const Case cases[] = {
        {"unchanged", "news today", {text("news today")}},
        {"empty", "", {}},
        {"tab between words", "news\ttoday", {text("news"), mark("U+0009"), text(" today")}},
        {"leading space", " news", {mark("U+0020"), text("news")}},
        {"trailing line break", "news\n", {text("news"), mark("U+000A")}},
        {"no-break space stands for its run",
         "a\u00A0\u2003b",
         {text("a"), mark("U+00A0"), text(" "), mark("U+2003"), text("b")}},
        {"a plain space in the run stays, the others go",
         "a\t \tb",
         {text("a"), mark("U+0009"), text(" "), mark("U+0009"), text("b")}},
        {"control and invisible characters go, even inside words",
         "a\x01z\u200Bq",
         {text("a"), mark("U+0001"), text("z"), mark("U+200B"), text("q")}},
        {"a dropped character does not end a run",
         "a \u200B b",
         {text("a "), mark("U+200B"), mark("U+0020"), text("b")}},
        {"joiners between Latin letters go",
         "a\u200Db\u200Cc",
         {text("a"), mark("U+200D"), text("b"), mark("U+200C"), text("c")}},
        {"a joiner inside a joining script stays", "\u0915\u094D\u200D\u0937", {text("\u0915\u094D\u200D\u0937")}},
        {"an emoji sequence keeps its joiner",
         "\U0001F3F3\uFE0F\u200D\U0001F308",
         {text("\U0001F3F3\uFE0F\u200D\U0001F308")}},
        {"the England flag stays whole",
         "go \U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
         {text("go \U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F")}},
        {"stray tag characters go", "a\U000E0067b", {text("a"), mark("U+E0067"), text("b")}},
        {"five-digit code point", "a\U000E0041", {text("a"), mark("U+E0041")}},
        {"only white space", " \t", {mark("U+0020"), mark("U+0009")}},
        {"ill-formed bytes are text", "\xff \xfe", {text("\xff \xfe")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mark_unseen_characters(c.in), c.parts) << c.name;
}

TEST(CollapseTextWhitespace, AppliedVerdictsGiveTheTidiedText) {
    struct Case {
        std::string in, tidied;
    };
    const Case cases[] = {
        {"  two\r\n\r\nlines  ", "two lines"},
        {"\u3000wide\u3000\u3000space\u0085", "wide space"},
        {"soft\u00ADhyphen\uFEFF", "softhyphen"},
        {"keep  one", "keep one"},
    };
    for (const auto& c : cases) {
        std::string out;
        for (const auto& ch : collapse_text_whitespace(c.in)) {
            if (ch.verdict == TidyVerdict::kept)
                out += ch.text;
            else if (ch.verdict == TidyVerdict::becomes_space)
                out += ' ';
        }
        EXPECT_EQ(out, c.tidied) << c.in;
    }
}

// The marks come from the tidy itself: the text parts of any name, put together, are what
// the tag clean-up makes of it (before lower-casing), and nothing the tidy keeps is marked.
TEST(MarkUnseenCharacters, TextPartsAreTheTidiedName) {
    const std::string names[] = {
        "news",
        "  Two\t\tWords ",
        "a\u200Db",
        "\u0644\u200D\u0627",
        "\U0001F468\u200D\U0001F469",
        "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F x",
        "\U0001F3F4\U000E0067\U000E0062",
        "x\u00AD\u2060y\uFEFF",
        "\u200D lead",
        "trail \u200D",
        "a\u00A0\u3000b\u2028c",
        "mix\x01\x7F\u0085end",
        "\u200B",
    };
    for (const auto& name : names) {
        std::string shown;
        bool marked = false;
        for (const auto& part : mark_unseen_characters(name)) {
            if (part.unseen)
                marked = true;
            else
                shown += part.text;
        }
        const auto tidied = tidy_one_line_text(name);
        EXPECT_EQ(shown, tidied.value_or("")) << name;
        EXPECT_EQ(marked, tidied.value_or("") != name) << name;
    }
}

}  // namespace
}  // namespace nt::store
