#include "store/tags.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_write.hpp"
#include "store/library_test_support.hpp"
#include "store/settings.hpp"

namespace nt::store {
namespace {

using testing::exec_or_fail;
using testing::LibraryFolder;
using testing::scalar_int;
using testing::text_of;

struct NormalCase {
    const char* name;
    std::string input;
    std::optional<std::string> expected;
};

TEST(TagNormalForm, Table) {
    const NormalCase cases[] = {
        {"lower case kept", "news", "news"},
        {"ascii capitals", "News", "news"},
        {"outer and doubled spaces", "  Foo   Bar ", "foo bar"},
        {"tab between words", "a\tb", "a b"},
        {"space and tab", "a \tb", "a b"},
        {"no-break space", "a\u00A0b", "a b"},
        {"line break", "a\nb", "a b"},
        {"control between spaces", "a \x01 b", "a b"},
        {"control without spaces",
         "a\x01"
         "b",
         "ab"},
        {"right-to-left override", "ab\u202Ecd", "abcd"},
        {"soft hyphen", "ta\u00ADg", "tag"},
        {"zero-width space", "ta\u200Bg", "tag"},
        {"byte order mark", "\uFEFFtag", "tag"},
        {"joiner between Latin letters", "a\u200Db", "ab"},
        {"joiner at the end", "ab\u200D", "ab"},
        {"joiner between Arabic letters", "\u0644\u200D\u0627", "\u0644\u200D\u0627"},
        {"non-joiner between Devanagari letters", "\u0915\u200C\u0937", "\u0915\u200C\u0937"},
        {"emoji sequence", "\U0001F469\u200D\U0001F4BB", "\U0001F469\u200D\U0001F4BB"},
        {"full Unicode lower case", "ÉCOLE", "école"},
        {"final sigma", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
        {"non-ASCII lower case kept", "café", "café"},
        {"empty", "", std::nullopt},
        {"two spaces", "  ", std::nullopt},
        {"only invisible", "\u200B\u00AD", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_tag_name(c.input), c.expected);
    }
}

TEST(TagNormalForm, FinalSigmaAndIdempotence) {
    // Only a capital sigma at the end of a word becomes the final sigma.
    EXPECT_EQ(normalize_tag_name("\u03A3\u0391\u03A3"), "\u03C3\u03B1\u03C2");
    for (const char* name : {"News  Today", " a\tb ", "ÉCOLE", "\u0644\u200D\u0627"}) {
        auto once = normalize_tag_name(name);
        ASSERT_TRUE(once);
        EXPECT_EQ(normalize_tag_name(*once), once) << name;
    }
}

TEST(OneLineTidy, CutToLimit) {
    EXPECT_EQ(tidy_one_line_text("abc def", 4), "abc");
    EXPECT_EQ(tidy_one_line_text("abcdef", 3), "abc");
    // A joiner that loses its right neighbour to the cut goes with it.
    EXPECT_EQ(tidy_one_line_text("\u0644\u200D\u0627", 2), "\u0644");
    EXPECT_EQ(tidy_one_line_text(" ", 3), std::nullopt);
}

TEST(ListLinkTags, SectionsFirstRepeatsDroppedAtMostTwenty) {
    std::vector<std::string> sections;
    std::vector<std::string> own;
    for (int i = 0; i < 25; ++i) {
        sections.push_back("Section " + std::to_string(i));
        own.push_back("tag" + std::to_string(i));
    }
    auto tags = list_link_tags(sections, own, true);
    ASSERT_EQ(tags.size(), 20u);
    EXPECT_EQ(tags.front(), "section 0");
    EXPECT_EQ(tags.back(), "section 19");

    const std::vector<std::string> few_sections = {"  Travel ", "", "travel"};
    const std::vector<std::string> few_own = {"travel", "Food", "Food"};
    EXPECT_EQ(list_link_tags(few_sections, few_own, true),
              (std::vector<std::string>{"travel", "Food"}));
    EXPECT_EQ(list_link_tags(few_sections, few_own, false),
              (std::vector<std::string>{"travel", "Food"}));
    const std::vector<std::string> long_section = {std::string(70, 'x')};
    EXPECT_EQ(list_link_tags(long_section, {}, true).at(0).size(), 64u);
}

class TagStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        c = std::move(opened->connection);
    }

    std::int64_t add_bookmark(const std::string& uid) {
        auto r = c.execute(
            "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES "
            "(?1, 'https://example.com/' || ?1, 't', 'example.com', 'x', 'x')",
            uid);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        return c.last_insert_rowid();
    }
    std::int64_t add_tag(const std::string& uid, const std::string& name) {
        auto r =
            c.execute("INSERT INTO tags (uid, name, created_at) VALUES (?1, ?2, 'x')", uid, name);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        return c.last_insert_rowid();
    }
    void link(std::int64_t bookmark, std::int64_t tag) {
        ASSERT_TRUE(c.execute("INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (?1, ?2)",
                              bookmark, tag)
                        .has_value());
    }
    std::string tags_of(std::int64_t bookmark) {
        auto r = c.query_row(
            "SELECT coalesce(group_concat(name, ','), '') FROM (SELECT t.name FROM bookmark_tags "
            "bt JOIN tags t ON t.id = bt.tag_id WHERE bt.bookmark_id = ?1 ORDER BY t.name)",
            [](const db::Row& row) { return row.get<std::string>(0); }, bookmark);
        return r ? *r : "<error>";
    }
    std::vector<std::pair<std::string, std::string>> log() {
        auto r = read_app_settings_family(c, k_tag_cleanup_pattern);
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::vector<std::pair<std::string, std::string>>{};
    }

    LibraryFolder lib;
    db::Connection c;
};

TEST_F(TagStoreTest, SetAndAddTagsNormaliseAndLinkOnce) {
    const auto b = add_bookmark("b1");
    const std::vector<std::string> names = {"News", "news ", "  ", "Tech"};
    ASSERT_TRUE(set_bookmark_tags(c, b, names, "2025-01-01T00:00:00.000Z").has_value());
    EXPECT_EQ(tags_of(b), "news,tech");
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmark_tags"), 2);
    EXPECT_EQ(text_of(c, "SELECT created_at FROM tags WHERE name = 'news'"),
              "2025-01-01T00:00:00.000Z");
    EXPECT_EQ(scalar_int(c, "SELECT length(uid) FROM tags WHERE name = 'news'"), 36);

    const std::vector<std::string> replace = {"tech", "Art"};
    ASSERT_TRUE(set_bookmark_tags(c, b, replace, "2025-02-01T00:00:00.000Z").has_value());
    EXPECT_EQ(tags_of(b), "art,tech");
    // The unlinked tag stays as a tag; the existing one keeps its created time.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM tags WHERE name = 'news'"), 1);
    EXPECT_EQ(text_of(c, "SELECT created_at FROM tags WHERE name = 'tech'"),
              "2025-01-01T00:00:00.000Z");

    const std::vector<std::string> more = {"ART", "Zoo"};
    ASSERT_TRUE(add_tag_to_bookmark(c, b, more, "t").has_value());
    EXPECT_EQ(tags_of(b), "art,tech,zoo");

    ASSERT_TRUE(set_bookmark_tags(c, b, {}, "t").has_value());
    EXPECT_EQ(tags_of(b), "");
}

TEST_F(TagStoreTest, SampleListsTwoHundredAndCountsTheRest) {
    const auto t = add_tag("t", "x");
    for (int i = 0; i < 205; ++i) {
        char uid[16];
        std::snprintf(uid, sizeof uid, "b%03d", i);
        link(add_bookmark(uid), t);
    }
    auto sample = sample_tag_bookmarks(c, t);
    ASSERT_TRUE(sample.has_value());
    ASSERT_EQ(sample->uids.size(), 200u);
    EXPECT_EQ(sample->uids.front(), "b000");
    EXPECT_EQ(sample->uids.back(), "b199");
    EXPECT_EQ(sample->more, 5u);
}

constexpr const char* k_old = "0190a5e0-0000-7000-8000-000000000001";
constexpr const char* k_mid = "0190a5e0-0000-7000-8000-000000000002";
constexpr const char* k_new = "0190a5e0-0000-7000-8000-000000000003";

TEST_F(TagStoreTest, OlderCapitalisedTagAbsorbsTheOtherAndIsRenamed) {
    const auto news_cap = add_tag(k_old, "News");
    const auto news = add_tag(k_new, "news");
    const auto b1 = add_bookmark("b1");
    const auto b2 = add_bookmark("b2");
    const auto b3 = add_bookmark("b3");
    link(b1, news_cap);
    link(b2, news);
    link(b3, news_cap);
    link(b3, news);

    auto cleaned = clean_tag_names(c);
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message;
    EXPECT_EQ(*cleaned, 2u);
    EXPECT_EQ(text_of(c, "SELECT group_concat(uid || '=' || name) FROM tags"),
              std::string(k_old) + "=news");
    for (auto b : {b1, b2, b3})
        EXPECT_EQ(tags_of(b), "news");
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmark_tags"), 3);

    auto entries = log();
    ASSERT_EQ(entries.size(), 2u);
    const std::string at = text_of(c,
                                   "SELECT substr(min(key), 13, 24) FROM app_settings WHERE "
                                   "key GLOB 'tag_cleanup/*'");
    EXPECT_EQ(entries[0].first, "tag_cleanup/" + at + "/000000/" + k_new);
    EXPECT_EQ(entries[0].second, "{\"at\":\"" + at + "\",\"action\":\"merged\",\"uid\":\"" + k_new +
                                     "\",\"name\":\"news\",\"now_named\":\"news\",\"into\":\"" +
                                     k_old +
                                     "\",\"bookmarks\":[\"b2\",\"b3\"],\"more_bookmarks\":0}");
    EXPECT_EQ(entries[1].first, "tag_cleanup/" + at + "/000001/" + k_old);
    EXPECT_EQ(entries[1].second, "{\"at\":\"" + at + "\",\"action\":\"renamed\",\"uid\":\"" +
                                     k_old +
                                     "\",\"name\":\"News\",\"now_named\":\"news\",\"into\":null,"
                                     "\"bookmarks\":[],\"more_bookmarks\":0}");
}

TEST_F(TagStoreTest, OlderNormalTagAbsorbsTheCapitalisedOne) {
    add_tag(k_old, "news");
    const auto cap = add_tag(k_new, "News");
    link(add_bookmark("b1"), cap);
    auto cleaned = clean_tag_names(c);
    ASSERT_TRUE(cleaned.has_value());
    EXPECT_EQ(*cleaned, 1u);
    EXPECT_EQ(text_of(c, "SELECT group_concat(uid || '=' || name) FROM tags"),
              std::string(k_old) + "=news");
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmark_tags"), 1);
}

TEST_F(TagStoreTest, RemovalsComeFirstThenMergesThenTheRename) {
    // Ids give the candidates' order; uids decide the survivor.
    const auto travel = add_tag(k_mid, "Travel");
    const auto shout = add_tag(k_old, "TRAVEL");
    const auto spaced = add_tag(k_new, "Travel ");
    const auto blank = add_tag("not-a-uuid", "  ");
    add_tag("0190a5e0-0000-7000-8000-00000000000a", "café");
    const auto b1 = add_bookmark("b1");
    link(b1, travel);
    link(b1, blank);
    link(add_bookmark("b2"), spaced);
    (void)shout;

    auto cleaned = clean_tag_names(c);
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message;
    EXPECT_EQ(*cleaned, 4u);
    EXPECT_EQ(text_of(c, "SELECT group_concat(uid || '=' || name, ',') FROM tags ORDER BY id"),
              std::string(k_old) + "=travel,0190a5e0-0000-7000-8000-00000000000a=café");
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmark_tags"), 2);

    auto entries = read_tag_cleanup_log(c);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 4u);
    // Newest first: the reverse of the order of the run.
    std::vector<std::string> order;
    for (const auto& [key, entry] : *entries)
        order.push_back(std::string(cleaned_action_name(entry.action)) + ":" + entry.name);
    EXPECT_EQ(order, (std::vector<std::string>{"renamed:TRAVEL", "merged:Travel ", "merged:Travel",
                                               "removed:  "}));
    const auto& removed = entries->back().second;
    EXPECT_EQ(removed.now_named, std::nullopt);
    // Only the number of listed bookmarks is read back.
    EXPECT_EQ(removed.bookmarks.size(), 1u);
    EXPECT_EQ(removed.more_bookmarks, 0u);
    EXPECT_TRUE(entries->back().first.ends_with("/000000/not-a-uuid"));
}

TEST_F(TagStoreTest, NothingToCleanWritesNothingAndKeepsTheLog) {
    add_tag(k_old, "café");
    add_tag(k_mid, "plain words");
    exec_or_fail(c, "BEGIN");
    for (int i = 0; i < 1005; ++i) {
        char key[64];
        std::snprintf(key, sizeof key, "tag_cleanup/2020-01-01T00:00:00.000Z/%06d/u", i);
        ASSERT_TRUE(upsert_app_setting(c, key, "{}").has_value());
    }
    exec_or_fail(c, "COMMIT");
    auto cleaned = clean_tag_names(c);
    ASSERT_TRUE(cleaned.has_value());
    EXPECT_EQ(*cleaned, 0u);
    EXPECT_EQ(log().size(), 1005u);
}

TEST_F(TagStoreTest, LogKeepsTheNewestThousand) {
    exec_or_fail(c, "BEGIN");
    for (int i = 0; i < 1000; ++i) {
        char key[64];
        std::snprintf(key, sizeof key, "tag_cleanup/2020-01-01T00:00:00.000Z/%06d/u", i);
        ASSERT_TRUE(upsert_app_setting(c, key, "{}").has_value());
    }
    exec_or_fail(c, "COMMIT");
    ASSERT_TRUE(upsert_app_setting(c, "tag_cleanupX", "other").has_value());
    add_tag(k_old, "Loud");
    ASSERT_EQ(clean_tag_names(c), 1u);
    auto entries = log();
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.front().first, "tag_cleanup/2020-01-01T00:00:00.000Z/000001/u");
    EXPECT_TRUE(entries.back().first.ends_with(std::string("/000000/") + k_old));
    EXPECT_EQ(text_of(c, "SELECT value FROM app_settings WHERE key = 'tag_cleanupX'"), "other");
}

TEST_F(TagStoreTest, ReadingTheLogSkipsWhatDoesNotRead) {
    const auto put = [&](const char* key, const char* value) {
        ASSERT_TRUE(upsert_app_setting(c, key, value).has_value());
    };
    put("tag_cleanup/a",
        R"({"at":"A","action":"removed","uid":"u","name":"  ","now_named":null,"into":null,)"
        R"("bookmarks":["x",3,null],"more_bookmarks":7,"extra":1})");
    put("tag_cleanup/b", R"({"at":"B","action":"merged","name":"n","bookmarks":"x",)"
                         R"("more_bookmarks":0})");
    put("tag_cleanup/c", "not json");
    put("tag_cleanup/d", R"({"at":"D","action":"renamed","name":"N","now_named":"n",)"
                         R"("bookmarks":[],"more_bookmarks":0})");
    put("tag_cleanup/e", R"({"at":"E","action":"squashed","name":"n","bookmarks":[],)"
                         R"("more_bookmarks":0})");
    auto entries = read_tag_cleanup_log(c);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].first, "tag_cleanup/d");
    EXPECT_EQ((*entries)[0].second.now_named, "n");
    EXPECT_EQ((*entries)[1].first, "tag_cleanup/a");
    const auto& a = (*entries)[1].second;
    EXPECT_EQ(a.action, CleanedAction::removed);
    EXPECT_EQ(a.bookmarks.size(), 3u);
    EXPECT_EQ(a.more_bookmarks, 7u);
    EXPECT_EQ(a.uid, "");
}

TEST(CleanedEntryJson, FreshEntryAndActionField) {
    const auto entry = new_tag_cleanup_entry("2025-03-09T14:05:07.042Z", "u1", "Tab\there");
    EXPECT_EQ(serialize_cleaned_entry(entry),
              R"({"at":"2025-03-09T14:05:07.042Z","action":"renamed","uid":"u1",)"
              R"("name":"Tab\there","now_named":null,"into":null,"bookmarks":[],)"
              R"("more_bookmarks":0})");
    json::JsonWriter w;
    w.begin_object();
    serialize_cleanup_action_field(w, CleanedAction::merged);
    w.end_object();
    EXPECT_EQ(w.text(), R"({"action":"merged"})");
    EXPECT_EQ(tag_cleanup_key("A", 12, "u"), "tag_cleanup/A/000012/u");
}

TEST(TagCleanupAtOpen, OpeningMergesNamesThatDifferOnlyInSpacing) {
    LibraryFolder lib;
    {
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value());
        auto& c = opened->connection;
        exec_or_fail(c,
                     "INSERT INTO tags (uid, name, created_at) VALUES "
                     "('0190a5e0-0000-7000-8000-000000000001', 'Foo ', 'x'), "
                     "('0190a5e0-0000-7000-8000-000000000002', 'foo', 'x')");
    }
    auto opened = lib.open();
    ASSERT_TRUE(opened.has_value());
    auto& c = opened->connection;
    EXPECT_EQ(text_of(c, "SELECT group_concat(uid || '=' || name) FROM tags"),
              "0190a5e0-0000-7000-8000-000000000001=foo");
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM app_settings WHERE key GLOB 'tag_cleanup/*'"), 2);
}

TEST(TagCleanupAtOpen, MergedTagTombstoneNamesItsTarget) {
    LibraryFolder lib;
    {
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value());
    }
    {
        auto c = testing::open_fixture(lib.db_path.string());
        testing::give_library_a_replica(c);
        exec_or_fail(c,
                     "INSERT INTO tags (uid, name, created_at) VALUES "
                     "('0190a5e0-0000-7000-8000-000000000001', 'Foo', 'x'), "
                     "('0190a5e0-0000-7000-8000-000000000002', 'foo', 'x')");
    }
    auto opened = lib.open();
    ASSERT_TRUE(opened.has_value());
    auto& c = opened->connection;
    EXPECT_EQ(text_of(c, "SELECT uid || '>' || merged_into FROM tombstones WHERE kind = 'tag'"),
              "0190a5e0-0000-7000-8000-000000000002>0190a5e0-0000-7000-8000-000000000001");
}

TEST(TagCleanupAtOpen, FailureIsReportedAndTheLibraryStillOpens) {
    LibraryFolder lib;
    {
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value());
        exec_or_fail(opened->connection,
                     "INSERT INTO tags (uid, name, created_at) VALUES ('u', 'Foo', 'x');"
                     "CREATE TRIGGER refuse BEFORE UPDATE ON tags BEGIN "
                     "SELECT RAISE(ABORT, 'no renames'); END;");
    }
    ::testing::internal::CaptureStderr();
    auto opened = lib.open();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.has_value());
    EXPECT_NE(err.find("The tag names were not cleaned: no renames"), std::string::npos) << err;
    EXPECT_EQ(text_of(opened->connection, "SELECT name FROM tags"), "Foo");
    EXPECT_EQ(scalar_int(opened->connection,
                         "SELECT count(*) FROM app_settings WHERE key GLOB 'tag_cleanup/*'"),
              0);
}

}  // namespace
}  // namespace nt::store

namespace nt::store {
namespace {

TEST(CleanedEntryJson, ReadsWhatTheLogReaderAccepts) {
    struct Case {
        const char* text;
        bool reads;
        std::size_t listed;
        std::uint64_t more;
        const char* error;
    };
    const Case cases[] = {
        {R"({"at":"A","action":"merged","uid":"u","name":"n","now_named":"m","into":"i",)"
         R"("bookmarks":["a","b","c"],"more_bookmarks":4})",
         true, 3, 4, ""},
        {R"({"action":"removed"})", true, 0, 0, ""},
        {R"({"action":{"renamed":null},"bookmarks":[1,{},null]})", true, 3, 0, ""},
        {R"(["A","renamed"])", true, 0, 0, ""},
        {R"(["A","renamed","n",null,["x"],2])", true, 1, 2, ""},
        {R"(["A"])", false, 0, 0, "invalid length 1, expected struct CleanedEntry with 6 elements"},
        {R"(["A","renamed","n",null,[],0,1])", false, 0, 0,
         "invalid length 7, expected fewer elements in array"},
        {R"({"at":"A","name":"n"})", false, 0, 0, "missing field `action`"},
        {R"({"action":"squashed"})", false, 0, 0,
         "unknown variant `squashed`, expected one of `renamed`, `merged`, `removed`"},
        {R"({"action":"removed","bookmarks":"x"})", false, 0, 0,
         "invalid type: string \"x\", expected a list"},
        {R"({"action":"removed","action":"merged"})", false, 0, 0, "duplicate field `action`"},
        {R"({"action":"removed"} {})", false, 0, 0, nullptr},
        {R"("removed")", false, 0, 0,
         "invalid type: string \"removed\", expected struct CleanedEntry"},
    };
    for (const auto& [text, reads, listed, more, error] : cases) {
        auto entry = parse_json_CleanedEntry(text);
        ASSERT_EQ(entry.has_value(), reads) << text;
        if (reads) {
            EXPECT_EQ(entry->bookmarks.size(), listed) << text;
            EXPECT_EQ(entry->more_bookmarks, more) << text;
            EXPECT_EQ(entry->uid, "") << text;
        } else if (error != nullptr) {
            EXPECT_EQ(entry.error().message, error) << text;
        }
    }
}

}  // namespace
}  // namespace nt::store
