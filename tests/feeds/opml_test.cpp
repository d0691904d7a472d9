/*
 * Checks how feed subscriptions are written to OPML, read from it and imported into the library
 * database. On the writing side, rows become outlines through build_opml_outlines, are rendered
 * against a fixed time or written to a file, and are then read back by parse_opml_outlines and by
 * outside tools. On the reading side, malformed, truncated and oversized documents go straight to
 * the parser. The import tests skip the document and hand entries to import_opml_feed_entries, on
 * a database created anew for each test. Running them all needs xmllint and a python3 that has
 * listparser.
 */
#include "feeds/opml.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "feeds_test_support.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"

namespace nt::feeds {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A fixed instant keeps the rendered documents the same byte for byte. Its 456 milliseconds do not
// show in the dateCreated text, which stops at whole seconds.
const auto k_now = *parse_timestamp_text("2026-12-07T05:15:23.456Z");

// Fills only the fields the OPML writer is tested on; the rest keep their defaults. The two titles
// are easily swapped: title ends up in the text and noralName attributes, feed_title in the title
// attribute.
FeedRow row(std::string url, std::optional<std::string> title, std::optional<std::string> feed_title,
            std::optional<std::string> site = std::nullopt) {
    FeedRow r;
    r.url = std::move(url);
    r.title = std::move(title);
    r.feed_title = std::move(feed_title);
    r.site_url = std::move(site);
    return r;
}

TEST(OpmlWriter, ByteExactDocument) {
    EXPECT_EQ(rfc2822_utc_text(k_now), "Mon, 7 Dec 2026 05:15:23 +0000");
    // An empty list still gives a complete document with an open and a closed body, which the
    // reader accepts below as zero entries rather than as an error.
    EXPECT_EQ(render_opml_document({}, k_now),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n  <head>\n"
              "    <title>Noral Tac feeds</title>\n    <dateCreated>Mon, 7 Dec 2026 05:15:23 +0000</dateCreated>\n"
              "  </head>\n  <body>\n  </body>\n</opml>\n");
    // The first row has neither title, so its address stands in for both text and title, and
    // noralName and htmlUrl are left out. The second row has all of them, which fixes the order of
    // the attributes.
    const FeedRow rows[] = {row("https://a.example/feed", std::nullopt, std::nullopt),
                            row("https://b.example/feed", "Mine", "Theirs", "https://b.example/")};
    const auto outlines = build_opml_outlines(rows);
    EXPECT_EQ(render_opml_document(outlines, k_now),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n  <head>\n"
              "    <title>Noral Tac feeds</title>\n    <dateCreated>Mon, 7 Dec 2026 05:15:23 +0000</dateCreated>\n"
              "  </head>\n  <body>\n"
              "    <outline type=\"rss\" text=\"https://a.example/feed\" title=\"https://a.example/feed\" "
              "xmlUrl=\"https://a.example/feed\"/>\n"
              "    <outline type=\"rss\" text=\"Mine\" title=\"Theirs\" xmlUrl=\"https://b.example/feed\" "
              "htmlUrl=\"https://b.example/\" noralName=\"Mine\"/>\n"
              "  </body>\n</opml>\n");
    const auto read = parse_opml_outlines(render_opml_document(outlines, k_now));
    ASSERT_TRUE(read.has_value());
    // The round trip does not restore a missing title: the first entry comes back with its address
    // as title, because that is what was written. Its name stays empty, since name is read from
    // noralName and not from text.
    EXPECT_EQ(*read, (std::vector<OpmlEntry>{{"https://a.example/feed", "https://a.example/feed", std::nullopt},
                                             {"https://b.example/feed", "Theirs", "Mine"}}));
    EXPECT_EQ(parse_opml_outlines(render_opml_document({}, k_now))->size(), 0u);
}

// Every title the writer may meet comes back through our reader, xmllint and listparser.
TEST(OpmlWriter, HardTitlesReadBackEverywhere) {
    // This array and the expected one below are matched by index, so a title added here needs its
    // counterpart there. Tab, line feed and carriage return have to survive exactly, although XML
    // turns them into spaces when they stand unescaped in an attribute.
    const std::string titles[] = {
        "Fish & Chips <b> \"quoted\" 'single'",
        "tab\there",
        "line\nbreak and\r\nwindows",
        "control \x01\x08\x0B\x0C\x1F\x7F end",
        "non-characters \xEF\xBF\xBE\xEF\xBF\xBF end",
        "emoji \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC",
        "broken \xC3\x28 bytes",
    };
    // What each title must read back as: characters XML cannot hold become U+FFFD.
    const std::string expected[] = {
        "Fish & Chips <b> \"quoted\" 'single'",
        "tab\there",
        "line\nbreak and\r\nwindows",
        "control \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\x7F end",
        "non-characters \xEF\xBF\xBD\xEF\xBF\xBD end",
        "emoji \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC",
        "broken \xEF\xBF\xBD( bytes",
    };
    std::vector<FeedRow> rows;
    // The same text goes into both titles, so the name and the title read back can be compared
    // with one expected value. The numbered address ties an entry to its row.
    for (std::size_t i = 0; i < std::size(titles); ++i)
        rows.push_back(row("https://example.org/feed/" + std::to_string(i), titles[i], titles[i]));
    const auto outlines = build_opml_outlines(rows);
    TempDir dir;
    const fs::path file = dir.path() / "feeds.opml";
    ASSERT_TRUE(write_opml_file(file, outlines).has_value());

    // With --noout xmllint prints no document, only complaints, and its exit status tells whether
    // the file is well formed.
    const auto [lint_status, lint_out] = run_command("xmllint --noout '" + file.string() + "'");
    EXPECT_EQ(lint_status, 0) << lint_out;

    // Binary mode hands the parser the bytes as they are in the file, so the carriage return and
    // line feed checks do not depend on newline translation.
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto ours = parse_opml_outlines(text);
    ASSERT_TRUE(ours.has_value());
    ASSERT_EQ(ours->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ((*ours)[i].url, rows[i].url);
        EXPECT_EQ((*ours)[i].name, expected[i]) << i;
        EXPECT_EQ((*ours)[i].title, expected[i]) << i;
    }

    // The strict UTF-8 decode makes the script fail on a badly encoded file, which shows up as a
    // nonzero status. bozo is listparser's flag for a document it had trouble with. json.dumps
    // escapes non-ASCII characters by default, so the output does not depend on the console's
    // encoding.
    const std::string script =
        "import json, sys, listparser\n"
        "r = listparser.parse(open(sys.argv[1], 'rb').read().decode('utf-8'))\n"
        "print(json.dumps({'bozo': r.bozo, 'feeds': [[f.url, f.title] for f in r.feeds]}))\n";
    const fs::path py = dir.path() / "read.py";
    // The stream is a temporary that is destroyed at the end of this statement, so the script is
    // flushed and closed before python opens it.
    std::ofstream(py) << script;
    const auto [status, out] = run_command("/usr/bin/python3 '" + py.string() + "' '" + file.string() + "'");
    ASSERT_EQ(status, 0) << out;
    const auto theirs = nlohmann::json::parse(out);
    EXPECT_EQ(theirs["bozo"], 0) << out;
    ASSERT_EQ(theirs["feeds"].size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(theirs["feeds"][i][0], rows[i].url);
        EXPECT_EQ(theirs["feeds"][i][1], expected[i]) << i;
    }
}

TEST(OpmlReader, Tolerance) {
    const std::string a = "https://a.example/feed";
    // Names match in any case and with any prefix, and of title attributes that differ only in
    // case the last wins. The title attribute is preferred unless it equals the address, is blank
    // or has an unknown entity; then text is used, even where it equals the address. A blank
    // noralName counts as none. Outlines without an address yield no entry, but those nested in
    // them do. Repeated addresses are both kept, as telling them apart from known feeds is left to
    // the import.
    const struct {
        std::string document;
        std::vector<OpmlEntry> entries;
    } cases[] = {
        {"<OPML><BODY><OUTLINE XMLURL='  " + a + "  ' TEXT='A'/></BODY></OPML>", {{a, "A", std::nullopt}}},
        {"<x:opml xmlns:x='u'><x:outline x:xmlUrl='" + a + "' x:title='T'/></x:opml>", {{a, "T", std::nullopt}}},
        {"<opml><outline xmlUrl='" + a + "' title='" + a + "'/></opml>", {{a, std::nullopt, std::nullopt}}},
        {"<opml><outline xmlUrl='" + a + "' title='" + a + "' text='" + a + "'/></opml>", {{a, a, std::nullopt}}},
        {"<opml><outline text='folder'><outline xmlUrl='" + a + "' Title='x' TITLE='y' noralName=' '/></outline></opml>",
         {{a, "y", std::nullopt}}},
        {"<opml><outline xmlUrl='" + a + "' title='Tom &amp; &#74;erry&#10;' text='&nbsp;'/></opml>",
         {{a, "Tom & Jerry", std::nullopt}}},
        {"<opml><outline xmlUrl='" + a + "' title='bad &nbsp;' text='fallback'/></opml>", {{a, "fallback", std::nullopt}}},
        {"<opml><outline xmlUrl='" + a + "' title='a\nb\tc'/></opml>", {{a, "a b c", std::nullopt}}},
        {"<opml><outline xmlUrl=''/><outline text='no address'/></opml>", {}},
        {"<OPML VERSION='2.0'></OPML>", {}},
        {"<opml></body></opml><outline xmlUrl='" + a + "'/>", {{a, std::nullopt, std::nullopt}}},
        {"<opml><outline xmlUrl='" + a + "'/><outline xmlUrl='" + a + "'/></opml>",
         {{a, std::nullopt, std::nullopt}, {a, std::nullopt, std::nullopt}}},
    };
    for (const auto& c : cases) {
        const auto read = parse_opml_outlines(c.document);
        ASSERT_TRUE(read.has_value()) << c.document;
        EXPECT_EQ(*read, c.entries) << c.document;
    }
    // A document that is OPML but lists nothing succeeds with zero entries, as above; these have
    // no opml root where it is looked for, so they fail. The stray end tag ahead of the root is
    // enough for a refusal.
    for (const std::string& bad : {std::string("<rss><channel><title>x</title></channel></rss>"),
                                  std::string("</stray><opml></opml>"), std::string(""), std::string("{}")}) {
        const auto read = parse_opml_outlines(bad);
        ASSERT_FALSE(read.has_value()) << bad;
        EXPECT_EQ(read.error().message, "Not an OPML file");
        EXPECT_EQ(read.error().code, ErrorCode::invalid_request);
        EXPECT_EQ(read.error().detail, std::nullopt);
    }
    // Cut off in the middle of the fourth outline.
    const std::string four = "<opml><body><outline xmlUrl='https://e.org/1'/><outline xmlUrl='https://e.org/2'/>"
                             "<outline xmlUrl='https://e.org/3'/><outline xmlUrl='https://e.org/4";
    // The three finished outlines are kept. The fourth ends inside its quoted address, so nothing
    // of it is reported.
    EXPECT_EQ(parse_opml_outlines(four)->size(), 3u);
}

TEST(OpmlReader, HostileDocumentsStayBounded) {
    // Entity b would expand to twelve letters and x would pull in a local file. Neither
    // declaration is honoured, so both attributes hold unknown entities and the entry is left
    // without a title.
    const std::string laughs = "<?xml version='1.0'?><!DOCTYPE o [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;'>"
                               "<!ENTITY x SYSTEM 'file:///etc/passwd'>]><opml><outline xmlUrl='https://e.org/' "
                               "title='&b;' text='&x;'/></opml>";
    const auto read = parse_opml_outlines(laughs);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ((*read)[0].title, std::nullopt);
    // The 100000 outlines are opened and never closed, a depth at which a reader that called
    // itself per level could exhaust the stack. Only the innermost one has an address, hence one
    // entry.
    std::string deep = "<opml>";
    for (int i = 0; i < 100000; ++i)
        deep += "<outline>";
    deep += "<outline xmlUrl='https://e.org/deep'/>";
    EXPECT_EQ(parse_opml_outlines(deep)->size(), 1u);
    // Four mebibytes of ampersands hold no element at all, so the document is refused.
    EXPECT_FALSE(parse_opml_outlines(std::string(4 << 20, '&')).has_value());
}

// GoogleTest builds a new fixture for each test, so each one starts with its own directory and an
// empty library.
class OpmlImport : public testing::Test {
  protected:
    void SetUp() override {
        auto opened = store::open_library({dir_.path() / "noraltac.db", dir_.path() / "backups"},
                                          store::library_migrations(), 15, store::library_sql_hooks());
        // A fatal failure in SetUp keeps the test body from running, so the tests can use c_
        // without checking it.
        ASSERT_TRUE(opened.has_value());
        c_ = std::move(opened->connection);
    }
    std::int64_t feeds() {
        return *c_.query_row("SELECT count(*) FROM feeds", [](const db::Row& r) { return r.get<std::int64_t>(0); });
    }
    // The order of these two members matters: they are destroyed in reverse, so the connection
    // closes before the directory that holds its database goes away.
    TempDir dir_;
    db::Connection c_;
};

TEST_F(OpmlImport, CountsSkipsAndProgress) {
    // One entry for each outcome: a.example and b.example are added, A.example is the first
    // address again once its host is lowered, the private network address is refused, and the last
    // two kinds have no usable web address. That makes 2 added, 1 existing and 3 skipped, which
    // sums to the 6 entries.
    const std::vector<OpmlEntry> entries = {
        {"https://a.example/feed", "A", "Own"},
        {"https://A.example/feed", std::nullopt, std::nullopt},
        {"http://192.168.1.1/feed", "Local", std::nullopt},
        {"not a url", std::nullopt, std::nullopt},
        {"ftp://files.example/feed", "FTP", std::nullopt},
        {"https://b.example/feed", std::nullopt, std::nullopt},
    };
    std::vector<std::string> events;
    const auto outcome = import_opml_feed_entries(c_, entries, [&](std::string_view event, std::string_view payload) {
        events.push_back(std::string(event) + " " + std::string(payload));
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->added, 2u);
    EXPECT_EQ(outcome->existing, 1u);
    // A skipped feed is listed under its title, or under its address when it has none, which is
    // why "not a url" appears twice. The list keeps the order of the entries.
    EXPECT_EQ(outcome->skipped, (std::vector<SkippedFeed>{{"Local", "http://192.168.1.1/feed", SkipReason::refused},
                                                          {"not a url", "not a url", SkipReason::invalid_url},
                                                          {"FTP", "ftp://files.example/feed", SkipReason::invalid_url}}));
    // Two feeds were added but only one brought a title, so b.example has no pair here. The first
    // half of a pair is the uid used for the lookup below.
    ASSERT_EQ(outcome->titles.size(), 1u);
    EXPECT_EQ(outcome->titles[0].second, "A");
    // Progress is reported once per entry, whether it was added, known or skipped, so done reaches
    // total even when some are left out.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0], "import-progress {\"done\":1,\"total\":6}");
    EXPECT_EQ(events[5], "import-progress {\"done\":6,\"total\":6}");
    // The entry's own name is what gets stored as the row's title. "A", the title from the
    // document, is only handed back in the outcome.
    EXPECT_EQ(load_feed_by_uid(c_, outcome->titles[0].first)->title, "Own");
    EXPECT_EQ(feeds(), 2);
}

TEST_F(OpmlImport, DatabaseFailureLeavesNothing) {
    std::vector<OpmlEntry> entries;
    for (int i = 0; i < 10; ++i)
        entries.push_back({"https://e" + std::to_string(i) + ".example/feed", std::nullopt, std::nullopt});
    int events = 0;
    // The fifth insert fails: each entry runs the lookup and then the insert (and the read
    // back), so the failure lands inside the fifth entry.
    auto count_events = [&](std::string_view, std::string_view) { ++events; };
    // An empty list is a success and sends no event; the count of 4 at the end would be off if it
    // did.
    ASSERT_TRUE(import_opml_feed_entries(c_, std::span(entries).subspan(0, 0), count_events).has_value());
    c_.set_cache_capacity(0);
    // Numbering starts at 0, so e4 is the fifth entry. A temporary trigger exists only for this
    // connection. ABORT undoes just the failing statement and leaves an open transaction open, so
    // the empty table checked at the end means that the import itself took back the first four
    // rows.
    ASSERT_TRUE(c_.exec_batch("CREATE TEMP TRIGGER fail_fifth BEFORE INSERT ON feeds "
                              "WHEN NEW.url = 'https://e4.example/feed' BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;")
                    .has_value());
    const auto outcome = import_opml_feed_entries(c_, entries, count_events);
    ASSERT_FALSE(outcome.has_value());
    // SQLite's own text has to reach the caller inside the message.
    EXPECT_NE(outcome.error().message.find("disk trouble"), std::string::npos);
    // Events went out for e0 to e3 although none of those rows remains, so a progress event does
    // not mean that the feed has been stored for good.
    EXPECT_EQ(events, 4);
    EXPECT_EQ(feeds(), 0);
}

}  // namespace
}  // namespace nt::feeds
