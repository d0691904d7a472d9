/*
 * Checks what is read out of a page's HTML: title, description, site name, preview picture, icon
 * and meta refresh target. Metadata starts with the domain and an icon address from a favicon
 * service, and parsing the page then fills in or replaces fields. Many tests go through parse,
 * which reads a page once as given and once with an extra element that forces all of it into the
 * tree, and expects equal answers. Others compare the text scan for refreshes with the tree, or
 * feed in pages with huge nesting, tags or titles.
 */
#include "web/metadata.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace nt::web {
namespace {

url::Url page(const char* text) {
    auto u = url::parse_url(text);
    EXPECT_TRUE(u.has_value()) << text;
    return *u;
}

// The service's icon has to be in place before parsing, since parse_page_metadata treats the icon
// already in m as the one to beat: a small icon of the page does not replace it.
PageMetadata parse_only(const std::string& html, const char* address) {
    PageMetadata m = metadata_with_favicon_service(address);
    parse_page_metadata(html, page(address), m);
    return m;
}

// A meta element at the very end that no rule reads: the whole page is then built into the
// tree, whatever its head holds.
PageMetadata parse_whole(const std::string& html, const char* address) {
    return parse_only(html + "<meta name=nt-unread content=x>", address);
}

// Every page the tests read gives the same answers from its head alone as from the whole.
PageMetadata parse(const std::string& html, const char* address = "https://www.example.com/a/b") {
    // The caller gets the answer from the page as given; the comparison with the whole tree
    // happens on the way. The message is cut to 2000 bytes because some pages run to megabytes.
    PageMetadata m = parse_only(html, address);
    EXPECT_EQ(m, parse_whole(html, address)) << html.substr(0, 2000);
    return m;
}

TEST(Metadata, DomainAndFaviconService) {
    const struct {
        const char* link;
        const char* domain;
    } cases[] = {
        {"https://www.Example.com/x", "example.com"},
        {"https://WWW.example.com/x", "example.com"},
        {"http://[2001:db8::1]:8080/", "[2001:db8::1]"},
        {"https://www./", ""},
        {"mailto:someone@example.com", "unknown"},
        {"not a link", "unknown"},
        {"https://a&b=c+d.example/", "a&b=c+d.example"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(domain_of_url(c.link), c.domain) << c.link;
    const auto m = metadata_with_favicon_service("https://www.example.com/x");
    EXPECT_EQ(m.domain, "example.com");
    EXPECT_EQ(m.favicon_url, "https://" + std::string(favicon_service_host()) +
                                 "/s2/favicons?domain=example.com&sz=128");
    // Until a page is parsed, just the domain and the icon are filled in.
    EXPECT_FALSE(m.title || m.description || m.image_url || m.site_name);
    // Characters that would change the query are percent-encoded.
    EXPECT_EQ(metadata_with_favicon_service("https://a&b=c+d.example/").favicon_url,
              "https://" + std::string(favicon_service_host()) +
                  "/s2/favicons?domain=a%26b%3Dc%2Bd.example&sz=128");
    EXPECT_EQ(metadata_with_favicon_service("nothing").favicon_url,
              "https://" + std::string(favicon_service_host()) + "/s2/favicons?domain=unknown&sz=128");
}

TEST(Metadata, TitleAndDescription) {
    // Rank counts and not position: og:title wins over a title element that stands before it, and
    // twitter:title wins over og:title. Values are trimmed, and a blank one passes the turn to the
    // next.
    EXPECT_EQ(parse("<title>Plain</title><meta property=og:title content=' OG '>").title, "OG");
    EXPECT_EQ(parse("<meta name=twitter:title content=TW><meta property=og:title content=OG>").title,
              "TW");
    // Markup inside a title element is plain text to the HTML parser, so the b tags stay in the
    // result.
    EXPECT_EQ(parse("<title> A <b>b</b> </title>").title, "A <b>b</b>");
    EXPECT_EQ(parse("<title>  </title>").title, std::nullopt);
    EXPECT_EQ(parse("<meta property=og:title content='  '><title>T</title>").title, "T");
    // Here the plain element outranks the og: one, the reverse of the title.
    EXPECT_EQ(parse("<meta name=description content=D><meta property=og:description content=O>")
                  .description,
              "D");
    EXPECT_EQ(parse("<p>nothing</p>").description, std::nullopt);
}

TEST(Metadata, SiteName) {
    EXPECT_EQ(parse("<meta property=og:site_name content='Example.COM'>"
                    "<meta name=application-name content='Example App'>")
                  .site_name,
              "Example App");
    EXPECT_EQ(parse("<meta property=og:site_name content='www.example.com'>").site_name,
              std::nullopt);
    // Sixty characters stay as they are. The 59 letters, a space and b make 61, so the name is cut
    // to the letters and an ellipsis, 60 again, with no space left before the ellipsis.
    const std::string sixty(60, 'a');
    EXPECT_EQ(parse("<meta property=og:site_name content='" + sixty + "'>").site_name, sixty);
    EXPECT_EQ(parse("<meta property=og:site_name content='" + std::string(59, 'a') + " b'>")
                  .site_name,
              std::string(59, 'a') + "\xE2\x80\xA6");
    // Runs of white space become one space, Unicode spaces such as U+2003 included; a name of
    // nothing but spaces is no name.
    EXPECT_EQ(clean_site_name("  My\t\n  Site \xE2\x80\x83 "), "My Site");
    EXPECT_EQ(clean_site_name(" \xC2\xA0 "), std::nullopt);
}

TEST(Metadata, PreviewPicture) {
    // og:image:secure_url wins over og:image. A javascript: address is passed over for the next
    // source, and a JSON-LD block that does not parse for the next block. An img counts inside
    // article or main, with a width of at least 300: 299 fails, 300px passes, and a missing width
    // or 50% does not count. Relative addresses resolve against /a/b, so t.png becomes /a/t.png.
    const struct {
        std::string html;
        std::optional<std::string> image;
    } cases[] = {
        {"<meta property=og:image content=/i.png>"
         "<meta property=og:image:secure_url content=https://cdn.example/s.png>",
         "https://cdn.example/s.png"},
        {"<meta property=og:image content='javascript:alert(1)'>"
         "<meta name=twitter:image content=t.png>",
         "https://www.example.com/a/t.png"},
        {"<link rel=image_src href=//img.example/x.jpg>", "https://img.example/x.jpg"},
        {"<script type=application/ld+json>{\"@graph\":[{\"name\":1},"
         "{\"image\":{\"contentUrl\":\"/ld.png\"}}]}</script>",
         "https://www.example.com/ld.png"},
        {"<script type=application/ld+json>{broken</script>"
         "<script type=application/ld+json>[{\"image\":[5,{\"url\":\"u.png\"}]}]</script>",
         "https://www.example.com/a/u.png"},
        {"<article><img src=small.png width=299><img src=big.png width='300px'></article>",
         "https://www.example.com/a/big.png"},
        {"<main><img src=nowidth.png><img src=pct.png width=50%></main>", std::nullopt},
        {"<img src=outside.png width=900>", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.html).image_url, c.image) << c.html;
}

TEST(Metadata, JsonLdImage) {
    // A url key settles an image object even when its value is no string, so the contentUrl beside
    // a url of 5 is not tried. An image of 7 is passed over, and the search goes on into @graph.
    // Lists are searched past entries that hold nothing.
    const struct {
        const char* json;
        std::optional<std::string> image;
    } cases[] = {
        {R"({"image":"a"})", "a"},
        {R"({"image":{"url":5,"contentUrl":"c"}})", std::nullopt},
        {R"({"image":{"contentUrl":"c"}})", "c"},
        {R"([1,{"x":1},{"image":["s"]}])", "s"},
        {R"({"image":7,"@graph":{"image":"g"}})", "g"},
        {R"("text")", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_ld_image(nlohmann::json::parse(c.json)), c.image) << c.json;
}

TEST(Metadata, Icons) {
    // Expected wherever no icon of the page is good enough. It depends on the domain alone, so the
    // different path does not matter.
    const std::string service = *metadata_with_favicon_service("https://www.example.com/").favicon_url;
    // An apple-touch-icon without sizes loses to 192x192 and to any, and does not displace a
    // 180x180 icon listed before it. A 16x16 icon or an unsized .ico leaves the service's icon in
    // place, while an unsized address ending in lower-case .svg is taken. Blank and data:
    // addresses are passed over whatever their size.
    const struct {
        std::string html;
        std::string icon;
    } cases[] = {
        {"<link rel=icon sizes=16x16 href=16.png><link rel=icon sizes=192x192 href=192.png>"
         "<link rel=apple-touch-icon href=apple.png>",
         "https://www.example.com/a/192.png"},
        {"<link rel=icon sizes=16x16 href=16.png>", service},
        {"<link rel='shortcut icon' href=/favicon.ico>", service},
        {"<link rel=icon href=/logo.svg>", "https://www.example.com/logo.svg"},
        {"<link rel=icon href=/logo.SVG>", service},
        {"<link rel=APPLE-TOUCH-ICON href=a.png><link rel=icon sizes=any href=b.png>",
         "https://www.example.com/a/b.png"},
        {"<link rel=icon sizes=180x180 href=first.png><link rel=apple-touch-icon href=second.png>",
         "https://www.example.com/a/first.png"},
        {"<link rel=icon sizes=64x64 href='  '><link rel=icon sizes=48x48 href='data:x'>", service},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.html, "https://www.example.com/a/b").favicon_url, c.icon) << c.html;
    // Without a starting icon even a small one is taken.
    PageMetadata bare;
    parse_page_metadata("<link rel=icon href=16.ico>", page("https://x.example/"), bare);
    EXPECT_EQ(bare.favicon_url, "https://x.example/16.ico");
}

TEST(Metadata, IconSizes) {
    // The number before the x counts and the largest entry wins; any stands for 512, so 1024x1024
    // beats it. A leading plus is accepted, a minus is not. 4294967295 is the largest value that
    // fits in 32 bits, and one more makes the entry invalid instead of wrapping to 0. The
    // multiplication sign U+00D7 is no x, but a no-break space does separate entries.
    const struct {
        const char* sizes;
        std::optional<std::uint32_t> size;
    } cases[] = {
        {"16x16 32x32", 32}, {"any", 512}, {"16x16 any 1024x1024", 1024}, {"ANY", 512},
        {"Any", 512}, {"48X48", 48}, {"16", 16}, {"x16", std::nullopt}, {"abc", std::nullopt},
        {"-16x16", std::nullopt}, {"+", std::nullopt}, {"+x16", std::nullopt}, {"+16x16", 16},
        {"0x0", 0}, {"00016x16", 16}, {"4294967295x1", 4294967295u},
        {"4294967296x1", std::nullopt}, {"16x16 abc", 16}, {"16\xC3\x97" "16", std::nullopt},
        {"16x16\xC2\xA0" "32x32", 32}, {"", std::nullopt}, {" \t ", std::nullopt}, {"16x", 16},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_icon_sizes(c.sizes), c.size) << c.sizes;
}

TEST(Metadata, MetaRefresh) {
    const auto base = page("https://example.com/dir/page");
    // A delay of 10 seconds is followed and one of 11 is not. The delay must be present and a
    // single number, so content starting at url= or with 1.2.3 gives nothing. A quoted target ends
    // at its closing quote, which drops the x after "/q". Text not recognised as url= is itself
    // the address: urlx resolves to /dir/urlx.
    const struct {
        const char* html;
        std::optional<std::string> target;
    } cases[] = {
        {"<meta http-equiv=refresh content=\"5; URL='next.html'\">", "https://example.com/dir/next.html"},
        {"<meta http-equiv=Refresh content=\"10;url=https://other.example/\">", "https://other.example/"},
        {"<meta http-equiv=refresh content=\"11; url=/x\">", std::nullopt},
        {"<meta http-equiv=refresh content=\"url=/x\">", std::nullopt},
        {"<meta http-equiv=refresh content=\"1.2.3; url=/x\">", std::nullopt},
        {"<meta http-equiv=refresh content='0.5;, url = \"/q\" x'>", "https://example.com/q"},
        {"<meta http-equiv=refresh content='0.5,, ;url=/q'>", "https://example.com/dir/;url=/q"},
        {"<meta http-equiv=refresh content=\"0; /plain\">", "https://example.com/plain"},
        {"<meta http-equiv=refresh content=\"0; urlx\">", "https://example.com/dir/urlx"},
        {"<meta http-equiv=refresh content=\"0; url=ftp://x/\">", std::nullopt},
        {"<meta http-equiv=refresh content=\"0\">", std::nullopt},
        {"<meta http-equiv=refresh content=\"0; url=''\">", std::nullopt},
        {"<meta http-equiv=refresh content=\"9; url=/a\"><meta http-equiv=refresh content=\"0; url=/b\">",
         "https://example.com/a"},
        {"<meta http-equiv=refresh content=\"20; url=/a\"><meta http-equiv=refresh content=\"0; url=/b\">",
         std::nullopt},
    };
    // Of two refreshes the first decides: 9 seconds ahead of 0 gives /a, and 20 ahead of 0 gives
    // nothing, although the second would qualify.
    for (const auto& c : cases)
        EXPECT_EQ(find_meta_refresh_target(c.html, base), c.target) << c.html;
}

// The reader's scan of the text finds what the page's tree finds, markup that hides a
// refresh included.
TEST(Metadata, RefreshScanAgreesWithTheTree) {
    const url::Url base = page("https://example.com/dir/page");
    // Placed before the refresh's own attributes in one page and after them in another. Tags keep
    // a limited number of their first attributes, so scan and tree have to agree on which ones
    // count.
    const std::string many = [] {
        std::string a;
        for (int i = 0; i < 300; ++i)
            a += " a" + std::to_string(i) + "=1";
        return a;
    }();
    // About 6,900 elements of 29 bytes each that look like candidates but are no refresh.
    std::string others;
    while (others.size() < 200'000)
        others += "<meta http-equiv=x content=y>";
    const std::vector<std::string> pages{
        "<!-- <meta http-equiv=refresh content='0;url=/comment'> --><meta http-equiv=refresh content='0;url=/real'>",
        "<script>x='<meta http-equiv=refresh content=\"0;url=/script\">'</script>",
        // A script's "<!--" and "<script" hide its first "</script>"; "-->" ends what they hid.
        "<script><!--<script></script><meta http-equiv=refresh content='0;url=/hidden'></script>",
        "<script><!--<SCRIPT/></script>--></script><meta http-equiv=refresh content='0;url=/shown'>",
        "<script><!--</script><meta http-equiv=refresh content='0;url=/escaped'>",
        "<script><!--><script></script><meta http-equiv=refresh content='0;url=/empty'>",
        "<script><!--<scripts></script><meta http-equiv=refresh content='0;url=/other'>",
        "<script><!--<script>--><script></script><meta http-equiv=refresh content='0;url=/again'>",
        "<title><meta http-equiv=refresh content='0;url=/title'></title><p>",
        "<textarea><meta http-equiv=refresh content='0;url=/area'></textarea>",
        "<meta http-equiv=&#82;efresh content='5; URL=&quot;/a&amp;b&quot;'>",
        "<meta http-equiv=refresh><meta http-equiv=' REFRESH ' content='1;/second'>",
        "<meta content='0;url=/first' http-equiv=refresh http-equiv=other>",
        "<meta http-equiv=other content='0;url=/no'><meta http-equiv=refresh content='0;url=/yes'",
        "<meta" + many + " http-equiv=refresh content='0;url=/late'>",
        "<meta http-equiv=refresh content='0;url=/early'" + many + ">",
        "<plaintext><meta http-equiv=refresh content='0;url=/text'>",
        // Past the scan's first batches of candidates: the first refresh still decides.
        others + "<meta http-equiv=refresh content='0;url=/after'>",
        "<meta http-equiv=refresh content='20;url=/slow'>" + others +
            "<meta http-equiv=refresh content='0;url=/later'>",
        others + "<meta http-equiv=refresh content='20;url=/slow'>" + others +
            "<meta http-equiv=refresh content='0;url=/later'>",
    };
    // Agreement is checked here, not a particular target; the MetaRefresh test pins the targets.
    // One overload takes the text, the other the tree in ParsedHtml.
    for (const std::string& html : pages)
        EXPECT_EQ(find_meta_refresh_target(html, base),
                  find_meta_refresh_target(ParsedHtml(html), base))
            << html.substr(0, 200);
}

// Megabytes of title or description keep their first characters, cut between two.
TEST(Metadata, LongTitleAndDescriptionAreCut) {
    // Each round adds 7 bytes but 4 characters, of one, two and three bytes, so a limit counted in
    // bytes would give another length and could split a character.
    std::string title;
    while (title.size() < 3 * 1024 * 1024)
        title += "\xC3\xA9t\xE2\x82\xAC ";
    const PageMetadata m = parse("<title>" + title + "</title><meta name=description content='" +
                                 title + "'>");
    ASSERT_TRUE(m.title && m.description);
    EXPECT_EQ(*m.title, take_first_chars(title, k_most_title_chars));
    EXPECT_EQ(*m.description, take_first_chars(title, k_most_description_chars));
    EXPECT_EQ(count_chars(*m.title), k_most_title_chars);
    EXPECT_EQ(parse("<title> Short </title>").title, "Short");
}

// 200 generated pages, their heads and bodies mixing what the rules read with markup that
// moves or hides elements, give the same answers however much of them is built.
TEST(Metadata, HeadAloneAnswersAsTheWholePage) {
    // Besides what the rules read, these hold false ends of the head, in a comment, a script and a
    // textarea. The article and img entries cannot stand in a head, so the HTML parser ends it
    // there.
    const std::vector<std::string> head_parts{
        "<title>T</title>", "<meta property=og:title content=OG>",
        "<meta name=description content=D>", "<meta property=og:image content=/og.png>",
        "<meta name=twitter:image content=/tw.png>", "<link rel=icon sizes=64x64 href=/i.png>",
        "<link rel=apple-touch-icon href=/a.png>", "<meta property=og:site_name content=Site>",
        "<script type=application/ld+json>{\"image\":\"/ld.png\"}</script>",
        "<meta http-equiv=refresh content='0;url=/next'>", "<!-- </head> -->",
        "<style>p{}</style>", "<template><meta property=og:title content=InTemplate></template>",
        "<noscript><link rel=icon href=/ns.png></noscript>", "<base href=/x/>", "<b>",
        "<script>x='</head>'</script>", "<svg><title>Svg</title></svg>", "<article>",
        "<img src=/early.png width=400>", "<textarea></head></textarea>",
    };
    const std::vector<std::string> body_parts{
        "<p>text</p>", "<div><b>bold<i>both</b>italic</i></div>", "<table><tr><td>x</table>",
        "<article><img src=/big.png width=500></article>", "<main><p>m</main>",
        "<meta property=og:title content=BodyOG>", "<link rel=icon sizes=512x512 href=/b.png>",
        "<script type=application/ld+json>{\"image\":\"/body.png\"}</script>",
        "<image src=/image.png itemprop=image>", "<title>Late</title>", "</b></article>",
        "<!-- <meta property=og:image content=/c.png> -->", "<svg><![CDATA[ > ]]></svg>",
        "<select><meta name=description content=Sel></select>", "<plaintext><meta x>",
        "<form><input></form>", "</head><meta name=description content=After>",
    };
    // A fixed seed gives the same pages on each run, so a failure can be repeated. The standard
    // fixes the output of mt19937 but not that of the library's distributions, so plain remainders
    // keep the pages equal across platforms too.
    std::mt19937 random(20240611);
    for (int n = 0; n < 200; ++n) {
        std::string html = random() % 4 ? "<!doctype html><html><head>" : "<head>";
        // Counts down to 0 inclusive, which adds one to six parts; a remainder of 0 still gives
        // one.
        for (int k = random() % 6; k >= 0; --k)
            html += head_parts[random() % head_parts.size()];
        // About half the pages close the head themselves; in the others the body tag has to end
        // it.
        html += random() % 2 ? "</head><body>" : "<body class=x>";
        // Bodies of plain text, or with what the rules read.
        const std::size_t kinds = random() % 3 ? 5 : body_parts.size();
        for (int k = random() % 6; k >= 0; --k)
            html += body_parts[random() % kinds];
        html += "</body></html>";
        EXPECT_EQ(parse_only(html, "https://www.example.com/a/b"),
                  parse_whole(html, "https://www.example.com/a/b"))
            << html;
    }
}

TEST(Metadata, SerializedField) {
    json::JsonWriter w;
    w.begin_object();
    PageMetadata m;
    m.title = "T\"";
    m.domain = "example.com";
    // Writes the metadata key as well as its value, so an object has to be open around the call.
    // Fields without a value appear as null and are not left out.
    serialize_page_metadata_field(w, m);
    w.end_object();
    EXPECT_EQ(w.text(),
              R"({"metadata":{"title":"T\"","description":null,"image_url":null,)"
              R"("favicon_url":null,"site_name":null,"domain":"example.com"}})");
}

TEST(Metadata, DeepNestingIsCutBeforeParsing) {
    std::string html;
    // Deeper than cut_deep_nesting leaves it, yet the meta element at the bottom must still be
    // read: the nesting is cut, not what it holds.
    for (int i = 0; i < 600; ++i)
        html += "<div>";
    html += "<meta property=og:title content=Deep>";
    for (int i = 0; i < 600; ++i)
        html += "</div>";
    std::string storage;
    // The view may refer to storage, which therefore has to outlive it.
    const std::string_view cut = cut_deep_nesting(html, storage);
    EXPECT_LT(cut.size(), html.size());
    EXPECT_EQ(parse(html).title, "Deep");
    const std::string shallow = "<div><p>a<p>b</div>";
    // Equal data pointers show that a page with little nesting comes back as the same memory, with
    // nothing copied.
    EXPECT_EQ(cut_deep_nesting(shallow, storage).data(), shallow.data());
}

// A tag of 200,000 attributes keeps its first ones: the text the tree is built from is
// small, and what those say still counts.
TEST(Metadata, TagsKeepOnlyTheirFirstAttributes) {
    // property and content stand first and survive, while name=description comes after the 200,000
    // others and is dropped. Had it been kept, First would be the description as well.
    std::string html = "<meta property=og:title content=First";
    for (int i = 0; i < 200'000; ++i)
        html += " a" + std::to_string(i) + "=1";
    html += " name=description>";
    std::string storage;
    EXPECT_LT(cut_deep_nesting(html, storage).size(), 4096u);
    const PageMetadata m = parse(html);
    EXPECT_EQ(m.title, "First");
    EXPECT_FALSE(m.description);
}

// Two MiB of hostile nesting parse within the default 8 MiB stack (gumbo frees its tree
// recursively). A walk that grew with the square of the depth would not end within the
// shard's time-out; the time itself is the parse bench's to measure.
TEST(Metadata, HostileNestingStaysBounded) {
    // Each text has 2 MiB: some 419,000 div elements inside each other; b and i in turn, which an
    // HTML parser also tracks in its list of formatting elements; and opening brackets that stay
    // within one script element but nest deeply as JSON.
    const std::size_t size = 2 * 1024 * 1024;
    std::string divs;
    while (divs.size() < size)
        divs += "<div>";
    std::string spans;
    while (spans.size() < size)
        spans += "<b><i>";
    std::string json = "<script type=application/ld+json>";
    while (json.size() < size)
        json += "[";
    json += "</script>";
    // The missing picture is the smaller part of the check; getting through without running out of
    // stack or time is the larger. parse puts each text through both ways of reading.
    for (const std::string* html : {&divs, &spans, &json})
        EXPECT_FALSE(parse(*html).image_url);
}

}  // namespace
}  // namespace nt::web
