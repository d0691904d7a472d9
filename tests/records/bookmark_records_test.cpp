#include "records/bookmark_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nt::records {
namespace {

Bookmark sparse_bookmark() {
    Bookmark b;
    b.id = 7;
    b.url = "https://example.com/a\"b";
    b.title = "Tab\there";
    b.domain = "example.com";
    b.created_at = "2025-03-01T08:15:30.250Z";
    b.updated_at = "2025-03-02T08:15:30.250Z";
    b.revision = 3;
    return b;
}

Bookmark full_bookmark() {
    Bookmark b = sparse_bookmark();
    b.description = "d";
    b.image_url = "https://example.com/i.png";
    b.favicon_url = "https://example.com/f.ico";
    b.site_name = "Example";
    b.notes = "é/ü";
    b.is_favorite = true;
    b.collection_id = 4;
    b.tags = {"news", "ёж"};
    b.triaged_at = "2025-03-03T00:00:00.000Z";
    b.deleted_at = "2025-03-04T00:00:00.000Z";
    b.source = "feed";
    b.source_name = "Feed A";
    b.title_key = "2F3B";
    b.site_key = "4A01";
    b.reading_at = "2025-03-05T00:00:00.000Z";
    b.reading_progress = 0.5;
    b.read_at = "2025-03-06T00:00:00.000Z";
    b.offline_at = "2025-03-07T00:00:00.000Z";
    return b;
}

constexpr std::string_view k_sparse_json =
    R"({"id":7,"url":"https://example.com/a\"b","title":"Tab\there","description":null,)"
    R"("image_url":null,"favicon_url":null,"site_name":null,"domain":"example.com",)"
    R"("notes":null,"is_favorite":false,"collection_id":null,)"
    R"("created_at":"2025-03-01T08:15:30.250Z","updated_at":"2025-03-02T08:15:30.250Z",)"
    R"("tags":[],"revision":3,"triaged_at":null,"deleted_at":null,"source":null,)"
    R"("reading_at":null,"reading_progress":0.0,"read_at":null,"offline_at":null})";

TEST(BookmarkJson, KeysInOrderWithNullsAndLeftOutKeys) {
    EXPECT_EQ(respond_bookmark(sparse_bookmark()), k_sparse_json);
    EXPECT_EQ(
        respond_bookmark(full_bookmark()),
        R"({"id":7,"url":"https://example.com/a\"b","title":"Tab\there","description":"d",)"
        R"("image_url":"https://example.com/i.png","favicon_url":"https://example.com/f.ico",)"
        R"("site_name":"Example","domain":"example.com","notes":"é/ü","is_favorite":true,)"
        R"("collection_id":4,"created_at":"2025-03-01T08:15:30.250Z",)"
        R"("updated_at":"2025-03-02T08:15:30.250Z","tags":["news","ёж"],"revision":3,)"
        R"("triaged_at":"2025-03-03T00:00:00.000Z","deleted_at":"2025-03-04T00:00:00.000Z",)"
        R"("source":"feed","source_name":"Feed A","title_key":"2F3B","site_key":"4A01",)"
        R"("reading_at":"2025-03-05T00:00:00.000Z","reading_progress":0.5,)"
        R"("read_at":"2025-03-06T00:00:00.000Z","offline_at":"2025-03-07T00:00:00.000Z"})");
}

TEST(BookmarkJson, PagesCursorsChangesAndCounts) {
    BookmarkPage first;
    first.items = {sparse_bookmark()};
    first.total = 12;
    first.next = PageCursor{"2025-03-01T08:15:30.250Z", 7, std::nullopt};
    first.since_counts = std::vector<std::int64_t>{3, 0};
    EXPECT_EQ(respond_bookmark_page(first),
              std::string(R"({"items":[)") + std::string(k_sparse_json) +
                  R"(],"total":12,"next":{"at":"2025-03-01T08:15:30.250Z","id":7},)"
                  R"("since_counts":[3,0]})");
    BookmarkPage last;
    EXPECT_EQ(respond_bookmark_page(last),
              R"({"items":[],"total":null,"next":null,"since_counts":null})");

    json::JsonWriter w;
    serialize_PageCursor(w, PageCursor{"a", -1, std::string("00FF")});
    EXPECT_EQ(w.text(), R"({"at":"a","id":-1,"key":"00FF"})");

    const BookmarkChange changes[] = {
        {BookmarkChangeKind::deleted, 9, 5, std::nullopt},
        {BookmarkChangeKind::created, 7, 3, sparse_bookmark()},
    };
    EXPECT_EQ(serialize_bookmark_changes(changes),
              std::string(R"([{"kind":"deleted","id":9,"revision":5,"bookmark":null},)") +
                  R"({"kind":"created","id":7,"revision":3,"bookmark":)" +
                  std::string(k_sparse_json) + "}]");
    EXPECT_EQ(serialize_bookmark_changes({}), "[]");

    LibraryCounts counts{1, 2, 0, std::nullopt, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(respond_library_counts(counts),
              R"({"total":1,"favorites":2,"inbox":0,"inbox_newest":null,"inbox_imported":4,)"
              R"("trash":5,"duplicates":6,"links":7,"reading":8,"reading_unread":9,)"
              R"("offline":10,"feed":11})");
    counts.inbox_newest = "2025-01-01T00:00:00.000Z";
    EXPECT_NE(respond_library_counts(counts).find(R"("inbox_newest":"2025-01-01T00:00:00.000Z")"),
              std::string::npos);

    json::JsonWriter d;
    const DomainCount domains[] = {{"example.com", 3}, {"", 1}};
    serialize_DomainCount_list(d, domains);
    EXPECT_EQ(d.text(), R"([{"domain":"example.com","count":3},{"domain":"","count":1}])");
    json::JsonWriter s;
    serialize_collection_suggestion(s, CollectionSuggestion{4, 3, 4});
    EXPECT_EQ(s.text(), R"({"collection_id":4,"count":3,"filed":4})");
}

json::ReadResult<BookmarkQuery> read_query(std::string_view text) {
    auto tree = json::parse_json(text);
    EXPECT_TRUE(tree.has_value()) << text;
    return bookmark_query_reader()(*tree);
}

TEST(BookmarkQueryReader, AcceptedForms) {
    BookmarkQuery title;
    title.sort = BookmarkSort::title;
    BookmarkQuery zero;
    zero.limit = 0;
    BookmarkQuery news;
    news.tag = "news";
    BookmarkQuery y;
    y.search = "y";
    BookmarkQuery cursor;
    cursor.after = PageCursor{"2025-03-01T08:15:30.250Z", 5, std::nullopt};
    BookmarkQuery keyed;
    keyed.after = PageCursor{"a", 5, std::string("0A")};
    BookmarkQuery full;
    full.search = "s";
    full.collection_id = -2;
    full.only_collection = true;
    full.tag = "t";
    full.domain = "d";
    full.only_favorites = full.only_inbox = full.only_trash = full.only_reading = true;
    full.read = false;
    full.only_offline = full.only_feed = true;
    full.id = 9;
    full.after = PageCursor{"a", 1, std::nullopt};
    full.limit = 4294967295u;
    full.since = std::vector<std::string>{"x"};
    full.sort = BookmarkSort::site;

    const struct {
        std::string_view text;
        BookmarkQuery want;
    } cases[] = {
        {"{}", {}},
        {R"({"read": null, "sort": null, "after": null, "since": null})", {}},
        {R"({"limit": 0})", zero},
        {R"({"sort": "title"})", title},
        {R"({"sort": {"title": null}})", title},
        {R"({"search": "x", "search": "y"})", y},
        {R"({"unknown": 1, "tag": "news"})", news},
        {R"({"after": ["2025-03-01T08:15:30.250Z", 5]})", cursor},
        {R"({"after": {"at": "a", "id": 5, "key": "0A", "other": 1}})", keyed},
        {R"({"after": ["a", 5, "0A"]})", keyed},
        {"[null,null,false,null,null,false,false,false,false,null,false,false,null,null,null,"
         "null,null]",
         {}},
        {R"(["s",-2,true,"t","d",true,true,true,true,false,true,true,9,["a",1,null],4294967295,)"
         R"(["x"],"site"])",
         full},
    };
    for (const auto& c : cases) {
        auto got = read_query(c.text);
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(BookmarkQueryReader, RefusalTexts) {
    const std::string nulls17 = "[" + [] {
        std::string s = "null";
        for (int i = 1; i < 17; ++i)
            s += ",null";
        return s;
    }() + "]";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"limit": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"limit": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"limit": 10.0})", "invalid type: floating point `10.0`, expected u32"},
        {R"({"only_inbox": null})", "invalid type: null, expected a boolean"},
        {R"({"collection_id": 5.0})", "invalid type: floating point `5.0`, expected i64"},
        {R"({"id": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"sort": "Title"})",
         "unknown variant `Title`, expected one of `newest`, `oldest`, `title`, `site`"},
        {R"({"sort": 5})", "invalid type: integer `5`, expected string or map"},
        {R"({"sort": {"newest": 1}})",
         "invalid type: integer `1`, expected unit variant BookmarkSort::newest"},
        {R"({"since": ["2025-03-01T00:00:00.000Z", 7]})",
         "invalid type: integer `7`, expected a string"},
        {R"({"since": "x"})", "invalid type: string \"x\", expected a sequence"},
        {R"({"search": 1})", "invalid type: integer `1`, expected a string"},
        {R"({"after": {"id": 5}})", "missing field `at`"},
        {R"({"after": {"at": "a"}})", "missing field `id`"},
        {R"({"after": {}})", "missing field `at`"},
        {R"({"after": "x"})", "invalid type: string \"x\", expected struct PageCursor"},
        {R"({"after": []})", "invalid length 0, expected struct PageCursor with 3 elements"},
        {R"({"after": ["x"]})", "invalid length 1, expected struct PageCursor with 3 elements"},
        {R"({"after": ["x", 5, null, 1]})", "invalid length 4, expected fewer elements in array"},
        {R"("query")", "invalid type: string \"query\", expected struct BookmarkQuery"},
        {"5", "invalid type: integer `5`, expected struct BookmarkQuery"},
        {nulls17, "invalid type: null, expected a boolean"},
        {"[null,null,false,null,null,false,false,false,false,null,false,false,null,null,null,"
         "null,null,null]",
         "invalid length 18, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto got = read_query(c.text);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error().message, c.message) << c.text;
    }
}

TEST(BookmarkQueryReader, ShortArraysNameTheFirstMissingRequiredPosition) {
    // Flags may run out; every other position must be there.
    const std::string_view elements[] = {"null",  "null",  "false", "null", "null",  "false",
                                         "false", "false", "false", "null", "false", "false",
                                         "null",  "null",  "null",  "null"};
    const int expected_position[] = {0, 1, 3, 3, 4, 9, 9, 9, 9, 9, 12, 12, 12, 13, 14, 15, 16};
    for (int n = 0; n <= 16; ++n) {
        std::string text = "[";
        for (int i = 0; i < n; ++i)
            text += std::string(i ? "," : "") + std::string(elements[i]);
        text += "]";
        auto got = read_query(text);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error().message, "invalid length " + std::to_string(expected_position[n]) +
                                           ", expected struct BookmarkQuery with 17 elements")
            << text;
    }
}

TEST(BookmarkQueryReader, CommandArgument) {
    const auto args = nlohmann::json::parse(R"({"query": {"only_inbox": null}})");
    auto bad = deserialize_BookmarkQuery_command_arg("get_bookmarks", json::CommandArgs::of(args));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message,
              "invalid args `query` for command `get_bookmarks`: invalid type: null, expected a "
              "boolean");
    const auto empty = nlohmann::json::object();
    auto missing =
        deserialize_BookmarkQuery_command_arg("get_bookmarks", json::CommandArgs::of(empty));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "invalid args `query` for command `get_bookmarks`: command get_bookmarks missing "
              "required key query");
    const auto ok = nlohmann::json::parse(R"({"query": {"limit": 3}})");
    auto read =
        deserialize_BookmarkQuery_command_arg("get_bookmark_ids", json::CommandArgs::of(ok));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->limit, 3u);
}

}  // namespace
}  // namespace nt::records
