#include "library_io/netscape_html.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "library_io/library_io_test_support.hpp"

namespace nt::library_io {
namespace {

using testing::LibraryTest;

constexpr std::string_view k_header =
    "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
    "<!-- This is an automatically generated file.\n"
    "     It will be read and overwritten.\n"
    "     DO NOT EDIT! -->\n"
    "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
    "<META NAME=\"GENERATOR\" CONTENT=\"Noral Tac\">\n"
    "<TITLE>Bookmarks</TITLE>\n"
    "<H1>Bookmarks</H1>\n"
    "<DL><p>\n";

TEST(NetscapeHtml, EscapesTheFourCharacters) {
    EXPECT_EQ(escape_html_text("Tom & Jerry <1940> \"x\" it's"),
              "Tom &amp; Jerry &lt;1940&gt; &quot;x&quot; it's");
    EXPECT_EQ(escape_html_text("&amp;"), "&amp;amp;");
}

TEST(NetscapeHtml, TimesInWholeSeconds) {
    EXPECT_EQ(netscape_time_seconds("2024-01-01T10:00:00.000Z"), 1704103200);
    EXPECT_EQ(netscape_time_seconds("1969-12-31T23:59:59.500Z"), -1);
    EXPECT_EQ(netscape_time_seconds("2024-01-01T12:00:00+02:00"), 1704103200);
    EXPECT_EQ(netscape_time_seconds("yesterday"), 0);
    EXPECT_EQ(netscape_time_seconds(""), 0);
}

class NetscapeExport : public LibraryTest {};

TEST_F(NetscapeExport, WholeLibraryByteForByte) {
    fill_fixture();
    auto out = write_library_netscape_html(c, std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->count, 6u);
    EXPECT_EQ(out->text,
              std::string(k_header) +
                  "    <DT><H3 ADD_DATE=\"1682928000\">Work</H3>\n"
                  "    <DL><p>\n"
                  "        <DT><H3 ADD_DATE=\"1683014400\">Projects</H3>\n"
                  "        <DL><p>\n"
                  "            <DT><A HREF=\"https://tab.example/\" ADD_DATE=\"-1\" "
                  "LAST_MODIFIED=\"1\" TAGS=\"semi;colon\">\tTabbed</A>\n"
                  "            <DT><H3 ADD_DATE=\"1683100800\">Archive</H3>\n"
                  "            <DL><p>\n"
                  "                <DT><A HREF=\"https://example.com/tom?a=1&amp;b=&quot;2&quot;\" "
                  "ADD_DATE=\"1704103200\" LAST_MODIFIED=\"1706790600\" TAGS=\"news,tech\">"
                  "Tom &amp; Jerry &lt;1940&gt;</A>\n"
                  "                <DD>First line second line\n"
                  "            </DL><p>\n"
                  "        </DL><p>\n"
                  "    </DL><p>\n"
                  "    <DT><H3 ADD_DATE=\"1683446400\">Reading &amp; &lt;Later&gt;</H3>\n"
                  "    <DL><p>\n"
                  "        <DT><H3 ADD_DATE=\"1683532800\">Deep</H3>\n"
                  "        <DL><p>\n"
                  "            <DT><A HREF=\"https://quote.example/\" ADD_DATE=\"1655273228\" "
                  "LAST_MODIFIED=\"1655273228\">He said &quot;hi&quot;</A>\n"
                  "        </DL><p>\n"
                  "    </DL><p>\n"
                  "    <DT><H3 ADD_DATE=\"1683273600\">Loop A</H3>\n"
                  "    <DL><p>\n"
                  "        <DT><H3 ADD_DATE=\"0\">Loop B</H3>\n"
                  "        <DL><p>\n"
                  "            <DT><A HREF=\"https://loop.example/\" ADD_DATE=\"1704067199\" "
                  "LAST_MODIFIED=\"1704067199\"> Spaced, title </A>\n"
                  "        </DL><p>\n"
                  "    </DL><p>\n"
                  "    <DT><A HREF=\"https://odd.example/\" ADD_DATE=\"0\" "
                  "LAST_MODIFIED=\"1704067200\">@handle's page</A>\n"
                  "    <DD>+plus next\n"
                  "    <DT><A HREF=\"https://calc.example/formula\" ADD_DATE=\"1709681400\" "
                  "LAST_MODIFIED=\"1709681400\" TAGS=\"a,b\">=SUM(A1)</A>\n"
                  "    <DD>-minus first\n"
                  "</DL><p>\n");
    EXPECT_EQ(out->text, store::testing::file_bytes(std::string(NT_TEST_FIXTURES) + "/library_io/fixture_export.html"))
        << "the fixture file the test host's export is checked against";
}

TEST_F(NetscapeExport, EmptyLibraryIsTheHeaderAndTheEnd) {
    fill_fixture();
    exec("DELETE FROM bookmarks");
    auto out = write_library_netscape_html(c, std::nullopt);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->count, 0u);
    EXPECT_EQ(out->text, std::string(k_header) + "</DL><p>\n");
}

TEST_F(NetscapeExport, ChosenIdsWriteOnlyTheirFolders) {
    fill_fixture();
    const std::optional<std::vector<std::int64_t>> ids = std::vector<std::int64_t>{5, 1};
    auto out = write_library_netscape_html(c, ids);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->count, 2u);
    EXPECT_EQ(out->text,
              std::string(k_header) +
                  "    <DT><H3 ADD_DATE=\"1682928000\">Work</H3>\n"
                  "    <DL><p>\n"
                  "        <DT><A HREF=\"https://trash.example/\" ADD_DATE=\"1711929600\" "
                  "LAST_MODIFIED=\"1712016000\" TAGS=\"news\">Trashed one</A>\n"
                  "        <DT><H3 ADD_DATE=\"1683014400\">Projects</H3>\n"
                  "        <DL><p>\n"
                  "            <DT><H3 ADD_DATE=\"1683100800\">Archive</H3>\n"
                  "            <DL><p>\n"
                  "                <DT><A HREF=\"https://example.com/tom?a=1&amp;b=&quot;2&quot;\" "
                  "ADD_DATE=\"1704103200\" LAST_MODIFIED=\"1706790600\" TAGS=\"news,tech\">"
                  "Tom &amp; Jerry &lt;1940&gt;</A>\n"
                  "                <DD>First line second line\n"
                  "            </DL><p>\n"
                  "        </DL><p>\n"
                  "    </DL><p>\n"
                  "</DL><p>\n");
}

// Collections nest only three deep through the commands, but a restored or synced library
// can hold any chain; the export walks it with a stack of its own.
TEST_F(NetscapeExport, DeepChainOfCollections) {
    constexpr int k_depth = 2000;
    exec("BEGIN");
    auto st = c.prepare(
        "INSERT INTO collections (id, uid, name, created_at, parent_id) VALUES (?1, ?2, ?3, "
        "'2024-01-01T00:00:00.000Z', ?4)");
    ASSERT_TRUE(st.has_value());
    for (int i = 1; i <= k_depth; ++i) {
        std::optional<std::int64_t> parent;
        if (i > 1)
            parent = i - 1;
        ASSERT_TRUE(st->bind_all(i, "u" + std::to_string(i), "n" + std::to_string(i), parent)
                        .has_value());
        ASSERT_TRUE(st->execute().has_value());
    }
    exec("INSERT INTO bookmarks (uid, url, title, domain, collection_id, created_at, updated_at) "
         "VALUES ('b', 'https://deep.example/', 'Deep', 'deep.example', 2000, "
         "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'); COMMIT");
    auto out = write_library_netscape_html(c, std::nullopt);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->count, 1u);
    const std::string link_indent((k_depth + 1) * 4, ' ');
    EXPECT_NE(out->text.find("\n" + link_indent + "<DT><A HREF=\"https://deep.example/\""),
              std::string::npos);
}

}  // namespace
}  // namespace nt::library_io
