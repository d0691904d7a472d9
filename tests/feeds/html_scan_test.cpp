// The text and first picture of post bodies come from a forward scan by the HTML tokenizer
// rules; here they are checked against gumbo's full tree on the bodies of the feed corpus
// and on markup that trips scanners up.

#include <gtest/gtest.h>
#include <gumbo.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "feeds/content.hpp"
#include "feeds/html_scan.hpp"
#include "feeds/parse.hpp"
#include "feeds_test_support.hpp"

namespace nt::feeds {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The same rules on gumbo's tree: a space on entering a block element, text outside
// script, style and template.
std::string text_by_tree(std::string_view html) {
    // The deleter gets the same options the parse used, because they hold the allocator the tree
    // came from. The lambda captures nothing, so it converts to the plain function pointer in the
    // type, and the tree is released on return.
    std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> out(
        gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
        [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
    static constexpr std::string_view k_blocks[] = {
        "p",  "br", "li", "ul", "ol", "h1",  "h2",  "h3",     "h4",      "h5",      "h6",         "tr",
        "td", "th", "hr", "dd", "dt", "div", "pre", "figure", "section", "article", "blockquote", "figcaption"};
    std::string collected;
    struct Frame {
        const GumboNode* node;
        bool dropping;
    };
    // An explicit stack walks the tree without recursion. Each frame also records whether an
    // ancestor was dropped, so text deep inside a template is still left out. Comments and
    // doctypes match neither branch below and add nothing.
    std::vector<Frame> stack{{out->root, false}};
    while (!stack.empty()) {
        const Frame f = stack.back();
        stack.pop_back();
        const GumboNode* node = f.node;
        if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            const GumboElement& e = node->v.element;
            // A tag gumbo does not know gets an empty name, which matches no entry of the block
            // list.
            const std::string_view name = e.tag == GUMBO_TAG_UNKNOWN ? "" : gumbo_normalized_tagname(e.tag);
            // This test also runs inside dropped elements, so a p within a template still puts a
            // space between the text before and after the template.
            if (std::find(std::begin(k_blocks), std::end(k_blocks), name) != std::end(k_blocks))
                collected.push_back(' ');
            const bool drop = f.dropping || e.tag == GUMBO_TAG_SCRIPT || e.tag == GUMBO_TAG_STYLE ||
                              e.tag == GUMBO_TAG_TEMPLATE;
            // Children go on last to first because the stack pops from the end: a, b, c are pushed
            // as c, b, a and visited as a, b, c. In the other order the text would come out
            // reversed.
            for (unsigned i = e.children.length; i-- > 0;)
                stack.push_back({static_cast<const GumboNode*>(e.children.data[i]), drop});
        } else if ((node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
                    node->type == GUMBO_NODE_CDATA) &&
                   !f.dropping) {
            collected.append(node->v.text.text);
        }
    }
    const std::string valid = utf8::to_valid(collected);
    std::string joined;
    bool space = false;
    // White space is only remembered here and written just before the next visible character.
    // Leading space is ignored while joined is empty and trailing space is never written, so " a
    // \n b " gives "a b".
    for (std::size_t pos = 0; pos < valid.size();) {
        const auto d = utf8::decode_next(valid, pos);
        if (is_white_space(d.scalar)) {
            space = !joined.empty();
        } else {
            if (space)
                joined.push_back(' ');
            space = false;
            joined.append(valid.substr(pos, d.length));
        }
        pos += d.length;
    }
    return joined;
}

TEST(HtmlScan, AgreesWithTheTreeOnTrickyMarkup) {
    // The expected texts are not written down, since the tree supplies them, so a new case needs
    // only its markup. The set covers elements whose inner tags count as text (xmp, iframe,
    // textarea, plaintext), odd comment endings, character references without a semicolon or out
    // of range, and tags cut off by the end of input.
    const char* const cases[] = {
        "<p>One</p><p>Two</p>",
        "a<br>b</br>c",
        "x<script>if (a < b) { document.write('<p>') }</script>y",
        "<style>p > a { color: red }</style>shown",
        "<!-- <p>hidden</p> -->after<!--->x<!-->y",
        "<!DOCTYPE html><title>T &amp; x</title><textarea><b>raw</b></textarea>",
        "&amp &lt; &copy2024 &notit; &#x41;&#66;&#0;&#x110000;&#128; &bogus; &",
        "<a href='x' title=\"a > b\">link</a> < 3 and a<b",
        "<div>a<section>b</section></div><blockquote>q</blockquote>",
        "<ul><li>one<li>two</ul><ol><li>x</ol>",
        "<xmp><b>shown as text</b></xmp><iframe><p>inner</p></iframe>",
        "<template><p>no</p></template>yes",
        "<p>unclosed <b>bold <i>both</b> italic</i>",
        "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80",
        "<img src=x alt='not text'><p>after image",
        "text then a broken tag <a href='",
        "</p>stray",
        "<plaintext><p>all text</p>",
    };
    for (const char* html : cases)
        EXPECT_EQ(html_to_text(html), text_by_tree(html)) << html;
}

TEST(HtmlScan, AgreesWithTheTreeOnTheCorpusBodies) {
    const fs::path corpus = "/usr/share/gocode/src/github.com/mmcdole/gofeed/testdata";
    // A machine without the corpus fails here instead of passing with nothing compared.
    ASSERT_TRUE(fs::exists(corpus));
    const auto base = *url::parse_url("https://example.org/feed.xml");
    std::size_t bodies = 0;
    for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file())
            continue;
        // Files that parse_feed refuses, and posts without a body, are passed over and not
        // counted.
        const auto parsed = parse_feed(read_file(entry.path()), base);
        if (!parsed)
            continue;
        for (const auto& post : parsed->posts) {
            if (!post.content_html)
                continue;
            ++bodies;
            EXPECT_EQ(html_to_text(*post.content_html), text_by_tree(*post.content_html))
                << entry.path() << ": " << *post.content_html;
        }
    }
    // Without this floor the test would pass even if parse_feed refused the whole corpus, since
    // the loops would end without one comparison.
    EXPECT_GT(bodies, 50u);
}

TEST(HtmlScan, FirstPictureInDocumentOrder) {
    const auto base = *url::parse_url("https://example.org/a/");
    // The commented picture does not count, and one.png is passed over for its width of 1, which
    // is recognised despite the upper case name and the spaces around the digit.
    EXPECT_EQ(first_content_image("<!-- <img src=c.png> --><p><IMG SRC = 'one.png' WIDTH=' 1 '><img src=two.png>", base),
              "https://example.org/a/two.png");
    // Markup inside a script is not a picture, and &amp; in the address is decoded before it is
    // resolved against the base.
    EXPECT_EQ(first_content_image("<script>'<img src=s.png>'</script><img src=\"x.png?a=1&amp;b=2\">", base),
              "https://example.org/a/x.png?a=1&b=2");
    // Addresses with the mailto and data schemes, and an img without src, leave no picture at all.
    EXPECT_EQ(first_content_image("<img src=\"mailto:x\"><img src='data:x'><img alt=none>", base), std::nullopt);
    // The tag never ends, so its address is not used even though the text so far looks whole.
    EXPECT_EQ(first_content_image("<img src=\"cut.png", base), std::nullopt);
}

}  // namespace
}  // namespace nt::feeds
