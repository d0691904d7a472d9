/*
 * Feeds documents built in place to parse_feed and checks the posts, the feed's own fields or the
 * error that comes back. XML cases are mostly wrapped by rss and parsed by parse_ok, and relative
 * addresses resolve against k_doc unless the document sets its own base. JSON Feeds are also
 * compared with parse_feed_by_tree, which serves as the reference. The steps beneath the parser,
 * namely ampersand repair, feed detection, the pull reader and date reading, are tested directly
 * as well. One test changes a shared setting of the JSON reader and has to put it back.
 */
#include "feeds/parse.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json_read.hpp"
#include "feeds/feed_dates.hpp"
#include "feeds/xml_reader.hpp"
#include "feeds/hostile_feed_shapes.hpp"

namespace nt::feeds {
namespace {

// The address the documents pretend to come from. Besides being the base for relative links it
// matters by its value: a feed that names it as its site link gets no site address.
const url::Url k_doc = *url::parse_url("https://example.org/feed.xml");

// Both arguments are inserted unescaped, so callers pass finished markup. Channel elements land
// after the title "T" and ahead of the items.
std::string rss(const std::string& items, const std::string& channel = "") {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title>" + channel + items +
           "</channel></rss>";
}

// ASSERT macros need a function returning void, so a refusal is only recorded here and an empty
// feed is returned. Callers therefore have to assert the number of posts before they index them.
ParsedFeed parse_ok(const std::string& body) {
    auto parsed = parse_feed(body, k_doc);
    // Only the first 200 bytes go into the message, since some bodies are as large as the limit
    // allows.
    EXPECT_TRUE(parsed.has_value()) << body.substr(0, 200);
    return parsed.value_or(ParsedFeed{});
}

TEST(FeedDocument, SizeLimit) {
    std::string body = rss("<item><guid>a</guid><title>a</title></item>");
    // Spaces after the root element do not change what is parsed, so they can bring the body to
    // the exact limit. The limit itself is still accepted; the one byte added below tips it over.
    body += std::string(k_max_feed_document_bytes - body.size(), ' ');
    EXPECT_EQ(parse_ok(body).posts.size(), 1u);
    body.push_back(' ');
    EXPECT_EQ(parse_feed(body, k_doc).error(), FeedParseError::TooLarge);
}

TEST(FeedDocument, BareAmpersandsAreRepaired) {
    // Bare ampersands and proper references are mixed in one title, and the description has
    // ampersands in CDATA and in a comment, where they are literal and must not count as broken.
    const auto feed = parse_ok(rss("<item><guid>1</guid><title>AT&T a & b &amp; &#38; &#x26; &nbsp;x</title>"
                                   "<description><![CDATA[x & y]]><!-- & --></description></item>"));
    ASSERT_EQ(feed.posts.size(), 1u);
    EXPECT_EQ(feed.posts[0].title, "AT&T a & b & & & x");
    // A reference needs a name or digits, so &;, &#; and &#x; have their ampersand escaped. CDATA,
    // comments and processing instructions are copied untouched, because an escape there would
    // become part of the text.
    EXPECT_EQ(repair_bare_ampersands("a & b &amp; &; &#; &#x; <![CDATA[&]]><!--&--><?pi &?>"),
              "a &amp; b &amp; &amp;; &amp;#; &amp;#x; <![CDATA[&]]><!--&--><?pi &?>");
    // No value means that nothing needed repair, so the caller can go on with the text it has.
    EXPECT_EQ(repair_bare_ampersands("&amp; &#1; &#xAf;"), std::nullopt);
    // Names are accepted up to 31 characters; at 32 the ampersand counts as bare and is escaped.
    EXPECT_EQ(repair_bare_ampersands("&" + std::string(31, 'a') + ";"), std::nullopt);
    EXPECT_TRUE(repair_bare_ampersands("&" + std::string(32, 'a') + ";").has_value());
    // The repair looks for the ampersand as a single byte, which holds only in encodings where
    // that byte means nothing else. UTF-16, by declaration or by mark, and ISO-2022-JP are left
    // alone, as is a JSON document, also behind a byte order mark and white space.
    EXPECT_FALSE(bare_ampersand_repair_applies("<?xml version=\"1.0\" encoding=\"utf-16\"?><rss/>"));
    EXPECT_FALSE(bare_ampersand_repair_applies("\xFF\xFE<\0r\0"));
    EXPECT_FALSE(bare_ampersand_repair_applies("\xEF\xBB\xBF \n{\"a\":1}"));
    EXPECT_FALSE(bare_ampersand_repair_applies("<?xml encoding = 'ISO-2022-JP'?>"));
    EXPECT_TRUE(bare_ampersand_repair_applies("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><rss/>"));
    // The quote around the encoding is never closed, so no encoding is read from it and the repair
    // goes ahead.
    EXPECT_TRUE(bare_ampersand_repair_applies("<?xml version=\"1.0\" encoding=\"utf-16?><rss/>"));
}

TEST(FeedDocument, EntriesKeysAndDeDuplication) {
    std::string items;
    for (int i = 0; i < 600; ++i)
        items += "<item><guid>g" + std::to_string(i) + "</guid><title>t</title></item>";
    // Of 600 distinct items only 500 are kept.
    EXPECT_EQ(parse_ok(rss(items)).posts.size(), 500u);

    // Identifiers are trimmed before they are compared, so "  k \n" repeats "k" and the first item
    // wins. The third item has no guid and takes its link as key just as written, while its url is
    // the resolved form, which also serves as its title.
    const auto dup = parse_ok(rss("<item><guid>k</guid><title>first</title></item>"
                                  "<item><guid>  k \n</guid><title>second</title></item>"
                                  "<item><link>rel/x</link></item>"));
    ASSERT_EQ(dup.posts.size(), 2u);
    EXPECT_EQ(dup.posts[0].title, "first");
    EXPECT_EQ(dup.posts[1].key, "rel/x");
    EXPECT_EQ(dup.posts[1].url, "https://example.org/rel/x");
    EXPECT_EQ(dup.posts[1].title, "https://example.org/rel/x");
}

TEST(FeedDocument, EntriesWithoutIdentifierGetOneFromTheirContent) {
    const std::string items = "<item><title>A</title><description>one</description></item>"
                              "<item><title>B</title><description>two</description></item>"
                              "<item><guid>  </guid><title>C</title></item>";
    const auto first = parse_ok(rss(items));
    // The extra item in front moves the others by one position, hence the i + 1 below. A key built
    // from the position would change here.
    const auto again = parse_ok(rss("<item><title>new</title></item>" + items));
    ASSERT_EQ(first.posts.size(), 3u);
    ASSERT_EQ(again.posts.size(), 4u);
    // The same entry gets the same key whatever stands before it, and different entries
    // (also one whose identifier is blank) do not collapse into one.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(first.posts[i].key, again.posts[i + 1].key);
    EXPECT_NE(first.posts[0].key, first.posts[1].key);
    EXPECT_NE(first.posts[2].key, "");
}

TEST(FeedDocument, TitlesDatesAndFallbacks) {
    // The first item has both dates and pubDate wins, giving 2002 and not 2010. The second uses
    // the atom prefix outside the element that declared it, and its date is read all the same. Its
    // midnight at +01:00 is 23:00 of the day before in UTC, which falls in 2009.
    const auto feed = parse_ok(rss("<item><guid>1</guid><title>a</title><pubDate>Sat, 07 Sep 2002 00:00:01 GMT</pubDate>"
                                   "<atom:updated xmlns:atom=\"http://www.w3.org/2005/Atom\">2010-01-01T00:00:00Z"
                                   "</atom:updated></item>"
                                   "<item><guid>2</guid><title>b</title><atom:updated>2010-01-01T00:00:00+01:00</atom:updated></item>"
                                   "<item><guid>id-only</guid><enclosure url=\"a.mp3\"/></item>"
                                   "<item><guid>4</guid><description>&lt;p&gt;Body text&lt;/p&gt;</description></item>"));
    ASSERT_EQ(feed.posts.size(), 4u);
    EXPECT_EQ(feed.posts[0].published_at, "2002-09-07T00:00:01.000Z");
    EXPECT_EQ(feed.posts[1].published_at, "2009-12-31T23:00:00.000Z");
    // Without a title and a body to take text from, the identifier serves as title.
    EXPECT_EQ(feed.posts[2].title, "id-only");
    EXPECT_EQ(feed.posts[2].published_at, std::nullopt);
    // The escaped description is decoded to markup for the body, and the title is that markup's
    // plain text.
    EXPECT_EQ(feed.posts[3].title, "Body text");
    EXPECT_EQ(feed.posts[3].content_html, "<p>Body text</p>");
}

TEST(FeedDocument, FeedDetails) {
    // The first link is the feed's own address, so it does not count as a site, and the second
    // link is not tried in its place. The description loses its tags, and the picture's address is
    // resolved against the document.
    const auto feed = parse_ok(
        rss("", "<link>https://example.org/feed.xml</link><link>https://example.org/site</link>"
                "<description>&lt;b&gt;About&lt;/b&gt; us</description><language>en_US</language><ttl>60</ttl>"
                "<image><url>/logo.png</url></image>"));
    EXPECT_EQ(feed.title, "T");
    EXPECT_EQ(feed.site_url, std::nullopt);
    EXPECT_EQ(feed.description, "About us");
    EXPECT_EQ(feed.language, "en-us");
    EXPECT_EQ(feed.ttl, 60u);
    EXPECT_EQ(feed.icon_url, "https://example.org/logo.png");

    // Tags are trimmed, lowered and have underscores turned into hyphens. A language name written
    // out, a tag starting with x- and an empty value give none, while "en-" is kept with its empty
    // second part.
    const struct {
        const char* reported;
        std::optional<std::string> tag;
    } languages[] = {{"en_US", "en-us"}, {"English", std::nullopt}, {"x-klingon", std::nullopt},
                     {"zh-Hant-TW", "zh-hant-tw"}, {"en-", "en-"}, {"", std::nullopt}, {" de ", "de"}};
    for (const auto& l : languages)
        EXPECT_EQ(normalise_language_tag(l.reported), l.tag) << l.reported;
}

TEST(FeedDocument, AtomWithBaseMediaAndXhtml) {
    // The xml:base differs from the document's address on purpose, so a link resolved against the
    // wrong one would show. The self link comes first and must not be taken for the site.
    const std::string atom =
        "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:media=\"http://search.yahoo.com/mrss/\" "
        "xml:lang=\"pt_BR\" xml:base=\"https://blog.example.net/b/\">"
        "<title type=\"html\">&lt;i&gt;Blog&lt;/i&gt;</title><subtitle>Sub</subtitle>"
        "<link rel=\"self\" href=\"https://example.org/feed.xml\"/><link href=\"/\"/><icon>i.png</icon>"
        "<entry><id>e1</id><title>E</title><link rel=\"alternate\" href=\"p/1\"/>"
        "<author><name>Ann</name></author><updated>2024-06-01T12:00:00Z</updated>"
        "<content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\"><p>Hi <img src=\"x.png\"/></p></div>"
        "</content><media:thumbnail url=\"https://cdn.example.net/t.jpg\"/></entry>"
        "<entry><id>e2</id><summary type=\"text\">a &lt; b</summary>"
        "<media:group><media:content url=\"https://cdn.example.net/v.mp4\" type=\"video/mp4\"/>"
        "<media:content url=\"https://cdn.example.net/p.png\"/></media:group></entry></feed>";
    const auto feed = parse_ok(atom);
    EXPECT_EQ(feed.title, "Blog");
    EXPECT_EQ(feed.site_url, "https://blog.example.net/");
    EXPECT_EQ(feed.icon_url, "https://blog.example.net/b/i.png");
    EXPECT_EQ(feed.language, "pt-br");
    ASSERT_EQ(feed.posts.size(), 2u);
    // The entry's link is relative to the base's directory /b/, whereas the "/" of the site link
    // above goes to the host's root.
    EXPECT_EQ(feed.posts[0].url, "https://blog.example.net/b/p/1");
    EXPECT_EQ(feed.posts[0].author, "Ann");
    // The div that XHTML content must have is only a wrapper and is dropped. The picture's address
    // is made absolute and the markup is written out as HTML, without the closing slash.
    EXPECT_EQ(feed.posts[0].content_html, "<p>Hi <img src=\"https://blog.example.net/b/x.png\"></p>");
    EXPECT_EQ(feed.posts[0].thumbnail_url, "https://cdn.example.net/t.jpg");
    // The entry has no published element, so its updated time is used.
    EXPECT_EQ(feed.posts[0].published_at, "2024-06-01T12:00:00.000Z");
    // A summary of type text is plain characters: the excerpt holds a real "<", and the body made
    // from it escapes that sign again inside a paragraph.
    EXPECT_EQ(feed.posts[1].excerpt, "a < b");
    EXPECT_EQ(feed.posts[1].content_html, "<p>a &lt; b</p>");
    // The video comes first in the group but is passed over; the second item is taken although it
    // declares no type.
    EXPECT_EQ(feed.posts[1].thumbnail_url, "https://cdn.example.net/p.png");
}

TEST(FeedDocument, JsonFeedPictures) {
    // The first and last items share an identifier once " a " is trimmed, which leaves three posts
    // from four items. The number 42 becomes the key "42". A blank image counts as none, so
    // banner_image is used in its place.
    const std::string json = R"({"version":"https://jsonfeed.org/version/1.1","title":"J",
        "home_page_url":"https://example.org/","items":[
        {"id":" a ","title":"A","content_text":"one\n\ntwo","image":"https://e.org/a.png"},
        {"id":42,"content_html":"<p>x</p>","image":"  ","banner_image":"/b.png"},
        {"title":"pos","url":"https://example.org/p","attachments":[{"url":"https://e.org/s.mp3","mime_type":"audio/mpeg"}]},
        {"id":"a","title":"dup"}]})";
    const auto feed = parse_ok(json);
    EXPECT_EQ(feed.site_url, "https://example.org/");
    ASSERT_EQ(feed.posts.size(), 3u);
    EXPECT_EQ(feed.posts[0].key, "a");
    EXPECT_EQ(feed.posts[0].thumbnail_url, "https://e.org/a.png");
    // A blank line in content_text separates paragraphs.
    EXPECT_EQ(feed.posts[0].content_html, "<p>one</p><p>two</p>");
    EXPECT_EQ(feed.posts[1].key, "42");
    EXPECT_EQ(feed.posts[1].thumbnail_url, "https://example.org/b.png");
    EXPECT_EQ(feed.posts[2].thumbnail_url, "https://e.org/s.mp3");
    // This table holds addresses as written, keyed by identifier, so "/b.png" is still relative
    // here although the post above has it resolved.
    const auto table = collect_json_feed_images(json);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("42"), "/b.png");
    // Items alone do not make a feed; the version is missing. The next line shows that deep
    // nesting ends in the same error.
    EXPECT_EQ(parse_feed(R"({"items":[]})", k_doc).error(), FeedParseError::NotAFeed);
    EXPECT_EQ(parse_feed(std::string(1000, '[') + std::string(1000, ']'), k_doc).error(), FeedParseError::NotAFeed);
}

// JSON Feeds are read without a tree, and build entries only up to the 500th item; what
// they give is what the whole tree gives, whole and piece by piece.
TEST(FeedDocument, JsonFeedReadWithoutATreeAsTheTreeReadsIt) {
    const std::string v = R"("version":"https://jsonfeed.org/version/1.1")";
    std::string many = "{" + v + R"(,"items":[)";
    // Identifiers wrap at 550: items 0 to 549 are distinct, and items 550 to 599 repeat 0 to 49.
    // Pictures appear only from item 500 on, past the last entry that is built. A bare number and
    // an item known only by its position follow at the end.
    for (int i = 0; i < 600; ++i)
        many += R"({"id":")" + std::to_string(i % 550) + R"(","title":"t)" + std::to_string(i) + "\"" +
                (i >= 500 ? R"(,"image":"https://e.org/late.png")" : "") + "},";
    many += R"(7,{"image":"/by-position.png"}]})";
    // The cases pick out spots where a streaming reader and a tree can easily disagree: keys given
    // twice, a second items value of another type, identifiers written as -0, 1.0, 1e2 or with
    // very many digits, items that are not objects, nesting of 120 and 130 levels, a lone
    // surrogate, bytes that are not UTF-8, and a root that is an array.
    const std::string cases[] = {
        many,
        "{" + v + R"(,"title":"a","title":"b","items":[{"id":"1","title":"x","title":"y"}]})",
        "{" + v + R"(,"items":[{"id":"1","title":"first"}],"items":{"no":1}})",
        "{" + v + R"(,"items":[{"id":"1","title":"first"}],"items":[{"id":"2","title":"second"}]})",
        "{" + v + R"(,"items":[{"id":"1","title":"a","author":{"name":"x","name":"y"}}]})",
        "{" + v + R"(,"items":[{"id":-0,"title":"a","image":"/z.png"},{"id":1.0,"title":"b","image":"/o.png"},)"
                  R"({"id":1e2,"title":"c"},{"id":12345678901234567890,"title":"d"},)"
                  R"({"id":123456789012345678901234567890,"title":"e","image":"/big.png"}]})",
        "{" + v + R"(,"items":[null,"x",[1],{"title":"four","image":"/4.png"},{"title":"five","image":"/5.png"}]})",
        R"({"version":"1","items":[{"id":"1","title":"number only"}],"home_page_url":"https://example.org/"})",
        R"({"items":[{"id":"1","title":"no version"}]})",
        "{" + v + R"(,"items":[{"id":"1","title":"a"}]} trailing)",
        "{" + v + R"(,"items":[{"id":"1","title":"a","x":)" + std::string(130, '[') + std::string(130, ']') + "}]}",
        "{" + v + R"(,"items":[{"id":"1","title":"a","x":)" + std::string(120, '[') + std::string(120, ']') + "}]}",
        "\xEF\xBB\xBF{" + v + R"(,"items":[{"id":"1","title":"Caf\u00e9 \ud800","x":1e400}]})",
        "{" + v + ",\"title\":\"Caf\xE9\",\"items\":[{\"id\":\"1\",\"title\":\"na\xEFve\"}]}",
        "[1,2]",
        testing::json_items(64 << 10),
        testing::json_numbers(64 << 10),
    };
    for (const auto& body : cases) {
        // Whole results are compared, so a document the tree refuses has to be refused with the
        // same error.
        const auto by_tree = parse_feed_by_tree(body, k_doc);
        EXPECT_EQ(parse_feed(body, k_doc), by_tree) << body.substr(0, 300);
        // The setting outlives this test, so the old value is put back after the comparison.
        // EXPECT lets the loop go on after a mismatch; an ASSERT here would return before the
        // restore and leave the setting changed for later tests.
        const auto old = json::detail::set_fast_pieces({0, 24});
        EXPECT_EQ(parse_feed(body, k_doc), by_tree) << "piece by piece: " << body.substr(0, 300);
        json::detail::set_fast_pieces(old);
    }
    // The late pictures still reach the first entries with their keys.
    const auto feed = parse_ok(many);
    ASSERT_EQ(feed.posts.size(), 500u);
    // Post 0 has key "0", which item 550 repeats with a picture; post 49 gets its own from item
    // 599. Key "50" is not repeated, so post 50 stays without one.
    EXPECT_EQ(feed.posts[0].thumbnail_url, "https://e.org/late.png");
    EXPECT_EQ(feed.posts[49].thumbnail_url, "https://e.org/late.png");
    EXPECT_EQ(feed.posts[50].thumbnail_url, std::nullopt);
}

TEST(FeedDocument, LooksLikeFeed) {
    // Detection reads the start of a document without parsing it: names match in any case and by
    // their beginning, so rssfoo passes, and unfinished markup is enough. The UTF-16 bodies give
    // their length because a plain literal would end at its first zero byte; the second has no
    // byte order mark.
    const struct {
        std::string body;
        bool feed;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<!-- c -->\n<rss version=\"2.0\">", true},
        {"<!DOCTYPE html><html><head>", false},
        {"\xEF\xBB\xBF  <feed xmlns=\"http://www.w3.org/2005/Atom\">", true},
        {"<RDF:RDF>", true},
        {"<rssfoo>", true},
        {"{\"version\": \"HTTPS://JSONFEED.ORG/VERSION/1\"}", true},
        {"{}", false},
        {"", false},
        {"<", false},
        {"<?xml", false},
        {std::string("\xFF\xFE<\0r\0s\0s\0>\0", 12), true},
        {std::string("\0<\0f\0e\0e\0d", 11), true},
        {std::string(1, '\0'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(looks_like_feed_document(c.body), c.feed) << c.body;
    // Only the first 4096 bytes count.
    EXPECT_FALSE(looks_like_feed_document(std::string(5000, ' ') + "<rss>"));
}

TEST(FeedDocument, EncodingsByMarkAndDeclaration) {
    // 0xE9 alone is not valid UTF-8; only the declared encoding makes it an é, stored as two
    // bytes.
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><title>caf\xE9</title>"
                               "</channel></rss>";
    EXPECT_EQ(parse_ok(latin1).title, "caf\xC3\xA9");
    std::string utf16 = "\xFF\xFE";
    // A zero after each byte makes it one little-endian UTF-16 code unit, matching the mark FF FE
    // at the front.
    for (const char c : std::string("<rss><channel><title>x\xC3\xA9</title></channel></rss>")) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    // (The "é" bytes above become two Latin-1 code units: the mark decides, not the bytes.)
    EXPECT_EQ(parse_ok(utf16).title, "x\xC3\x83\xC2\xA9");
    // The three bytes are three Cyrillic letters in this encoding and take two bytes each in
    // UTF-8.
    EXPECT_EQ(parse_ok("<?xml version='1.0' encoding='windows-1251'?><rss><channel><title>\xCF\xF0\xE8</title>"
                       "</channel></rss>")
                  .title,
              "\xD0\x9F\xD1\x80\xD0\xB8");
}

TEST(FeedDocument, HostileDocumentsStayBounded) {
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">"
        "<!ENTITY ext SYSTEM \"file:///etc/passwd\">]><rss><channel><title>&lol2;&ext;</title></channel></rss>";
    // Entities declared in the document are not expanded and the external one is not fetched; both
    // references stay in the title as they were written.
    EXPECT_EQ(parse_ok(laughs).title, "&lol2;&ext;");
    std::string deep = "<rss><channel>";
    // None of the 100000 elements is closed, yet the result is a feed without an error.
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    EXPECT_TRUE(parse_feed(deep, k_doc).has_value());
    // The body is exactly as long as allowed, so the answer is that it is no feed rather than that
    // it is too large. One bare ampersand becomes five bytes when escaped, which makes this the
    // input that a repair would enlarge the most.
    EXPECT_EQ(parse_feed(std::string(k_max_feed_document_bytes, '&'), k_doc).error(), FeedParseError::NotAFeed);
    // The byte order mark is skipped. 0xC3 and 0xFF each turn into one U+FFFD, and the "(" between
    // them stays.
    EXPECT_EQ(parse_ok("\xEF\xBB\xBF<rss><channel><title>\xC3\x28\xFF ok</title></channel></rss>").title,
              "\xEF\xBF\xBD(\xEF\xBF\xBD ok");
    // The mark announces big-endian UTF-16 and is followed by half of a surrogate pair. The length
    // is given because the last byte is zero.
    EXPECT_EQ(parse_feed(std::string("\xFE\xFF\xD8\x00", 4), k_doc).error(), FeedParseError::NotAFeed);
}

TEST(PullReader, ToleratesBrokenMarkup) {
    // The markup combines an unquoted and a repeated attribute, an unknown entity, an end tag that
    // skips an open element, a "<" followed by a space, numbers outside the range of characters,
    // and an end tag without a start.
    xml::PullReader r("<a x=1 y='2' x=3><b>t &bogus; &lt;</a>< c>&#0;&#x110000;</z>");
    std::string trace;
    for (xml::Event e; (e = r.next()) != xml::Event::eof;) {
        if (e == xml::Event::start) {
            trace += "<" + std::string(r.qname());
            for (const auto& a : r.attributes())
                trace += " " + std::string(a.qname) + "=" + std::string(a.value);
            trace += ">";
        } else if (e == xml::Event::end) {
            trace += "</" + std::string(r.qname()) + ">";
        } else {
            trace += "[" + std::string(r.text()) + "]";
        }
    }
    // The first x wins over the second. </a> closes b before a, so starts and ends stay paired,
    // and </z> gives no event because nothing by that name is open. The lone "<" arrives as a text
    // event of its own, so a caller has to join neighbouring pieces of text.
    EXPECT_EQ(trace, "<a x=1 y=2><b>[t &bogus; <]</b></a>[<][ c>\xEF\xBF\xBD\xEF\xBF\xBD]");
}

TEST(FeedDates, ReadsTheUsualForms) {
    // Missing parts get the lowest value, so "2024" is the first of January at midnight. No zone,
    // or an unknown one such as XYZ, is read as UTC. Offsets are subtracted: 00:00:01 at +0200 is
    // 22:00:01 of the day before, and midnight EST is 05:00. The year 02 means 2002, and a
    // fraction is cut to milliseconds, .123456 giving .123.
    const struct {
        const char* text;
        const char* stamp;
    } cases[] = {
        {"Sat, 07 Sep 2002 00:00:01 GMT", "2002-09-07T00:00:01.000Z"},
        {"Mon, 07 Sep 2002 00:00:01 GMT", "2002-09-07T00:00:01.000Z"},  // wrong weekday
        {"07 Sep 2002 00:00:01 +0200", "2002-09-06T22:00:01.000Z"},
        {"Sat, 7 Sep 02 00:00 EST", "2002-09-07T05:00:00.000Z"},
        {"Sat, 07 Sep 1999 10:00:00", "1999-09-07T10:00:00.000Z"},
        {"Sat, 07 September 2002 00:00:01 PDT", "2002-09-07T07:00:01.000Z"},
        {"7 Sep 2002 00:00:01 XYZ", "2002-09-07T00:00:01.000Z"},
        {"Sat, 07 Sep 2002 00:00:01 GMT+2", "2002-09-06T22:00:01.000Z"},
        {"2024-06-01T12:30:45.123456Z", "2024-06-01T12:30:45.123Z"},
        {"2024-06-01t12:30Z", "2024-06-01T12:30:00.000Z"},
        {"2024-06-01 12:30:00-05:00", "2024-06-01T17:30:00.000Z"},
        {"2024-06-01T12:30:00", "2024-06-01T12:30:00.000Z"},
        {"2024-06-01", "2024-06-01T00:00:00.000Z"},
        {"2024-06", "2024-06-01T00:00:00.000Z"},
        {"2024", "2024-01-01T00:00:00.000Z"},
        {"Jun 01 2024 08:00:00 GMT", "2024-06-01T08:00:00.000Z"},
    };
    for (const auto& c : cases) {
        const auto at = parse_feed_date(c.text);
        ASSERT_TRUE(at.has_value()) << c.text;
        EXPECT_EQ(instant_timestamp_text(*at), c.stamp) << c.text;
    }
    // Values outside the calendar or the clock are refused and not carried over, so 30 February
    // does not turn into a day in March.
    for (const char* bad : {"", "yesterday", "2024-13-01", "2024-02-30", "31 Feb 2024", "2024-06-01T25:00:00Z"})
        EXPECT_FALSE(parse_feed_date(bad).has_value()) << bad;
}

}  // namespace
}  // namespace nt::feeds
