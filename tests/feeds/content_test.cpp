/*
 * Checks the functions that turn a post's raw markup into what is stored: plain text and shortened
 * titles, HTML made from text, absolute links, bodies of limited length and the picture chosen for
 * a post. Inputs are literals and the functions are called directly, with a base URL where links
 * need one. The expected strings are compared byte for byte, so quoting style and untouched parts
 * of the markup count too.
 */
#include "feeds/content.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nt::feeds {
namespace {

// For literals known to parse: the result is dereferenced without a check.
url::Url url_of(const char* text) { return *url::parse_url(text); }

TEST(PostText, HtmlToTextBlocksScriptsAndReferences) {
    // The space between blocks comes with the opening tag: the second <p> separates "One Two",
    // while a bare "b" after </p> gives "ab". Inline tags and dropped elements such as script add
    // none. Wide Unicode spaces are trimmed and collapsed like plain ones.
    const struct {
        const char* html;
        const char* text;
    } cases[] = {
        {"<p>One</p><p>Two</p>", "One Two"},
        {"a<br>b", "a b"},
        {"a<b>b</b>", "ab"},
        {"x<script>y</script>z", "xz"},
        {"<p>a</p>b", "ab"},
        {"Tom &amp; Jerry", "Tom & Jerry"},
        {"  plain\t text\n ", "plain text"},
        {"a<style>p{}</style><template>t</template>b", "ab"},
        {"<blockquote>q</blockquote><figcaption>c</figcaption>", "q c"},
        {"\xE2\x80\x83wide\xE3\x80\x80space", "wide space"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
    // References are decoded before tags are removed, so an escaped <b> disappears like a real
    // one.
    EXPECT_EQ(clean_title_text("&lt;b&gt;News&lt;/b&gt;"), "News");
    EXPECT_EQ(clean_title_text("Tom &amp; Jerry"), "Tom & Jerry");
}

TEST(PostText, ShortenTextCutsAtWordsPastHalfWay) {
    // The ellipsis counts towards the limit: of 6 characters 5 remain, "aaaa ", and the cut falls
    // at the space.
    EXPECT_EQ(shorten_text("aaaa bbbb", 6), "aaaa\xE2\x80\xA6");
    const std::string long_word(700, 'x');
    // Without any space the word itself is cut: 599 characters and the ellipsis make 600.
    EXPECT_EQ(shorten_text(long_word, 600), std::string(599, 'x') + "\xE2\x80\xA6");
    EXPECT_EQ(shorten_text("exactly", 7), "exactly");
    // The space at byte 1 is not past half of the prefix: the word is cut instead.
    EXPECT_EQ(shorten_text("a bbbbbbbbbb", 6), "a bbb\xE2\x80\xA6");
    // Characters, not bytes, are counted.
    EXPECT_EQ(shorten_text("\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST(PostText, HtmlFromPlainText) {
    // Several blank lines in a row end one paragraph and do not create empty ones.
    EXPECT_EQ(plain_text_to_html_paragraphs("a < b\n\n\n\nc & d"), "<p>a &lt; b</p><p>c &amp; d</p>");
    EXPECT_EQ(plain_text_to_html_paragraphs("one\ntwo"), "<p>one\ntwo</p>");
    EXPECT_EQ(plain_text_to_html_paragraphs(" \n\n "), "");
    // Missing text still gives a paragraph, unlike the blank input above, which gives nothing.
    EXPECT_EQ(text_to_html_paragraph(std::nullopt), "<p></p>");
    EXPECT_EQ(text_to_html_paragraph("\"q\" <x>"), "<p>\"q\" &lt;x&gt;</p>");
}

TEST(PostText, ResolveHttpLink) {
    const auto base = url_of("https://example.org/blog/post");
    // White space around the link is trimmed first, and a link without a scheme takes https from
    // the base.
    EXPECT_EQ(resolve_http_link(base, "  //cdn.example.net/a.png "), "https://cdn.example.net/a.png");
    EXPECT_EQ(resolve_http_link(base, "mailto:a@example.org"), std::nullopt);
    EXPECT_EQ(resolve_http_link(base, "data:image/png;base64,AA"), std::nullopt);
    EXPECT_EQ(resolve_http_link(base, "   "), std::nullopt);
    // Plain URL resolution would turn an empty link into the base itself; here it means no link.
    EXPECT_EQ(resolve_http_link(base, ""), std::nullopt);
    EXPECT_EQ(resolve_http_link(base, "x"), "https://example.org/blog/x");
}

TEST(PostBody, LinksBecomeAbsolute) {
    const auto base = url_of("https://example.org/blog/post");
    EXPECT_EQ(prepare_content_html("<img src=\"/a.png\">", base), "<img src=\"https://example.org/a.png\">");
    // A link to a place within the post stays relative, or it would lead away to the site.
    EXPECT_EQ(prepare_content_html("<a href=\"#top\">t</a>", base), "<a href=\"#top\">t</a>");
    EXPECT_EQ(prepare_content_html("<img src=\"data:image/png;base64,AA\">", base),
              "<img src=\"data:image/png;base64,AA\">");
    // The reference is decoded before resolving, and the ampersand is written back bare.
    EXPECT_EQ(prepare_content_html("<a href=\"x?a=1&amp;b=2\">", base),
              "<a href=\"https://example.org/blog/x?a=1&b=2\">");
    EXPECT_EQ(prepare_content_html("<img data-src=\"/a.png\">", base), "<img data-src=\"/a.png\">");
    EXPECT_EQ(prepare_content_html("<img src='/a b.png'>", base), "<img src='https://example.org/a%20b.png'>");
    // Outside a tag the name is text.
    EXPECT_EQ(prepare_content_html("<p> src=/x </p>", base), "<p> src=/x </p>");
    // An unquoted value stays unquoted, and the quotes inside it come out as %22.
    EXPECT_EQ(prepare_content_html("<a href=/q?x=\"y\">", base), "<a href=https://example.org/q?x=%22y%22>");
    // Other schemes are not refused here: the body is sanitised where it is shown.
    EXPECT_EQ(prepare_content_html("<a href=\"javascript:alert(1)\">", base), "<a href=\"javascript:alert(1)\">");
}

TEST(PostBody, FindAttributeValue) {
    const std::string html = "<a title=x href = 'v' src=w>";
    // The numbers are where the name starts, where the value starts and where it ends, without
    // quotes. Here href begins at 11, and the v between the quotes takes up 19 to 20.
    EXPECT_EQ(find_attribute_value(html, 0, "href"), (AttributeSpan{11, 19, 20}));
    EXPECT_EQ(find_attribute_value(html, 0, "src"), (AttributeSpan{22, 26, 27}));
    EXPECT_EQ(find_attribute_value("<a href=", 0, "href"), std::nullopt);
    // A missing closing quote lets the value run to the end of the text, at 13.
    EXPECT_EQ(find_attribute_value("<a href=\"open", 0, "href"), (AttributeSpan{3, 9, 13}));
    EXPECT_EQ(find_attribute_value("<a xhref=1>", 0, "href"), std::nullopt);
}

TEST(PostBody, LongBodyIsCutBeforeAnOpenTag) {
    const auto base = url_of("https://example.org/");
    // Eight bytes short of 524288, so the tag that follows straddles that mark. The whole tag
    // goes, along with everything after it, and no half-open tag is left.
    std::string html(524280, 'a');
    html += "<img src=\"https://example.org/a.png\">";
    html += std::string(600000 - html.size(), 'b');
    const std::string out = prepare_content_html(html, base);
    EXPECT_EQ(out, std::string(524280, 'a'));
    // A cut inside a character keeps the whole characters before it.
    std::string wide(524287, 'a');
    wide += "\xE2\x82\xAC\xE2\x82\xAC";
    EXPECT_EQ(prepare_content_html(wide, base), std::string(524287, 'a'));
}

TEST(PostPicture, ChoiceOrder) {
    const auto doc = url_of("https://example.org/feed.xml");
    // An image of one by one pixel is passed over for the next one.
    EXPECT_EQ(first_content_image("<img src=p.png width=1 height=1><img src=\"/real.png\">", doc),
              "https://example.org/real.png");
    // The ending is read from the path without regard to case, so the query does not hide it.
    EXPECT_EQ(pick_feed_media_image_url({"https://e.org/a.JPG?x=1", std::nullopt}, doc), "https://e.org/a.JPG?x=1");
    EXPECT_EQ(pick_feed_media_image_url({"https://e.org/a.mp3", std::nullopt}, doc), std::nullopt);
    // A declared type outweighs the file ending.
    EXPECT_EQ(pick_feed_media_image_url({"https://e.org/a.jpg", "audio/mpeg"}, doc), std::nullopt);

    const std::vector<MediaObject> audio{{{{"https://e.org/a.mp3", "audio/mpeg"}}, {}}};
    ThumbnailSources rss;
    rss.media = audio;
    EXPECT_EQ(choose_post_thumbnail(rss, doc, doc), std::nullopt);
    ThumbnailSources json = rss;
    json.is_json_feed = true;
    // The same audio object that gave nothing above is accepted once the source is a JSON feed.
    EXPECT_EQ(choose_post_thumbnail(json, doc, doc), "https://e.org/a.mp3");
    // The feed's own picture comes before the media list.
    json.json_picture = "/pic.png";
    EXPECT_EQ(choose_post_thumbnail(json, doc, doc), "https://example.org/pic.png");

    // The type must begin with "image/" including the slash: these six characters are enough, the
    // five of "image" are not.
    const std::vector<FeedLink> six{{"/e.png", "enclosure", "image/"}};
    const std::vector<FeedLink> five{{"/e.png", "enclosure", "image"}};
    ThumbnailSources enclosure;
    enclosure.links = six;
    EXPECT_EQ(choose_post_thumbnail(enclosure, doc, doc), "https://example.org/e.png");
    enclosure.links = five;
    EXPECT_EQ(choose_post_thumbnail(enclosure, doc, doc), std::nullopt);
    const std::string summary = "<img src=\"s.png\">";
    enclosure.summary_html = summary;
    // Pictures found in the summary resolve against the third argument, and the enclosure links
    // above against the second.
    EXPECT_EQ(choose_post_thumbnail(enclosure, doc, url_of("https://other.org/x/")), "https://other.org/x/s.png");
}

}  // namespace
}  // namespace nt::feeds
