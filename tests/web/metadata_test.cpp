#include "web/metadata.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace nt::web {
namespace {

url::Url page(const char* text) {
    auto u = url::parse_url(text);
    EXPECT_TRUE(u.has_value()) << text;
    return *u;
}

PageMetadata parse(const std::string& html, const char* address = "https://www.example.com/a/b") {
    PageMetadata m = metadata_with_favicon_service(address);
    parse_page_metadata(html, page(address), m);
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
    EXPECT_FALSE(m.title || m.description || m.image_url || m.site_name);
    // Characters that would change the query are percent-encoded.
    EXPECT_EQ(metadata_with_favicon_service("https://a&b=c+d.example/").favicon_url,
              "https://" + std::string(favicon_service_host()) +
                  "/s2/favicons?domain=a%26b%3Dc%2Bd.example&sz=128");
    EXPECT_EQ(metadata_with_favicon_service("nothing").favicon_url,
              "https://" + std::string(favicon_service_host()) + "/s2/favicons?domain=unknown&sz=128");
}

TEST(Metadata, TitleAndDescription) {
    EXPECT_EQ(parse("<title>Plain</title><meta property=og:title content=' OG '>").title, "OG");
    EXPECT_EQ(parse("<meta name=twitter:title content=TW><meta property=og:title content=OG>").title,
              "TW");
    EXPECT_EQ(parse("<title> A <b>b</b> </title>").title, "A <b>b</b>");
    EXPECT_EQ(parse("<title>  </title>").title, std::nullopt);
    EXPECT_EQ(parse("<meta property=og:title content='  '><title>T</title>").title, "T");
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
    const std::string sixty(60, 'a');
    EXPECT_EQ(parse("<meta property=og:site_name content='" + sixty + "'>").site_name, sixty);
    EXPECT_EQ(parse("<meta property=og:site_name content='" + std::string(59, 'a') + " b'>")
                  .site_name,
              std::string(59, 'a') + "\xE2\x80\xA6");
    EXPECT_EQ(clean_site_name("  My\t\n  Site \xE2\x80\x83 "), "My Site");
    EXPECT_EQ(clean_site_name(" \xC2\xA0 "), std::nullopt);
}

TEST(Metadata, PreviewPicture) {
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
    const std::string service = *metadata_with_favicon_service("https://www.example.com/").favicon_url;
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
    for (const auto& c : cases)
        EXPECT_EQ(find_meta_refresh_target(c.html, base), c.target) << c.html;
}

TEST(Metadata, SerializedField) {
    json::JsonWriter w;
    w.begin_object();
    PageMetadata m;
    m.title = "T\"";
    m.domain = "example.com";
    serialize_page_metadata_field(w, m);
    w.end_object();
    EXPECT_EQ(w.text(),
              R"({"metadata":{"title":"T\"","description":null,"image_url":null,)"
              R"("favicon_url":null,"site_name":null,"domain":"example.com"}})");
}

TEST(Metadata, DeepNestingIsCutBeforeParsing) {
    std::string html;
    for (int i = 0; i < 600; ++i)
        html += "<div>";
    html += "<meta property=og:title content=Deep>";
    for (int i = 0; i < 600; ++i)
        html += "</div>";
    std::string storage;
    const std::string_view cut = cut_deep_nesting(html, storage);
    EXPECT_LT(cut.size(), html.size());
    EXPECT_EQ(parse(html).title, "Deep");
    const std::string shallow = "<div><p>a<p>b</div>";
    EXPECT_EQ(cut_deep_nesting(shallow, storage).data(), shallow.data());
}

// Two MiB of hostile nesting parse in bounded time and stack (the test runs with the
// default 8 MiB stack; gumbo frees its tree recursively).
TEST(Metadata, HostileNestingStaysBounded) {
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
    for (const std::string* html : {&divs, &spans, &json}) {
        const auto start = std::chrono::steady_clock::now();
        const PageMetadata m = parse(*html);
        EXPECT_FALSE(m.image_url);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
}

}  // namespace
}  // namespace nt::web
