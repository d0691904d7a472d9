/*
 * Checks how a line from an extension or an assistant is read, and what extension messages do to a
 * library and answer. Two table tests run the readers alone. The others pass JSON text through the
 * message reader into the handler, against a library of their own, and compare the reply with the
 * tables and the connections held in memory. Saved links, used request ids, contacts and the last
 * capture carry over from one message to the next within a test, so the order of its steps
 * matters.
 */
#include "capture/extension_messages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "core/text.hpp"
#include "library_io/capture_connections.hpp"
#include "records/capture_status_records.hpp"
#include "store/library_test_support.hpp"
#include "store/trash.hpp"
#include "support/peak_memory.hpp"

namespace nt::capture {
namespace {

using namespace std::chrono_literals;

// A line can fail at two depths. A broken envelope gives no result at all, while a sound envelope
// around a bad message gives an extension entry that itself holds an error. The caller is kept in
// both sound cases.
TEST(Envelope, ReadsObjectsAndPairsAndRefusesTheRest) {
    struct Case {
        std::string line;
        // "unreadable", "assistant", or the extension verdict: "message" / "unknown".
        std::string verdict;
        std::optional<std::string> caller;
    };
    // The array form is the pair of caller and message, so one or three elements are refused, and
    // a null caller counts as none. The caller "mcp" alone doesn't make an assistant line: with
    // the type "MCP" the message is read as an extension's and is unknown. Line ends and leading
    // spaces are allowed, but a second value after the first is not.
    const Case cases[] = {
        {R"({"caller":"mcp","message":{"type":"mcp","protocol":2}})", "assistant", "mcp"},
        {R"({"caller":"mcp","message":{"type":"MCP"}})", "unknown", "mcp"},
        {R"({"type":"mcp"})", "unreadable", std::nullopt},
        {R"([null,{"type":"show","protocol":2}])", "message", std::nullopt},
        {R"({"caller":5,"message":{}})", "unreadable", std::nullopt},
        {R"({"caller":null,"message":{"type":"show","protocol":2}})" "\n", "message", std::nullopt},
        {"  {\"message\":[\"lookup\",2,\"https://a.example/\"]}\r\n", "message", std::nullopt},
        {R"({"message":1} {"message":2})", "unreadable", std::nullopt},
        {R"({"message":1,"message":2})", "unreadable", std::nullopt},
        {R"(["x"])", "unreadable", std::nullopt},
        {R"(["x",1,2])", "unreadable", std::nullopt},
        {"", "unreadable", std::nullopt},
        {"\n", "unreadable", std::nullopt},
        {"5", "unreadable", std::nullopt},
        {std::string(129, '[') + std::string(129, ']'), "unreadable", std::nullopt},
        // A member given twice inside the message makes the message unknown.
        {R"({"message":{"type":"show","protocol":2,"protocol":2}})", "unknown", std::nullopt},
        {R"({"message":{"type":"show","type":"show","protocol":2}})", "unknown", std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line.substr(0, 80));
        auto e = parse_json_Envelope(k.line);
        if (k.verdict == "unreadable") {
            EXPECT_FALSE(e.has_value());
            continue;
        }
        ASSERT_TRUE(e.has_value()) << e.error().message;
        EXPECT_EQ(e->caller, k.caller);
        if (k.verdict == "assistant") {
            EXPECT_TRUE(e->assistant);
            continue;
        }
        // The outer check says that the line was taken as an extension's, the inner one whether
        // its message could be read.
        ASSERT_TRUE(e->extension.has_value());
        EXPECT_EQ(e->extension->has_value(), k.verdict == "message");
    }
}

// By name, unknown members are ignored and null stands for a missing optional value, though not
// for "reading" or "query". By position, trailing optional values may be left off, but a surplus
// one is refused.
TEST(ExtensionMessage, ReadsTheFiveTypesByNameAndPosition) {
    struct Case {
        std::string text;
        bool readable;
    };
    // The protocol must be written as a whole number that fits 32 unsigned bits: 4294967295 is
    // read, 4294967296 is one too many, and 2.0 and 2e0 are refused although they equal 2. The
    // link "x" is readable, since whether a link can be saved is decided later, by the handler.
    const Case cases[] = {
        {R"({"type":"hello"})", true},
        {R"({"type":"hello","protocol":null,"browser":null,"extra":[1]})", true},
        {R"({"type":"hello","protocol":2.0})", false},
        {R"({"type":"hello","protocol":2e0})", false},
        {R"({"type":"hello","protocol":"2"})", false},
        {R"({"type":"hello","protocol":-1})", false},
        {R"({"type":"hello","protocol":4294967296})", false},
        {R"({"type":"hello","protocol":4294967295})", true},
        {R"({"type":"Hello"})", false},
        {R"({"type":5})", false},
        {R"({"protocol":2})", false},
        {R"({"type":"capture","protocol":2,"url":"https://a.example/"})", false},
        {R"({"type":"capture","protocol":2,"request_id":"r","url":"https://a.example/","reading":null})", false},
        {R"({"type":"capture","protocol":2,"request_id":"r","url":"x","title":null,"reading":true})", true},
        {R"({"type":"search","query":null})", false},
        {R"({"type":"search","filter":{"kind":"collection"}})", false},
        {R"({"type":"search","filter":{"kind":"nope"}})", false},
        {R"({"type":"search","filter":{"kind":"collection","id":3}})", true},
        {R"({"type":"lookup"})", false},
        {R"(["lookup",2,"https://a.example/"])", true},
        {R"(["lookup",2])", false},
        {R"(["show"])", true},
        {R"(["show",2,3])", false},
        {R"(["capture",2,null,null,"r","https://a.example/"])", true},
        {R"(["capture",2,null,null,"r"])", false},
        {R"([])", false},
        {R"("show")", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        auto read = json::read_json_text(k.text, &read_extension_message);
        EXPECT_EQ(read.has_value(), k.readable) << (read ? "" : read.error().message);
    }
}

// Google Test builds a new object for each test, so each starts with its own library and ids count
// from 1, as the replies expect. The connection is declared after the folder and is therefore
// destroyed before it.
class ExtensionHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lib.make_folder();
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        c = std::move(opened->connection);
    }
    // The read result is passed on unchecked, because the handler also answers messages that could
    // not be read.
    ExtensionResult send(const std::string& text) {
        auto message = json::read_json_text(text, &read_extension_message);
        return handle_extension_message(c, connections, message, now);
    }
    std::string stored() {
        auto v = c.query_row("SELECT value FROM app_settings WHERE key='capture_connections'",
                             [](const db::Row& r) { return r.get<std::string>(0); });
        return v ? *v : std::string("<none>");
    }
    std::int64_t count(const std::string& sql) {
        return c.query_row(sql, [](const db::Row& r) { return r.get<std::int64_t>(0); }).value();
    }

    store::testing::LibraryFolder lib;
    db::Connection c;
    store::Connections connections;
    // A fixed time makes the stored text comparable. Its single-digit parts and 89 ms check the
    // zero padding: 05:06:07.089.
    std::chrono::system_clock::time_point now =
        std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 89ms;
};

TEST_F(ExtensionHandlerTest, ProtocolRuleAndContacts) {
    // Without a protocol the hello is answered as a mismatch, and with no browser named there is
    // no contact to record.
    auto plain = send(R"({"type":"hello"})");
    EXPECT_EQ(plain.reply,
              R"({"code":"incompatible_protocol","message":"Noral Tac and the extension versions do not match","ok":false,"protocol":2,"version":"2.29.0"})");
    EXPECT_FALSE(plain.status_changed);
    EXPECT_EQ(stored(), "<none>");

    // Browser names are matched exactly: "Chrome" gets a normal answer but isn't recorded as a
    // contact.
    auto capital = send(R"({"type":"hello","protocol":2,"browser":"Chrome"})");
    EXPECT_EQ(capital.reply, R"({"name":"Noral Tac","ok":true,"protocol":2,"version":"2.29.0"})");
    EXPECT_FALSE(capital.status_changed);
    EXPECT_TRUE(connections.contacts.empty());

    // A known browser is recorded even when its protocol doesn't match, so the stored contact
    // holds the old protocol 1.
    auto old = send(R"({"type":"hello","protocol":1,"browser":"edge","version":"0.9"})");
    EXPECT_TRUE(old.status_changed);
    EXPECT_EQ(stored(),
              R"({"browsers":{"edge":{"last_seen":"2026-03-04T05:06:07.089Z","extension_version":"0.9","protocol":1}},"last_capture":null})");

    // The browser is known, but the message as a whole is unreadable, so nothing is recorded and
    // edge stays the only contact.
    auto unreadable = send(R"({"type":"hello","protocol":"2","browser":"chrome"})");
    EXPECT_EQ(unreadable.reply, R"({"code":"invalid_request","message":"Unknown message","ok":false})");
    EXPECT_FALSE(unreadable.status_changed);
    EXPECT_EQ(connections.contacts.size(), 1u);

    // The protocol rule comes before the action: a show with protocol 3 must not bring up the
    // window.
    auto show = send(R"({"type":"show","protocol":3})");
    EXPECT_FALSE(show.show_window);
    auto shown = send(R"(["show",2])");
    EXPECT_TRUE(shown.show_window);
    EXPECT_EQ(shown.reply, R"({"ok":true})");
}

TEST_F(ExtensionHandlerTest, CapturesRepeatsAndLooksUp) {
    const std::string capture =
        R"({"type":"capture","protocol":2,"browser":"firefox","version":"1.2","request_id":"r1","url":" https://a.example/x ","title":"A","reading":true})";
    auto first = send(capture);
    EXPECT_EQ(first.reply, R"({"bookmark_id":1,"ok":true,"outcome":"created","reading":true})");
    ASSERT_TRUE(first.captured);
    ASSERT_TRUE(connections.last_capture);
    EXPECT_EQ(connections.last_capture->browser, store::CaptureBrowser::firefox);
    // The same request sent again gets the first reply word for word, "created" included, and no
    // second row. A sender that missed the answer can therefore repeat it.
    auto again = send(capture);
    EXPECT_EQ(again.reply, first.reply);
    EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 1);

    // The id r1 belongs to the first link, so using it for another one is refused instead of
    // returning bookmark 1 for the wrong address.
    auto conflict = send(
        R"({"type":"capture","protocol":2,"request_id":"r1","url":"https://b.example/"})");
    EXPECT_EQ(conflict.reply,
              R"({"code":"request_id_conflict","message":"This request_id was already used for another link","ok":false})");
    auto bad = send(R"({"type":"capture","protocol":2,"request_id":"r2","url":"ftp://x/"})");
    EXPECT_EQ(bad.reply,
              R"({"code":"invalid_request","message":"Only HTTP and HTTPS links are supported","ok":false})");
    auto bad_id = send(R"({"type":"capture","protocol":2,"request_id":"","url":"https://c.example/"})");
    EXPECT_EQ(bad_id.reply, R"({"code":"invalid_request","message":"Invalid request_id","ok":false})");

    // An unknown browser saves with source "extension" and leaves the last capture alone.
    const auto before = connections.last_capture;
    auto other = send(
        R"({"type":"capture","protocol":2,"browser":"opera","request_id":"r3","url":"https://d.example/"})");
    // Id 2 shows that the three refused messages before this one left no bookmark behind.
    EXPECT_EQ(other.reply, R"({"bookmark_id":2,"ok":true,"outcome":"created"})");
    EXPECT_EQ(connections.last_capture, before);
    EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE id=2 AND source='extension'"), 1);

    struct Lookup {
        std::string url;
        bool saved;
    };
    // Only the surrounding white space is forgiven. A capital in the host or an added final slash
    // makes it another link. The first row also shows that the capture, sent with spaces around
    // its link, stored it trimmed.
    const Lookup lookups[] = {
        {"  https://a.example/x\n", true},
        {"https://A.example/x", false},
        {"https://a.example/x/", false},
        {"https://d.example/", true},
    };
    for (const auto& l : lookups) {
        // Dumping the link as JSON escapes its line break, which could not stand raw inside a JSON
        // string.
        auto r = send(R"({"type":"lookup","protocol":2,"url":)" + nlohmann::json(l.url).dump() + "}");
        EXPECT_EQ(r.reply, l.saved ? R"({"ok":true,"saved":true})" : R"({"ok":true,"saved":false})")
            << l.url;
    }
    // A set deleted_at puts the link in the trash, and a link there counts as not saved.
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET deleted_at='2026-01-01T00:00:00.000Z' WHERE id=2"));
    EXPECT_EQ(send(R"(["lookup",2,"https://d.example/"])").reply, R"({"ok":true,"saved":false})");
    // Taken back out of the trash by a capture.
    auto back = send(R"({"type":"capture","protocol":2,"request_id":"r4","url":"https://d.example/"})");
    // The old row comes back under its id 2. The outcome still reads "created", and only
    // "restored" tells the two cases apart. The request id is a new one, since r3 would count as a
    // repeat.
    EXPECT_EQ(back.reply, R"({"bookmark_id":2,"ok":true,"outcome":"created","restored":true})");
}

TEST_F(ExtensionHandlerTest, QuickSearchCountsAndLimits) {
    ASSERT_TRUE(c.exec_batch(
        "INSERT INTO collections (id,uid,name,created_at) VALUES (10,'u10','Parent','2026-01-01T00:00:00.000Z');"
        "INSERT INTO collections (id,uid,name,created_at,parent_id) VALUES (11,'u11','Child','2026-01-01T00:00:00.000Z',10);"
        "INSERT INTO collections (id,uid,name,created_at) VALUES (12,'u12','Empty','2026-01-01T00:00:00.000Z');"));
    // 53 links are three more than one answer lists. Links 0 to 2 go to the parent, 3 and 4 to the
    // child, and the other 48 to no collection. Even numbers give 27 titles, odd ones 26.
    for (int i = 0; i < 53; ++i) {
        CaptureRequest r;
        r.url = "https://site.example/page" + std::to_string(i);
        r.title = i % 2 == 0 ? "even page" : "odd page";
        if (i < 3)
            r.collection_id = 10;
        else if (i < 5)
            r.collection_id = 11;
        ASSERT_TRUE(capture_link_in_transaction(c, r, store::BookmarkSource::app));
    }
    // A query of spaces has no words and so matches everything. The items stop at 50, while the
    // count still covers all 53, newest first.
    auto all = nlohmann::json::parse(send(R"({"type":"search","protocol":2,"query":"  "})").reply);
    EXPECT_EQ(all["items"].size(), 50u);
    EXPECT_TRUE(all["more"].get<bool>());
    EXPECT_EQ(all["counts"]["all"], 53);
    EXPECT_EQ(all["items"][0]["url"], "https://site.example/page52");
    EXPECT_EQ(all["counts"]["collections"].size(), 3u);
    // Every collection, the empty one too; a parent counts only its own links.
    std::map<std::int64_t, std::int64_t> per;
    for (const auto& entry : all["counts"]["collections"])
        per[entry["id"].get<std::int64_t>()] = entry["count"].get<std::int64_t>();
    EXPECT_EQ(per, (std::map<std::int64_t, std::int64_t>{{10, 3}, {11, 2}, {12, 0}}));

    // The filter takes in the child's links, 3 + 2 = 5 items, but the count beside the parent
    // stays at its own 3.
    auto parent = nlohmann::json::parse(send(
        R"({"type":"search","protocol":2,"filter":{"kind":"collection","id":10}})").reply);
    EXPECT_EQ(parent["items"].size(), 5u);
    EXPECT_FALSE(parent["more"].get<bool>());
    for (const auto& entry : parent["counts"]["collections"]) {
        if (entry["id"] == 10) {
            EXPECT_EQ(entry["count"], 3);
        }
    }

    // A collection that doesn't exist gives an empty list, not an error. The counts ignore the
    // filter and follow only the query.
    auto none = nlohmann::json::parse(send(
        R"({"type":"search","protocol":2,"filter":{"kind":"collection","id":999}})").reply);
    EXPECT_TRUE(none["items"].empty());
    EXPECT_EQ(none["counts"]["all"], 53);

    auto odd = nlohmann::json::parse(send(R"({"type":"search","protocol":2,"query":"odd"})").reply);
    EXPECT_EQ(odd["counts"]["all"], 26);
    const auto first = odd["items"][0];
    EXPECT_EQ(first.size(), 8u);
    EXPECT_TRUE(first.contains("inbox") && first.contains("domain") && first.contains("favorite"));

    // A 600-character query is cut to its first 500 characters.
    const std::string long_query = "odd" + std::string(597, ' ') + "zzz";
    auto cut = nlohmann::json::parse(send(R"({"type":"search","protocol":2,"query":)" +
                                          nlohmann::json(long_query).dump() + "}").reply);
    EXPECT_EQ(cut["counts"]["all"], 26);
}

// The quick search reads its words as the library's lists do: a megabyte of dashes
// against notes holding a long line of them is answered at once and in little memory, and
// control characters in a word are dropped.
TEST_F(ExtensionHandlerTest, QuickSearchOfLongRunsAndControlsStaysCheap) {
    for (const char* url : {"https://a.example/dashes", "https://a.example/news"}) {
        CaptureRequest r;
        r.url = url;
        r.title = "page";
        ASSERT_TRUE(capture_link_in_transaction(c, r, store::BookmarkSource::app));
    }
    // hex() turns 30000 zero bytes into 60000 zeros, and each pair becomes two dashes, so the note
    // is one run of 60000 dashes.
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET notes = replace(hex(zeroblob(30000)), '00', '--') "
                          "WHERE url = 'https://a.example/dashes'"));
    // The megabyte of dashes is longer than the note and still finds it, since only its first 500
    // characters are searched. The run ending in "x" fits nowhere. The strings with control
    // characters are given a length, because a plain literal would end at the zero byte.
    struct Case {
        std::string query;
        std::int64_t all;
    } cases[] = {
        {std::string(1 << 20, '-'), 1},
        {std::string(70, '-') + "x", 0},
        {std::string("ne\0ws", 5), 1},
        {std::string("pa\x01ge\x7F", 6), 2},
    };
    // A peak never falls by itself, so it is reset after the links and queries are built. What is
    // measured then is the searches, not the setup.
    ASSERT_TRUE(nt::testing::reset_peak_memory());
    const long before = nt::testing::peak_memory_kib();
    ASSERT_GT(before, 0);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.query.substr(0, 80));
        const auto answer = nlohmann::json::parse(send(R"({"type":"search","protocol":2,"query":)" +
                                                       nlohmann::json(k.query).dump() + "}")
                                                      .reply);
        // A refused search has no counts. Stopping here shows the start of the answer instead of
        // failing on a missing member.
        ASSERT_TRUE(answer.contains("counts")) << answer.dump().substr(0, 400);
        EXPECT_EQ(answer["counts"]["all"], k.all);
        EXPECT_EQ(answer["items"].size(), static_cast<std::size_t>(k.all));
    }
    // The peak is in KiB, so the allowance for all four searches together is 64 MiB.
    EXPECT_LT(nt::testing::peak_memory_kib() - before, 64 * 1024);
}

// The host cannot pass on more than 1 MiB: long texts (control characters, which JSON
// writes six bytes wide, and two-byte letters) and many collections still give an answer
// that fits, cut at character boundaries and in list order.
TEST_F(ExtensionHandlerTest, QuickSearchAnswerFitsTheHostsLimit) {
    // 60 links are more than the 50 listed, so the size limit is met with a full list of items.
    for (int i = 0; i < 60; ++i) {
        CaptureRequest r;
        r.url = "https://long.example/" + std::to_string(i);
        r.title = "t";
        ASSERT_TRUE(capture_link_in_transaction(c, r, store::BookmarkSource::app));
    }
    // Each title becomes 100000 control characters, each link gains 20000 and each domain is 5000
    // two-byte letters. The 2000 collections get ids 1001 to 3000 and names of a number followed
    // by 1000 control characters.
    ASSERT_TRUE(c.exec_batch(
        "UPDATE bookmarks SET title = replace(hex(zeroblob(100000)), '00', char(1)),"
        " url = url || '/' || replace(hex(zeroblob(20000)), '00', char(3)),"
        " domain = replace(hex(zeroblob(5000)), '00', 'д');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
        " INSERT INTO collections (id, uid, name, created_at)"
        " SELECT 1000 + i, 'c' || i, i || replace(hex(zeroblob(1000)), '00', char(2)),"
        " '2026-01-01T00:00:00.000Z' FROM n;"));
    const std::string reply = send(R"({"type":"search","protocol":2,"query":""})").reply;
    // One cut item takes about 500 × 6 bytes of title, 12 KB of link and 506 bytes of domain, so
    // 50 items need some 785 KB. What is left holds roughly 400 collections at about 600 bytes a
    // name, which is why the list below is shorter than 500.
    EXPECT_LE(reply.size(), 1048575u);
    const auto answer = nlohmann::json::parse(reply);
    ASSERT_EQ(answer["items"].size(), 50u);
    EXPECT_TRUE(answer["more"].get<bool>());
    EXPECT_EQ(answer["counts"]["all"], 60);
    for (const auto& item : answer["items"]) {
        // The limits count characters, not bytes: 253 letters of the domain are 506 bytes, and a
        // cut by bytes could split one.
        EXPECT_EQ(count_chars(item["title"].get<std::string>()), 500u);
        EXPECT_EQ(count_chars(item["url"].get<std::string>()), 2048u);
        EXPECT_EQ(count_chars(item["domain"].get<std::string>()), 253u);
    }
    const auto& collections = answer["counts"]["collections"];
    ASSERT_FALSE(collections.empty());
    EXPECT_LT(collections.size(), 500u);
    // Collections are dropped from the end of the list, so the first one is still there.
    EXPECT_EQ(collections[0]["id"], 1001);
    EXPECT_EQ(count_chars(collections[0]["name"].get<std::string>()), 100u);

    // Few and short: everything, uncut.
    ASSERT_TRUE(c.exec_batch("DELETE FROM collections WHERE id > 1003;"
                             "UPDATE bookmarks SET title = 'short', url = 'https://s.example/' || id,"
                             " domain = 's.example';"
                             "UPDATE collections SET name = 'c' || id;"));
    // Collections 1001 to 1003 remain and all fit. The items still stop at 50 of 60, because that
    // limit doesn't depend on size.
    const auto small = nlohmann::json::parse(send(R"({"type":"search","protocol":2})").reply);
    EXPECT_EQ(small["items"].size(), 50u);
    EXPECT_EQ(small["counts"]["collections"].size(), 3u);
    EXPECT_EQ(small["items"][0]["title"], "short");
}

}  // namespace
}  // namespace nt::capture
