// Feeds as they come from outside: hostile shapes that must cost time and memory in
// proportion to their size, and the sloppy documents a tolerant reader still reads (junk
// before the root, names and namespaces in the wrong case, bytes in the wrong encoding,
// XHTML whose text must stay text, titles in the form their format gives them).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "feeds/opml.hpp"
#include "feeds/parse.hpp"
#include "feeds/xml_reader.hpp"
#include "feeds/hostile_feed_shapes.hpp"

namespace nt::feeds {
namespace {

const url::Url k_doc = *url::parse_url("https://example.org/feed.xml");

// 1 MiB in the ordinary run; the long run reads the shapes at the full 4 MiB.
std::size_t shape_bytes() {
    // The variable holds a plain decimal count of bytes, so the 4 MiB run needs 4194304. strtoull
    // stops at the first character that is not a digit, and "4M" would therefore mean 4 bytes.
    if (const char* text = std::getenv("NT_HOSTILE_FEED_BYTES"))
        return std::strtoull(text, nullptr, 10);
    return 1u << 20;
}

TEST(HostileFeedShapes, EveryShapeIsReadWhole) {
    // At 1 MiB the nesting shape alone holds about 349,000 open "<a>" tags. A reader with
    // quadratic cost shows up here as a test that hardly ends, since no time limit is checked.
    for (const auto& shape : testing::k_hostile_feed_shapes) {
        const std::string body = shape.make(shape_bytes());
        const auto feed = parse_feed(body, k_doc);
        ASSERT_TRUE(feed.has_value()) << shape.name;
        ASSERT_FALSE(feed->posts.empty()) << shape.name;
        // The JSON shapes carry no feed title and call their items "t", so the values below, which
        // come from k_item_head, do not apply to them.
        if (std::string_view(shape.name).starts_with("json"))
            continue;
        // These three values stand in the text before the hostile part. The nesting and stray end
        // tag shapes never close their item, so for them the checks also prove that an item still
        // open at the end of input is kept.
        EXPECT_EQ(feed->title, "Shape") << shape.name;
        EXPECT_EQ(feed->posts[0].title, "One") << shape.name;
        EXPECT_EQ(feed->posts[0].url, "https://example.org/1") << shape.name;
    }
    // The xmlUrl attribute comes first, with more than 90,000 others after it at the default size.
    // The outline must still be found, once, with its address unchanged.
    const auto outlines = parse_opml_outlines(testing::opml_attributes(shape_bytes()));
    ASSERT_TRUE(outlines.has_value());
    ASSERT_EQ(outlines->size(), 1u);
    EXPECT_EQ((*outlines)[0].url, "https://example.org/feed");
}

TEST(PullReader, OpenElementsStayBoundedAndTheirTextStays) {
    std::string deep = "<r>";
    // Three times the limit makes sure that most of the elements arrive when the reader already
    // keeps as many as it may. The text sits inside the innermost of them, beyond the limit.
    for (std::size_t i = 0; i < 3 * xml::k_max_open_elements; ++i)
        deep += "<a x='1'>";
    deep += "deep text</a></r><after/>";
    xml::PullReader r(deep);
    std::size_t deepest = 0;
    std::string text;
    std::string order;
    // The event is assigned inside the condition because depth(), text() and qname() describe the
    // event that next() returned last. At a start event the depth already counts the new element,
    // which is why the root is seen at depth 1.
    for (xml::Event e; (e = r.next()) != xml::Event::eof;) {
        deepest = std::max(deepest, r.depth());
        if (e == xml::Event::text)
            text = r.text();
        if (e == xml::Event::start && r.depth() == 1)
            order += std::string(r.qname()) + " ";
    }
    // Equality, not just an upper bound: the reader must reach the limit as well as stop there.
    EXPECT_EQ(deepest, xml::k_max_open_elements);
    EXPECT_EQ(text, "deep text");
    // The first "</a>" closes the deepest kept element; "</r>" closes the rest.
    EXPECT_EQ(order, "r after ");
}

TEST(PullReader, AttributesAndNamespacesThroughTheTables) {
    // Enough attributes for the table of names to grow a few times; values as written,
    // with references and with white space to normalise.
    auto written = [](int i) {
        // Three forms take turns. For i = 4 the value is written as a, a tab, b, "&#10;" and 4.
        const std::string n = std::to_string(i);
        return i % 3 == 0 ? "v&amp;" + n : i % 3 == 1 ? "a\tb&#10;" + n : n;
    };
    auto read = [](int i) {
        const std::string n = std::to_string(i);
        // A literal tab in an attribute value is normalised to a space, while a line feed written
        // as a reference stays a line feed. So i = 4 reads back as "a b", a line feed and 4.
        return i % 3 == 0 ? "v&" + n : i % 3 == 1 ? "a b\n" + n : n;
    };
    std::string tag = "<a xmlns:p='u1'";
    for (int i = 0; i < 300; ++i)
        tag += " n" + std::to_string(i) + "='" + written(i) + "'";
    // Repeated names at the end of the tag: the first value must win, both for ordinary attributes
    // and for the prefix p, which stays bound to u1.
    tag += " n3='again' n15='again' n299='again' xmlns:p='u9'>";
    // The inner p:b binds p to u2 for itself and its child. After it closes, p:d must see u1
    // again, and q, bound nowhere, gives an empty namespace.
    const std::string text = tag + "<p:b xmlns:p='u2'><p:c/></p:b><p:d/><q:e/></a>";
    xml::PullReader r(text);
    ASSERT_EQ(r.next(), xml::Event::start);
    // 300 numbered attributes and the first xmlns:p, with the four repeats left out. The
    // declaration takes index 0, hence the shift by one in the loop below.
    ASSERT_EQ(r.attributes().size(), 301u);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(r.attributes()[static_cast<std::size_t>(i) + 1].qname, "n" + std::to_string(i));
        EXPECT_EQ(r.attribute("n" + std::to_string(i)), read(i)) << i;
    }
    std::string trace;
    // The start of the outer element was consumed above, so the trace holds only its end. An empty
    // element such as "<p:c/>" yields both a start and an end. The document has no text between
    // tags, so whatever is not a start is written as an end.
    for (xml::Event e; (e = r.next()) != xml::Event::eof;)
        trace += std::string(e == xml::Event::start ? "<" : "</") + std::string(r.local_name()) + "=" +
                 std::string(r.namespace_uri()) + " ";
    EXPECT_EQ(trace, "<b=u2 <c=u2 </c=u2 </b=u2 <d=u1 </d=u1 <e= </e= </a= ");
}

ParsedFeed parse_ok(const std::string& body) {
    auto parsed = parse_feed(body, k_doc);
    // An ASSERT cannot be used in a function that returns a value. A failed parse is recorded here
    // and an empty feed returned, so callers check the number of posts before they index them.
    EXPECT_TRUE(parsed.has_value()) << body.substr(0, 300);
    return parsed.value_or(ParsedFeed{});
}

// Leaves the feed element open: each body built on it has to add its own "</feed>". The Atom
// namespace is the default one, so unprefixed entries and titles belong to it.
const char* const k_atom_head = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>F</title>";

TEST(FeedDocument, XhtmlTextStaysTextAndElementsKeepTheirAttributes) {
    // The outer XHTML div is a wrapper and is dropped, also when written with a prefix, but
    // another outer element such as the p stays. Namespace declarations and prefixes go, and
    // "<br/>" becomes "<br>". Escaped text has to be escaped again on the way out, or
    // "&lt;script&gt;" would turn into an element.
    const struct {
        const char* content;
        const char* html;
    } cases[] = {
        {"<div xmlns=\"http://www.w3.org/1999/xhtml\">Code: &lt;script&gt;alert(1)&lt;/script&gt; and 1 &lt; 2</div>",
         "Code: &lt;script&gt;alert(1)&lt;/script&gt; and 1 &lt; 2"},
        {"<div xmlns=\"http://www.w3.org/1999/xhtml\"><p class=\"x\">a &amp; &lt;b&gt;</p><br/>end</div>",
         "<p class=\"x\">a &amp; &lt;b&gt;</p><br>end"},
        {"<p xmlns=\"http://www.w3.org/1999/xhtml\" class=\"c\" title=\"&quot;q&quot;\">&lt;i&gt;x</p>",
         "<p class=\"c\" title=\"&quot;q&quot;\">&lt;i&gt;x</p>"},
        {"<x:div xmlns:x=\"http://www.w3.org/1999/xhtml\"><x:a href=\"/p\">l</x:a></x:div>",
         "<a href=\"https://example.org/p\">l</a>"},
    };
    for (const auto& c : cases) {
        const auto feed = parse_ok(std::string(k_atom_head) + "<entry><id>1</id><title>T</title><content type=\"xhtml\">" +
                                   c.content + "</content></entry></feed>");
        ASSERT_EQ(feed.posts.size(), 1u) << c.content;
        EXPECT_EQ(feed.posts[0].content_html, c.html) << c.content;
    }
}

TEST(FeedDocument, TitlesAreReadInTheFormTheirFormatGives) {
    // RSS titles and Atom titles of type html are read as markup, so the tags vanish. Atom titles
    // of type text, or of no type, are decoded once and keep what looks like a tag: "&amp;amp;"
    // becomes "&amp;", and the double space shrinks to one. In a JSON title "<b>" stays while
    // "&amp;" is decoded.
    const struct {
        std::string body;
        const char* title;
    } cases[] = {
        {"<rss><channel><item><title>&lt;b&gt;News&lt;/b&gt;</title><guid>1</guid></item></channel></rss>", "News"},
        {std::string(k_atom_head) + "<entry><id>1</id><title type=\"text\">How do I use std::vector&lt;int&gt;?</title>"
                                    "</entry></feed>",
         "How do I use std::vector<int>?"},
        {std::string(k_atom_head) + "<entry><id>1</id><title>A &amp;amp; B  &lt;b&gt;</title></entry></feed>",
         "A &amp; B <b>"},
        {std::string(k_atom_head) + "<entry><id>1</id><title type=\"html\">&lt;b&gt;News&lt;/b&gt;</title></entry></feed>",
         "News"},
        {std::string(k_atom_head) + "<entry><id>1</id><title type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\">"
                                    "<b>News</b> &amp; 1 &lt; 2</div></title></entry></feed>",
         "News & 1 < 2"},
        {R"({"version":"https://jsonfeed.org/version/1.1","items":[{"id":"1","title":"Uses <b> &amp; more"}]})",
         "Uses <b> & more"},
    };
    for (const auto& c : cases) {
        const auto feed = parse_ok(c.body);
        ASSERT_EQ(feed.posts.size(), 1u) << c.body;
        EXPECT_EQ(feed.posts[0].title, c.title) << c.body;
    }
    // The feed's own title follows the same rules as those of its posts, and a feed without posts
    // still parses.
    EXPECT_EQ(parse_ok("<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>a &lt;b&gt;</title></feed>").title,
              "a <b>");
    EXPECT_EQ(parse_ok(R"({"version":"https://jsonfeed.org/version/1","title":"x <i>y</i>","items":[]})").title,
              "x <i>y</i>");
}

TEST(FeedDocument, MediaAndPodcastTextsStandInForMissingOnes) {
    const std::string youtube =
        "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:media=\"http://search.yahoo.com/mrss/\"><title>C</title>"
        "<entry><id>yt:video:1</id><title>Video</title><link rel=\"alternate\" href=\"https://www.youtube.com/watch?v=1\"/>"
        "<media:group><media:title>Video</media:title><media:description>What it shows &lt;3</media:description>"
        "<media:thumbnail url=\"https://i.ytimg.com/vi/1/hq.jpg\"/></media:group></entry>"
        "<entry><id>2</id><media:title>Only media title</media:title>"
        "<media:description type=\"html\">&lt;p&gt;HTML text&lt;/p&gt;</media:description></entry></feed>";
    const auto feed = parse_ok(youtube);
    ASSERT_EQ(feed.posts.size(), 2u);
    EXPECT_EQ(feed.posts[0].excerpt, "What it shows <3");
    // The description is plain text, so its decoded "<3" must be escaped again and wrapped in a
    // paragraph to be valid as HTML. The second entry declares its description as HTML, and its
    // excerpt loses the tags.
    EXPECT_EQ(feed.posts[0].content_html, "<p>What it shows &lt;3</p>");
    EXPECT_EQ(feed.posts[0].thumbnail_url, "https://i.ytimg.com/vi/1/hq.jpg");
    EXPECT_EQ(feed.posts[1].title, "Only media title");
    EXPECT_EQ(feed.posts[1].excerpt, "HTML text");

    const std::string podcast =
        "<rss xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel><title>P</title>"
        "<item><guid isPermaLink=\"false\">ep-1</guid><itunes:title>Episode &lt;1&gt;</itunes:title>"
        "<itunes:summary>About the episode</itunes:summary>"
        "<enclosure url=\"https://cdn.example.org/1.mp3\" type=\"audio/mpeg\"/></item>"
        "<item><guid>ep-2</guid><title>Own title</title><description>Own text</description>"
        "<itunes:title>Other</itunes:title><itunes:summary>Other text</itunes:summary></item></channel></rss>";
    const auto pod = parse_ok(podcast);
    ASSERT_EQ(pod.posts.size(), 2u);
    EXPECT_EQ(pod.posts[0].title, "Episode <1>");
    EXPECT_EQ(pod.posts[0].excerpt, "About the episode");
    // The iTunes texts come after the item's own here, so a reader that let the last one win would
    // fail.
    EXPECT_EQ(pod.posts[1].title, "Own title");
    EXPECT_EQ(pod.posts[1].excerpt, "Own text");
}

TEST(FeedDocument, BytesThatAreNotUtf8AreWindows1252) {
    // One stray byte decides for the whole document, even against a declaration of UTF-8: in the
    // second case the valid pair C3 A9 becomes two characters, written as C3 83 C2 A9. Bytes 93
    // and 94 are curly quotes in Windows-1252 but control characters in Latin-1, which tells the
    // two apart.
    const struct {
        std::string body;
        const char* title;
    } cases[] = {
        {"<rss><channel><title>Caf\xE9 na\xEFve \x93quoted\x94</title></channel></rss>",
         "Caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x9Cquoted\xE2\x80\x9D"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss><channel><title>Caf\xE9 \xC3\xA9</title></channel></rss>",
         "Caf\xC3\xA9 \xC3\x83\xC2\xA9"},
        {"<rss><channel><title>caf\xC3\xA9</title></channel></rss>", "caf\xC3\xA9"},
        // An answer that broke off inside a character is still UTF-8.
        {"<rss><channel><title>Caf\xC3\xA9</title><item><title>na\xC3\xAF\xE2\x80", "Caf\xC3\xA9"},
        // A UTF-8 mark says what the bytes are: what is not UTF-8 then is broken.
        {"\xEF\xBB\xBF<rss><channel><title>Caf\xE9</title></channel></rss>", "Caf\xEF\xBF\xBD"},
        {"{\"version\":\"https://jsonfeed.org/version/1.1\",\"title\":\"Caf\xE9\",\"items\":[]}", "Caf\xC3\xA9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_ok(c.body).title, c.title) << c.body;
}

// What a tolerant reader still makes of a sloppy document: each case names the first post's
// title and address and the number of posts.
TEST(FeedDocument, SloppyDocumentsAreStillRead) {
    const struct {
        const char* name;
        std::string body;
        std::size_t posts;
        const char* title;
        // Always compared: nullopt demands that the post has no address.
        std::optional<std::string> url;
        // Compared only when given, so a row that leaves it out says nothing about the date.
        std::optional<std::string> published = std::nullopt;
    } cases[] = {
        {"junk before the root",
         "<br />\n<b>Warning</b>:  Cannot modify header information in <b>/var/www/feed.php</b> on line <b>3</b><br />\n"
         "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title><item><title>A</title>"
         "<link>https://example.org/a</link></item></channel></rss>",
         1, "A", "https://example.org/a"},
        {"capital RSS",
         "<RSS VERSION=\"2.0\"><CHANNEL><TITLE>T</TITLE><ITEM><TITLE>A</TITLE><LINK>https://example.org/a</LINK>"
         "<PUBDATE>Sat, 07 Sep 2002 00:00:01 GMT</PUBDATE></ITEM></CHANNEL></RSS>",
         1, "A", "https://example.org/a", "2002-09-07T00:00:01.000Z"},
        {"Atom namespace in the wrong case",
         "<feed xmlns=\"http://www.w3.org/2005/atom\"><title>T</title><entry><id>1</id><title>A</title>"
         "<link href=\"https://example.org/a\"/></entry></feed>",
         1, "A", "https://example.org/a"},
        {"RSS root in the Atom namespace",
         "<rss version=\"2.0\" xmlns=\"http://www.w3.org/2005/Atom\"><channel><title>T</title><item><title>A</title>"
         "<link>https://example.org/a</link><atom:link xmlns:atom=\"http://www.w3.org/2005/Atom\" rel=\"self\" "
         "href=\"https://example.org/self\"/></item></channel></rss>",
         1, "A", "https://example.org/a"},
        {"permanent guid as the link",
         "<rss version=\"2.0\"><channel><title>T</title><item><description>Sky watchers in Europe</description>"
         "<guid>http://liftoff.msfc.nasa.gov/2003/05/30.html#item572</guid></item></channel></rss>",
         1, "Sky watchers in Europe", "http://liftoff.msfc.nasa.gov/2003/05/30.html#item572"},
        {"guid that is not permanent",
         "<rss><channel><title>T</title><item><title>A</title><guid isPermaLink=\"false\">https://example.org/g</guid>"
         "</item></channel></rss>",
         1, "A", std::nullopt},
        {"empty items are dropped",
         "<rss><channel><title>T</title><item></item><item> </item><item><guid>x</guid><title> </title></item>"
         "<item><title>A</title></item></channel></rss>",
         1, "A", std::nullopt},
        {"number too large for a double",
         R"({"version":"https://jsonfeed.org/version/1.1","items":[{"id":"1","title":"A","x":1e400,"y":-2E+999,)"
         R"("z":1e-400,"url":"https://example.org/a"}]})",
         1, "A", "https://example.org/a"},
        {"lone surrogate escapes",
         R"({"version":"https://jsonfeed.org/version/1.1","items":[{"id":"1","title":"A\ud800 \udc00 \ud83d\ude00"}]})",
         1, "A\xEF\xBF\xBD \xEF\xBF\xBD \xF0\x9F\x98\x80", std::nullopt},
        {"xml:base on the link element",
         "<feed xmlns=\"http://www.w3.org/2005/Atom\" xml:base=\"https://a.example.org/x/\"><title>T</title>"
         "<entry><id>1</id><title>A</title><link xml:base=\"https://b.example.org/y/\" href=\"p\"/></entry></feed>",
         1, "A", "https://b.example.org/y/p"},
        {"dc:date in an Atom entry and an ALTERNATE link",
         "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><title>T</title>"
         "<entry><id>1</id><title>A</title><link rel=\"related\" href=\"https://example.org/r\"/>"
         "<link rel=\" ALTERNATE\" href=\"https://example.org/a\"/><dc:date>2004-05-06T07:08:09Z</dc:date></entry></feed>",
         1, "A", "https://example.org/a", "2004-05-06T07:08:09.000Z"},
    };
    for (const auto& c : cases) {
        const auto feed = parse_feed(c.body, k_doc);
        ASSERT_TRUE(feed.has_value()) << c.name;
        // Must stop the test on a mismatch, because posts[0] is read next. In the row of empty
        // items the count also proves that a guid with a blank title does not make a post, while a
        // title alone does.
        ASSERT_EQ(feed->posts.size(), c.posts) << c.name;
        EXPECT_EQ(feed->posts[0].title, c.title) << c.name;
        EXPECT_EQ(feed->posts[0].url, c.url) << c.name;
        if (c.published) {
            EXPECT_EQ(feed->posts[0].published_at, c.published) << c.name;
        }
    }
}

}  // namespace
}  // namespace nt::feeds
