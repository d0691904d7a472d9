#include "library_io/bookmark_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace nt::library_io {
namespace {

using namespace std::chrono;
using Path = std::vector<std::string>;

// 2024-06-01T00:00:00Z.
const system_clock::time_point k_now = system_clock::time_point(seconds(1717200000));

ParsedBookmarkFile parse(std::string_view html) { return parse_netscape_bookmarks_html(html, k_now); }

std::string link(std::string_view href, std::string_view text = "t",
                 std::string_view attrs = "") {
    return "<DT><A HREF=\"" + std::string(href) + "\"" + std::string(attrs) + ">" +
           std::string(text) + "</A>\n";
}

std::string folder(std::string_view name, std::string_view inner, std::string_view attrs = "") {
    return "<DT><H3" + std::string(attrs) + ">" + std::string(name) + "</H3>\n<DL><p>\n" +
           std::string(inner) + "</DL><p>\n";
}

std::string file(std::string_view body) {
    return "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<META HTTP-EQUIV=\"Content-Type\" "
           "CONTENT=\"text/html; charset=UTF-8\">\n<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks</H1>\n"
           "<DL><p>\n" +
           std::string(body) + "</DL><p>\n";
}

TEST(BookmarkFile, NoLinks) {
    for (std::string_view html : {"", "<p>hello</p>", "<!-- <a href=x> -->", "\xff\xfe"}) {
        auto parsed = parse(html);
        EXPECT_TRUE(parsed.links.empty()) << html;
        EXPECT_TRUE(parsed.skipped.empty()) << html;
    }
}

TEST(BookmarkFile, TitlesAndAddresses) {
    auto parsed = parse(file(link("  https://a.example/x  ", "  two \n\t  words  ") +
                             link("https://b.example/", "") + "<DT><A NAME=x>no href</A>\n" +
                             link("https://a.example/x", "again") +
                             link("https://a.example/x/", "slash") + link("a.example/x") +
                             link("") + link("javascript:alert(1)") + link("place:sort=8") +
                             link("mailto:me@example.com") +
                             link("https://c.example/" + std::string(8192 - 18, 'a')) +
                             link("https://c.example/" + std::string(8193 - 18, 'a')) +
                             link("HTTPS://D.EXAMPLE/Up") + link("http://") +
                             "<DT><a href='https://e.example/?a=1&amp;b=2'>amp</a>\n"));
    ASSERT_EQ(parsed.links.size(), 6u);
    EXPECT_EQ(parsed.links[0].url, "https://a.example/x");
    EXPECT_EQ(parsed.links[0].title, "two words");
    EXPECT_EQ(parsed.links[1].url, "https://b.example/");
    EXPECT_EQ(parsed.links[1].title, "");
    EXPECT_EQ(parsed.links[2].url, "https://a.example/x/");
    EXPECT_EQ(parsed.links[3].url.size(), 8192u);
    EXPECT_EQ(parsed.links[4].url, "HTTPS://D.EXAMPLE/Up");
    EXPECT_EQ(parsed.links[5].url, "https://e.example/?a=1&b=2");

    const std::vector<std::pair<std::string, SkipReason>> skipped = {
        {"https://a.example/x", SkipReason::repeated},
        {"a.example/x", SkipReason::invalid},
        {"", SkipReason::invalid},
        {"javascript:alert(1)", SkipReason::not_web},
        {"place:sort=8", SkipReason::not_web},
        {"mailto:me@example.com", SkipReason::not_web},
        {"https://c.example/" + std::string(8193 - 18, 'a'), SkipReason::invalid},
        {"http://", SkipReason::invalid},
    };
    ASSERT_EQ(parsed.skipped.size(), skipped.size());
    for (std::size_t i = 0; i < skipped.size(); ++i) {
        EXPECT_EQ(parsed.skipped[i].address, skipped[i].first) << i;
        EXPECT_EQ(parsed.skipped[i].reason, skipped[i].second) << i;
    }
}

TEST(BookmarkFile, ToolbarAndUnfiledFolders) {
    const std::string both = file(
        folder("Toolbar", link("https://t.example/") + folder("Mine", link("https://m.example/")),
               " PERSONAL_TOOLBAR_FOLDER=\"true\"") +
        folder("Other", link("https://o.example/"), " UNFILED_BOOKMARKS_FOLDER=\"true\"") +
        folder("Plain", link("https://p.example/") +
                            folder("Inner", link("https://i.example/"),
                                   " PERSONAL_TOOLBAR_FOLDER=\"true\"")) +
        link("https://loose.example/"));
    auto parsed = parse(both);
    ASSERT_EQ(parsed.links.size(), 6u);
    EXPECT_EQ(parsed.links[0].collection_path, Path{});
    EXPECT_EQ(parsed.links[1].collection_path, Path{"Mine"});
    EXPECT_EQ(parsed.links[2].collection_path, Path{});
    EXPECT_EQ(parsed.links[3].collection_path, Path{"Plain"});
    // A marked folder below the top level is left out too.
    EXPECT_EQ(parsed.links[4].collection_path, Path{"Plain"});
    EXPECT_EQ(parsed.links[5].collection_path, Path{});

    const std::string toolbar_only = file(
        folder("Bar", folder("In bar", link("https://a.example/")),
               " personal_toolbar_folder=\"TRUE\"") +
        folder("Other", folder("Deeper", link("https://b.example/")) + link("https://c.example/")) +
        folder("Word", link("https://d.example/"), " personal_toolbar_folder=\"yes\""));
    parsed = parse(toolbar_only);
    ASSERT_EQ(parsed.links.size(), 4u);
    EXPECT_EQ(parsed.links[0].collection_path, Path{"In bar"});
    // Only the marked folder is special; the unmarked ones beside it keep their names.
    EXPECT_EQ(parsed.links[1].collection_path, (Path{"Other", "Deeper"}));
    EXPECT_EQ(parsed.links[2].collection_path, Path{"Other"});
    EXPECT_EQ(parsed.links[3].collection_path, Path{"Word"});

    // "yes" is no mark: nothing is removed.
    parsed = parse(file(folder("Word", link("https://d.example/"), " personal_toolbar_folder=\"yes\"")));
    ASSERT_EQ(parsed.links.size(), 1u);
    EXPECT_EQ(parsed.links[0].collection_path, Path{"Word"});
}

std::string fixture(std::string_view name) {
    const std::string path = std::string(NT_TEST_FIXTURES) + "/bookmarks/" + std::string(name);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    std::string text;
    if (!f)
        return text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
    std::fclose(f);
    return text;
}

// Links filed alike in the browsers' own exports: each link lands in the collection path the
// browser shows it under, below its root folders. Chromium marks its bookmarks bar and writes
// what its other and mobile bookmarks hold beside it, unmarked and without their own names.
TEST(BookmarkFile, BrowsersOwnSpecialFolders) {
    struct Expected {
        std::string url;
        Path path;
    };
    const std::vector<Expected> chromium = {
        {"https://bar.example/", {}},
        {"https://work.example/", {"Work"}},
        {"https://other.example/", {}},
        {"https://recipes.example/", {"Recipes"}},
        {"https://mobile.example/", {}},
        {"https://phone.example/", {"Phone"}},
    };
    const std::vector<Expected> firefox = {
        {"https://menu.example/", {}},
        {"https://reading.example/", {"Reading"}},
        {"https://bar.example/", {}},
        {"https://work.example/", {"Work"}},
        {"https://other.example/", {}},
        {"https://recipes.example/", {"Recipes"}},
    };
    for (const auto& [name, expected] :
         {std::pair{"chromium_three_roots.htm", chromium}, std::pair{"firefox_three_roots.htm", firefox}}) {
        const auto parsed = parse(fixture(name));
        ASSERT_EQ(parsed.links.size(), expected.size()) << name;
        EXPECT_TRUE(parsed.skipped.empty()) << name;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(parsed.links[i].url, expected[i].url) << name;
            EXPECT_EQ(parsed.links[i].collection_path, expected[i].path) << name << " " << i;
            EXPECT_TRUE(parsed.links[i].tags.empty()) << name << " " << i;
        }
    }
}

TEST(BookmarkFile, NotesOnlyFromOurOwnExport) {
    const std::string body =
        folder("Folder", link("https://a.example/") + "<DD>  Tom &amp; Jerry\n" +
                             link("https://b.example/") + "<DT><H3>Inner</H3>\n<DD>not a note\n" +
                             "<DL><p>\n" + link("https://c.example/") + "<DD>last &lt;one&gt;\n" +
                             "</DL><p>\n") +
        link("https://d.example/") + "<DD>   \n" + link("https://e.example/");
    const std::string own = std::string(k_own_export_header) +
                            "<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks</H1>\n<DL><p>\n" + body +
                            "</DL><p>\n";
    const std::vector<std::optional<std::string>> notes = {"Tom & Jerry", std::nullopt,
                                                           "last <one>", std::nullopt, std::nullopt};
    auto parsed = parse(own);
    ASSERT_EQ(parsed.links.size(), notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i)
        EXPECT_EQ(parsed.links[i].notes, notes[i]) << i;
    parsed = parse(file(body));
    ASSERT_EQ(parsed.links.size(), notes.size());
    for (const auto& l : parsed.links)
        EXPECT_EQ(l.notes, std::nullopt) << l.url;
}

TEST(BookmarkFile, DeepFoldersBecomeTags) {
    const std::string inner =
        link("https://x.example/", "x", " TAGS=\"Work, news,,work,four\"");
    const std::string deep = file(
        folder("One", folder("Two", folder("Three", folder("Four", folder("FIVE", inner))))));
    auto parsed = parse(deep);
    ASSERT_EQ(parsed.links.size(), 1u);
    EXPECT_EQ(parsed.links[0].collection_path, (Path{"One", "Two", "Three"}));
    EXPECT_EQ(parsed.links[0].tags, (Path{"four", "five", "work", "news"}));

    parsed = parse(file(folder("  \n ", link("https://y.example/", "y", " TAGS=\"\u00c9T\u00c9,\u03a3\u039f\u03a3\""))));
    ASSERT_EQ(parsed.links.size(), 1u);
    EXPECT_EQ(parsed.links[0].collection_path, Path{});
    EXPECT_EQ(parsed.links[0].tags, (Path{"\u00e9t\u00e9", "\u03c3\u03bf\u03c2"}));
}

TEST(BookmarkFile, HeadingCarriedOutOfItsEntry) {
    // The heading sits in a DT and its list follows the DT; a list without a heading keeps
    // the folders as they are, and a second heading replaces the first.
    auto parsed = parse(
        "<dl><dt><h3>A</h3><dl><dt><a href='https://a.example/'>a</a></dl>"
        "<dl><dt><a href='https://b.example/'>b</a></dl>"
        "<dt><h3>X</h3><dt><h3>Y</h3><dl><dt><a href='https://c.example/'>c</a></dl></dl>");
    ASSERT_EQ(parsed.links.size(), 3u);
    EXPECT_EQ(parsed.links[0].collection_path, Path{"A"});
    EXPECT_EQ(parsed.links[1].collection_path, Path{});
    EXPECT_EQ(parsed.links[2].collection_path, Path{"Y"});
}

TEST(BookmarkFile, DatesOfLinks) {
    auto parsed = parse(file(link("https://a.example/", "a", " ADD_DATE=\"1700000000\"") +
                             link("https://b.example/", "b", " ADD_DATE=\"soon\"") +
                             link("https://c.example/", "c")));
    ASSERT_EQ(parsed.links.size(), 3u);
    EXPECT_EQ(parsed.links[0].created_at, "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(parsed.links[1].created_at, std::nullopt);
    EXPECT_EQ(parsed.links[2].created_at, std::nullopt);
}

TEST(BookmarkAddDate, Forms) {
    struct Case {
        std::string_view value;
        std::optional<std::string_view> want;
    };
    const Case cases[] = {
        {"1700000000", "2023-11-14T22:13:20.000Z"},
        {"1700000000000", "2023-11-14T22:13:20.000Z"},
        {"1700000000000000", "2023-11-14T22:13:20.000Z"},
        {" +1700000000 ", "2023-11-14T22:13:20.000Z"},
        {"1700000000123", "2023-11-14T22:13:20.123Z"},
        {"1700000000123456", "2023-11-14T22:13:20.123Z"},
        {"631152000", "1990-01-01T00:00:00.000Z"},
        {"631151999", std::nullopt},
        {"99999999999", std::nullopt},  // seconds: the year 5138
        {"-5", std::nullopt},
        {"1717286400", "2024-06-02T00:00:00.000Z"},  // now + one day
        {"1717286401", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"12345678901234567890", std::nullopt},
        {"2023-11-14T22:13:20Z", "2023-11-14T22:13:20.000Z"},
        {"2023-11-15T00:13:20+02:00", "2023-11-14T22:13:20.000Z"},
        {"2023-11-14t22:13:20.5z", "2023-11-14T22:13:20.500Z"},
        {"2023-11-14 22:13:20Z", "2023-11-14T22:13:20.000Z"},
        {"2023-11-14T22:13:20", std::nullopt},
        {"2023-11-14", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1e9", std::nullopt},
        {"word", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_bookmark_add_date(c.value, k_now);
        if (c.want)
            EXPECT_EQ(got, std::string(*c.want)) << c.value;
        else
            EXPECT_EQ(got, std::nullopt) << c.value;
    }
}

TEST(BookmarkFile, NestingBeyondTheLimitIsFlattened) {
    // Nested lists far past the limit (100,000, and a million in the long form,
    // library_io.large_inputs_long): the tree stays within the limit, the link inside
    // survives.
    std::string html;
    const char* wanted = std::getenv("NT_NESTING_LEVELS");
    const std::size_t k_levels = std::max<std::size_t>(
        wanted != nullptr ? std::strtoull(wanted, nullptr, 10) : 0, 100'000);
    html.reserve(k_levels * 9 + 100);
    for (std::size_t i = 0; i < k_levels; ++i)
        html += "<dl>";
    html += "<dt><a href='https://deep.example/'>deep</a>";
    for (std::size_t i = 0; i < k_levels; ++i)
        html += "</dl>";
    html += "<dl><dt><h3>After</h3><dl><dt><a href='https://after.example/'>a</a></dl></dl>";
    auto parsed = parse(html);
    ASSERT_EQ(parsed.links.size(), 2u);
    EXPECT_EQ(parsed.links[0].url, "https://deep.example/");
    EXPECT_EQ(parsed.links[1].collection_path, Path{"After"});
}

TEST(BookmarkFile, OrdinaryFilesAreNotCut) {
    // A long flat list with descriptions, and folders 100 deep.
    std::string flat;
    for (int i = 0; i < 3000; ++i)
        flat += "<DT><A HREF=\"https://f.example/" + std::to_string(i) + "\">x</A>\n<DD>note\n";
    std::string storage;
    const std::string flat_file = file(flat);
    EXPECT_EQ(limit_nesting_depth(flat_file, storage).data(), flat_file.data());

    std::string nested = link("https://in.example/");
    for (int i = 0; i < 100; ++i)
        nested = folder("F" + std::to_string(i), nested);
    const std::string nested_file = file(nested);
    EXPECT_EQ(limit_nesting_depth(nested_file, storage).data(), nested_file.data());
    auto parsed = parse(nested_file);
    ASSERT_EQ(parsed.links.size(), 1u);
    EXPECT_EQ(parsed.links[0].collection_path, (Path{"F99", "F98", "F97"}));
    EXPECT_EQ(parsed.links[0].tags.size(), 97u);
}

// A link of 200,000 attributes is read with its first ones, not in their square.
TEST(BookmarkFile, LinksKeepOnlyTheirFirstAttributes) {
    std::string a = "<DT><A HREF=\"https://many.example/\"";
    for (int i = 0; i < 200'000; ++i)
        a += " a" + std::to_string(i) + "=1";
    a += " TAGS=\"late\">Many</A>\n";
    const std::string many = file(a);
    std::string storage;
    EXPECT_LT(limit_nesting_depth(many, storage).size(), 4096u);
    auto parsed = parse(many);
    ASSERT_EQ(parsed.links.size(), 1u);
    EXPECT_EQ(parsed.links[0].url, "https://many.example/");
    EXPECT_TRUE(parsed.links[0].tags.empty());
}

TEST(BookmarkFile, LargeTagsAttribute) {
    std::string tags;
    for (int i = 0; tags.size() < (1u << 20); ++i)
        tags += "tag" + std::to_string(i % 50000) + ",";
    auto parsed = parse(file(link("https://t.example/", "t", " TAGS=\"" + tags + "\"")));
    ASSERT_EQ(parsed.links.size(), 1u);
    EXPECT_EQ(parsed.links[0].tags.size(), 50000u);
}

}  // namespace
}  // namespace nt::library_io
