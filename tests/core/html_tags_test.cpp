// The markup reading that the depth cuts and the post-body scan share, as the tokenizer of
// the HTML standard reads it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/html_tags.hpp"

namespace nt::html {
namespace {

// Each construct as "<name", "</name", "/>" added for self-closing, "!" for one passed
// over, "?" added for an unclosed tag, and the text between as it stands; raw-text
// elements skip to their end tag.
std::vector<std::string> read(std::string_view text) {
    std::vector<std::string> out;
    TagScanner scan(text);
    for (;;) {
        auto m = scan.next();
        const std::size_t text_end = m ? m->start : text.size();
        if (text_end > scan.text_from())
            out.emplace_back(text.substr(scan.text_from(), text_end - scan.text_from()));
        if (!m)
            break;
        std::string item = m->kind == MarkupKind::passed_over ? "!"
                           : m->kind == MarkupKind::end_tag    ? "</" + m->name
                                                               : "<" + m->name;
        if (m->self_closing)
            item += "/>";
        if (!m->closed)
            item += "?";
        out.push_back(item);
        if (m->kind == MarkupKind::start_tag && is_raw_text_element(m->name)) {
            const std::size_t from = m->end;
            const std::size_t to = scan.skip_raw_text(m->name);
            out.push_back("raw:" + std::string(text.substr(from, to - from)));
        }
    }
    return out;
}

TEST(TagScanner, ReadsAsTheTokenizer) {
    struct Case {
        std::string text;
        std::vector<std::string> read;
    };
    const std::vector<Case> cases{
        {"a<P>b</p>", {"a", "<p", "b", "</p"}},
        {"<br/><div />", {"<br/>", "<div/>"}},
        // A slash inside an unquoted value ends no tag.
        {"<a href=x/>t", {"<a", "t"}},
        {"<a title='>'>t</a>", {"<a", "t", "</a"}},
        {"<a \"x>y\">", {"<a", "y\">"}},
        {"<!-- <p> -->x", {"!", "x"}},
        {"<!---->x<!-->y<!--->z", {"!", "x", "!", "y", "!", "z"}},
        {"<!-- a --!><p>", {"!", "<p"}},
        {"<!doctype html><?xml?>x", {"!", "!", "x"}},
        {"</ bogus <p>>x", {"!", ">x"}},
        {"</>x", {"!", "x"}},
        {"a < b <1 <", {"a < b <1 <"}},
        {"<div class=x", {"<div?"}},
        {"<script>if (a<b) x='</p>';</scriptx></SCRIPT >t",
         {"<script", "raw:if (a<b) x='</p>';</scriptx>", "</script", "t"}},
        // A script's escaped text: inside "<!--", "<script" hides the next "</script>";
        // "-->" ends both.
        {"<script><!--<script></script>x</script>t",
         {"<script", "raw:<!--<script></script>x", "</script", "t"}},
        {"<script><!--<Script/>--></script>t", {"<script", "raw:<!--<Script/>-->", "</script", "t"}},
        {"<script><!--></script>t", {"<script", "raw:<!-->", "</script", "t"}},
        {"<script><!--<scripts></script>t", {"<script", "raw:<!--<scripts>", "</script", "t"}},
        {"<script>--><script></script>t", {"<script", "raw:--><script>", "</script", "t"}},
        {"<style><!--<script></style>t", {"<style", "raw:<!--<script>", "</style", "t"}},
        {"<style>p{}", {"<style", "raw:p{}"}},
        {"<!-- open", {"!"}},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.text), c.read) << c.text;
}

TEST(TagScanner, AttributesInOrderWithRawValues) {
    const std::string text = "<img SRC=\"a&amp;b\" alt='x > y' hidden =open data-x=1/>";
    TagScanner scan(text);
    auto m = scan.next();
    ASSERT_TRUE(m);
    std::vector<std::string> seen;
    for_each_attribute(text, *m, [&](std::string_view name, std::string_view value, bool has) {
        seen.push_back(std::string(name) + (has ? "=" + std::string(value) : ""));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"SRC=a&amp;b", "alt=x > y", "hidden=open", "data-x=1/"}));
}

// Only the attributes past the limit go; the tag's own end stays.
TEST(TagScanner, SurplusAttributesEndBeforeTheTagsEnd) {
    auto many = [](std::size_t n, std::string_view end) {
        std::string tag = "<meta";
        for (std::size_t i = 0; i < n; ++i)
            tag += " a" + std::to_string(i) + "=1";
        return tag + std::string(end);
    };
    // A "/" right after an unquoted value is part of the value: " />" closes the tag.
    const struct {
        std::string_view end;
        std::string_view kept_end;
    } ends[] = {{">", " >"}, {" />", " />"}, {"", " "}};
    for (const auto& [end, kept_end] : ends) {
        const std::string at_limit = many(k_most_attributes, end);
        EXPECT_FALSE(surplus_attributes(*TagScanner(at_limit).next())) << end;
        const std::string over = many(k_most_attributes + 5, end);
        const auto cut = surplus_attributes(*TagScanner(over).next());
        ASSERT_TRUE(cut) << end;
        const std::string kept = over.substr(0, cut->first) + over.substr(cut->second);
        EXPECT_EQ(kept, many(k_most_attributes, kept_end)) << end;
    }
}

}  // namespace
}  // namespace nt::html
