#include "store/unseen_characters.hpp"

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
        {"joiners stay", "a\u200Db\u200Cc", {text("a\u200Db\u200Cc")}},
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

}  // namespace
}  // namespace nt::store
