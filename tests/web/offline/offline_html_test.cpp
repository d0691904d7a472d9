/*
 * Checks the text side of offline article copies: naming image files, recognising image types,
 * collecting and rewriting image addresses in article HTML, and building the reply from a loaded
 * copy. The same short file names run through these steps. The rewrite puts them behind the
 * noral-offline: scheme, and the reply builder parses them back and swaps in the stored bytes as
 * data: addresses. The tests work on strings in memory and share no state, so they can run in any
 * order.
 */
#include "web/offline/offline_html.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "web/offline/article_images.hpp"

namespace nt::web::offline {
namespace {

// Comparing the addresses as text shows the form they were normalised to, and a failure prints
// readable strings.
std::vector<std::string> hrefs(const std::vector<url::Url>& list) {
    std::vector<std::string> out;
    for (const auto& u : list)
        out.push_back(u.href());
    return out;
}

// A valid address is the lowercase scheme, one to three digits, a dot and one of png, jpg, webp,
// avif or gif in lowercase. Because the pattern leaves no room for a slash or a second dot, a
// parsed name stays a plain file name, and "../1.png" is refused.
TEST(OfflineImageAddress, AcceptsOnlyShortNumbersWithTheFiveExtensions) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {"noral-offline:1.png", "1.png"},      {"noral-offline:07.jpg", "07.jpg"},
        {"noral-offline:123.webp", "123.webp"}, {"noral-offline:80.avif", "80.avif"},
        {"noral-offline:02.gif", "02.gif"},     {"noral-offline:1234.png", std::nullopt},
        {"noral-offline:a1.png", std::nullopt}, {"noral-offline:01.PNG", std::nullopt},
        {"noral-offline:01.jpeg", std::nullopt}, {"noral-offline:01.png.png", std::nullopt},
        {"noral-offline:.png", std::nullopt},   {"noral-offline:", std::nullopt},
        {"noral-offline:01", std::nullopt},     {"Noral-offline:01.png", std::nullopt},
        {"noral-offline:../1.png", std::nullopt}, {"noral-offline:1/.png", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_offline_image_address(c.text);
        // A refused address becomes an empty optional, so one comparison covers both accepted and
        // refused cases.
        EXPECT_EQ(parsed ? std::optional(parsed->file_name) : std::nullopt, c.name) << c.text;
    }
    // Numbers are padded to two digits, so 1 gives "01", and the jpeg kind is written as "jpg"
    // because the parser above refuses "jpeg".
    EXPECT_EQ(offline_image_file_name(1, OfflineImageKind::jpeg), "01.jpg");
    EXPECT_EQ(offline_image_file_name(12, OfflineImageKind::webp), "12.webp");
    EXPECT_EQ(offline_image_file_name(80, OfflineImageKind::png), "80.png");
}

TEST(OfflineImageKinds, ContentTypeAndSniffAgreeOnlyForTheFiveKinds) {
    // Letter case, surrounding spaces and parameters after the semicolon do not matter, but the
    // rest must match as a whole: "image/png2" below is refused although it starts with a known
    // type.
    EXPECT_EQ(image_kind_from_content_type(" IMAGE/JPEG ; charset=binary"), OfflineImageKind::jpeg);
    EXPECT_EQ(image_kind_from_content_type("image/pjpeg"), OfflineImageKind::jpeg);
    EXPECT_EQ(image_kind_from_content_type("image/avif"), OfflineImageKind::avif);
    for (const char* refused : {"image/svg+xml", "image/bmp", "image/x-icon", "application/octet-stream",
                                "", " ; x", "image/png2"})
        EXPECT_EQ(image_kind_from_content_type(refused), std::nullopt) << refused;

    // The length is passed explicitly because the data ends in zero bytes, where a plain C string
    // would stop. The PNG signature is eight bytes long, so the seven-byte prefix below is one
    // short and gives no kind.
    const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
    EXPECT_EQ(sniff_image_kind(png), OfflineImageKind::png);
    EXPECT_EQ(sniff_image_kind(png.substr(0, 7)), std::nullopt);
    EXPECT_EQ(sniff_image_kind("\xFF\xD8\xFF"), OfflineImageKind::jpeg);
    EXPECT_EQ(sniff_image_kind("GIF89a"), OfflineImageKind::gif);
    EXPECT_EQ(sniff_image_kind("GIF88a"), std::nullopt);
    // Four bytes of "RIFF", four of size and four of "WEBP" make the 12 given here. The zeros in
    // the size field again call for an explicit length.
    EXPECT_EQ(sniff_image_kind(std::string("RIFF\x10\0\0\0WEBP", 12)), OfflineImageKind::webp);
    EXPECT_EQ(sniff_image_kind("<html>error</html>"), std::nullopt);
    // Builds an ISO media "ftyp" box: four size bytes, the type, the major brand, four version
    // bytes, then the compatible brands. The fixed part takes 16 bytes and a brand takes four, so
    // two brands give 24. The size is a separate argument, so that a test can declare a box
    // shorter or longer than its data.
    const auto box = [](std::string major, std::vector<std::string> compatible, std::uint8_t size) {
        std::string b("\0\0\0", 3);
        b += static_cast<char>(size);
        b += "ftyp" + major + std::string("\0\0\0\0", 4);
        for (const auto& c : compatible)
            b += c;
        return b;
    };
    // The data is 20 bytes long while the box declares 24; the major brand alone settles the kind.
    EXPECT_EQ(sniff_image_kind(box("avif", {"mif1"}, 24)), OfflineImageKind::avif);
    EXPECT_EQ(sniff_image_kind(box("mif1", {"miaf", "avif"}, 24)), OfflineImageKind::avif);
    EXPECT_EQ(sniff_image_kind(box("heic", {"mif1", "heic"}, 24)), std::nullopt);
    // A compatible brand past the box's own size does not count.
    EXPECT_EQ(sniff_image_kind(box("mif1", {"miaf", "avif"}, 20)), std::nullopt);
    EXPECT_EQ(sniff_image_kind(box("mif1", {}, 16).substr(0, 15)), std::nullopt);
}

TEST(ArticleImages, CollectsEachImageOnceInOrderUpToTheLimit) {
    const std::string article = "https://news.example/a/story.html";
    // The first two images resolve to the same address and are listed once. Spaces around an
    // address are trimmed, while srcset, source elements and data: addresses add nothing. Port 443
    // stays in the last result because it is not the default port for http.
    EXPECT_EQ(hrefs(collect_article_image_urls(
                  "<p><img src='pic.png'><img src='https://news.example/a/pic.png'>"
                  "<img src='  /root.jpg  '><img srcset='x.png 2x'><img src='data:image/png;base64,AA'>"
                  "<picture><source srcset='s.webp'><img src='HTTP://NEWS.example:443/b.gif'></picture>",
                  article, 80)),
              (std::vector<std::string>{"https://news.example/a/pic.png", "https://news.example/root.jpg",
                                        "http://news.example:443/b.gif"}));
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += "<img src='/i" + std::to_string(i) + ".png'>";
    const auto list = collect_article_image_urls(many, article, 80);
    // The limit keeps the first 80 images in document order, numbered 0 to 79, so the last one is
    // i79.
    ASSERT_EQ(list.size(), 80U);
    EXPECT_EQ(list.back().href(), "https://news.example/i79.png");
    // Without a base only absolute addresses count.
    EXPECT_EQ(hrefs(collect_article_image_urls("<img src='a.png'><img src='http://x.test/b.png'>", "not a url", 80)),
              (std::vector<std::string>{"http://x.test/b.png"}));
}

TEST(ArticleImages, RewritePointsSavedImagesAtTheCopyAndDropsAlternatives) {
    const std::string article = "https://news.example/a/story.html";
    // The keys are resolved absolute addresses, so a relative and an absolute spelling of the same
    // picture both find "01.png".
    const OfflineImageMap saved = {{"https://news.example/a/pic.png", "01.png"}};
    // An image that was not saved gets its absolute address, since a relative one would lose its
    // base in the copy. The source element, srcset and sizes go, because a browser could otherwise
    // choose one of them over the saved file. That leaves a bare img where srcset was the sole
    // address.
    EXPECT_EQ(point_article_images_to_offline_copy(
                  "<p>One &amp; two</p><img src='pic.png'><img src='https://news.example/a/pic.png' "
                  "alt='a \"quote\"'><picture><source srcset='s.webp' type='image/webp'>"
                  "<img src=' /late.jpg ' srcset='x 2x' sizes='50vw'></picture>"
                  "<img srcset='only.png 1x'><img src='data:image/gif;base64,R0lG'><div sizes=1>x</div>",
                  article, saved),
              "<p>One &amp; two</p><img src=\"noral-offline:01.png\"><img "
              "src=\"noral-offline:01.png\" alt=\"a &quot;quote&quot;\"><picture><img "
              "src=\"https://news.example/late.jpg\"></picture><img><img "
              "src=\"data:image/gif;base64,R0lG\"><div>x</div>");
}

TEST(ArticleImages, SerialisationKeepsTextRawOnlyWhereTheParserDid) {
    // Style and script text is written back unescaped. Text in noscript and textarea must be
    // escaped again, or the textarea's content would close its own element. The parser also adds
    // the tbody and tr that the input omits, and the two bytes C2 A0 are a no-break space, written
    // as &nbsp;.
    EXPECT_EQ(point_article_images_to_offline_copy(
                  "<style>a>b{}</style><script>if(a<b)x()</script><noscript>&lt;b&gt;</noscript>"
                  "<textarea>&lt;/textarea&gt;</textarea><!--c--><svg><foreignObject/></svg>"
                  "<table><td>cell</table>\xC2\xA0<br>",
                  "", {}),
              "<style>a>b{}</style><script>if(a<b)x()</script><noscript>&lt;b&gt;</noscript>"
              "<textarea>&lt;/textarea&gt;</textarea><!--c--><svg><foreignObject></foreignObject></svg>"
              "<table><tbody><tr><td>cell</td></tr></tbody></table>&nbsp;<br>");
}

TEST(ArticleImages, ACharacterReferencePastTheLastCodePointStillWritesUtf8) {
    // Both references have far more hex digits than the highest code point, 10FFFF, once in an
    // attribute and once in text. The check asks for valid UTF-8 and leaves open which character
    // replaces them.
    const std::string out =
        point_article_images_to_offline_copy("<p title='&#x6DDDDDDDDDDDDDDDDDDDDDDD;'>&#x6DDDDDDDDDDDDDDDD;</p>", "", {});
    EXPECT_TRUE(utf8::is_valid(out)) << out;
}

TEST(ArticleImages, DeepNestingIsFlattenedNotRecursed) {
    // With 100,000 open elements, one function call per level could exhaust the stack. Collecting
    // and rewriting must both still reach the image at the bottom.
    std::string deep;
    for (int i = 0; i < 100'000; ++i)
        deep += "<div>";
    deep += "<img src='http://x.test/a.png'>";
    const auto list = collect_article_image_urls(deep, "", 80);
    ASSERT_EQ(list.size(), 1U);
    const std::string out = point_article_images_to_offline_copy(deep, "", {{"http://x.test/a.png", "01.png"}});
    EXPECT_NE(out.find("noral-offline:01.png"), std::string::npos);
}

TEST(OfflineArticleReply, InlinesStoredImagesAndRefusesAnUnusableRecord) {
    LoadedOfflineCopy loaded;
    loaded.row = {7, "2026-01-01T00:00:00.000Z", "https://a.example/", 10, 2, 3};
    // Covers a stored image used twice, a well-formed name with no stored bytes, a name with too
    // many digits and a second type. Images that cannot be resolved lose their src but keep other
    // attributes such as alt.
    loaded.html = "<img src='noral-offline:01.png'><img src='noral-offline:01.png'>"
                  "<img src='noral-offline:02.png' alt=x><img src='noral-offline:9999.png'>"
                  "<img src='noral-offline:03.webp'>";
    // Null fields and the unknown key "extra" are accepted. The "html" value here is ignored: the
    // expected body below comes from loaded.html.
    loaded.json = R"({"author":null,"description":null,"language":"en","published":null,)"
                  R"("site":null,"title":"T","url":"https://a.example/","words":3,"html":"old","extra":1})";
    // Neither value is a complete image, yet the reply labels them image/png and image/webp, so
    // the type follows the file name and not the bytes.
    loaded.images = {{"01.png", "\x89PNG"}, {"03.webp", "RIFF"}};
    const auto view = build_offline_article_reply(loaded);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->copy.bookmark_id, 7);
    EXPECT_EQ(view->article.title, "T");
    EXPECT_EQ(view->article.language, "en");
    EXPECT_EQ(view->article.html,
              "<img src=\"data:image/png;base64,iVBORw==\"><img src=\"data:image/png;base64,iVBORw==\">"
              "<img alt=\"x\"><img><img src=\"data:image/webp;base64,UklGRg==\">");

    // Only the JSON changes between rounds, so it alone makes the reply empty: an array, text that
    // is not JSON, an object without "words" and one with a fractional count.
    for (const char* json : {"[1,2]", "not json", R"({"title":"T","url":"u","html":"h"})",
                             R"({"title":"T","url":"u","words":1.5})"}) {
        loaded.json = json;
        EXPECT_FALSE(build_offline_article_reply(loaded)) << json;
    }
}

}  // namespace
}  // namespace nt::web::offline
