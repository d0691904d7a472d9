#include "store/sql_functions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/db_test_support.hpp"
#include "store/schema_fixture.hpp"
#include "store/settings.hpp"
#include "store/sorting.hpp"
#include "store/url_key.hpp"

namespace nt::store {
namespace {

using db::testing::scalar_int;
using db::testing::TempFolder;
using ::testing::HasSubstr;
using testing::insert_bookmark_for_test;
using testing::open_library_for_test;

// quote() of the expression's value, or "error" when the statement fails.
std::string quoted(db::Connection& c, const std::string& expr) {
    auto v = c.query_row("SELECT quote(" + expr + ")",
                         [](const db::Row& row) { return row.get<std::string>(0); });
    return v ? *v : "error";
}

std::string error_of(db::Connection& c, const std::string& sql) {
    auto r = c.exec_batch(sql);
    return r ? "" : r.error().message;
}

db::Blob blob_of(db::Connection& c, const std::string& sql) {
    auto v = c.query_row(sql, [](const db::Row& row) { return row.get<db::Blob>(0); });
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v ? *v : db::Blob{};
}

db::Blob key_blob(const SortCollator& c, std::string_view text) {
    const auto key = c.sort_key(text);
    return db::Blob(key->begin(), key->end());
}

class SqlFunctions : public ::testing::Test {
  protected:
    TempFolder folder;
    db::Connection c = open_library_for_test(folder.file("library.db"), false);
};

TEST_F(SqlFunctions, ScalarBodiesAndArgumentRules) {
    const std::string http_key = "'" + *compute_url_key("https://Example.com/a?b=1") + "'";
    struct Case {
        std::string expr;
        std::string expected;
    };
    const Case cases[] = {
        // Matching through the case variants and through folding.
        {"nt_contains('Ёж', 'ежевика')", "1"},
        {"nt_contains('ёж', 'ЁЖИК')", "1"},
        {"nt_contains('ab', NULL, 42, 'xAbx')", "1"},
        {"nt_contains('ab', NULL)", "0"},
        {"nt_contains('ab', X'6162')", "0"},
        {"nt_contains('', 'anything')", "1"},
        {"nt_contains('', NULL, 3)", "0"},
        {"nt_contains('')", "0"},
        {"nt_contains('straße', 'STRASSE')", "0"},
        {"nt_contains('Straße', 'straße')", "1"},
        {"nt_contains('abcde', 'xABCDEx')", "1"},
        {"nt_contains('b', 'a', 'c', 'xbx')", "1"},
        {"nt_contains()", "error"},
        {"nt_contains(NULL, 'x')", "error"},
        {"nt_contains(5, '5')", "error"},
        {"nt_contains(X'61', 'a')", "error"},
        {"nt_contains(CAST(X'FF' AS TEXT), 'a')", "error"},
        {"nt_contains('a', CAST(X'FF' AS TEXT))", "error"},
        // Address keys: only absolute http(s) addresses with a host have one.
        {"nt_url_key('https://Example.com/a?b=1')", http_key},
        {"nt_url_key('ftp://example.com/file')", "NULL"},
        {"nt_url_key('not an address')", "NULL"},
        {"nt_url_key('example.com')", "NULL"},
        {"nt_url_key(NULL)", "error"},
        {"nt_url_key(42)", "error"},
        {"nt_url_key(CAST(X'FF' AS TEXT))", "error"},
        // Display domains.
        {"nt_domain('https://WWW.Example.COM/path')", "'example.com'"},
        {"nt_domain('http://news.example.org:8080/')", "'news.example.org'"},
        {"nt_domain('example.com')", "'unknown'"},
        {"nt_domain('mailto:someone@example.com')", "'unknown'"},
        {"nt_domain('')", "'unknown'"},
        {"nt_domain(NULL)", "error"},
        {"nt_domain(1.5)", "error"},
        // Pause switch argument types.
        {"nt_index_now(5)", "1"},
        {"nt_index_now('5')", "error"},
        {"nt_index_now(NULL)", "error"},
        {"nt_index_control(1.0)", "error"},
        {"nt_index_control(0)", "'[]'"},
        // Sort keys are blobs and refuse anything but text.
        {"typeof(nt_sort_key('x'))", "'blob'"},
        {"nt_sort_key(NULL)", "error"},
        {"nt_sort_key(1)", "error"},
        {"nt_site_key(X'00')", "error"},
        {"nt_site_key(CAST(X'FF' AS TEXT))", "error"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(quoted(c, tc.expr), tc.expected) << tc.expr;

    EXPECT_NE(error_of(c, "SELECT nt_url_key(NULL)").find("index 0"), std::string::npos);
}

TEST_F(SqlFunctions, ContainsBuildsTheMatcherOncePerStatementAndStaysCorrect) {
    ASSERT_TRUE(
        c.exec_batch("CREATE TABLE t (s); INSERT INTO t VALUES ('Straße'), ('STRASSE'), "
                     "('ежевика'), (NULL), (7), ('ab');"));
    auto st = c.prepare("SELECT count(*) FROM t WHERE nt_contains(?1, s)");
    ASSERT_TRUE(st);
    const std::pair<std::string, std::int64_t> queries[] = {
        {"straße", 1}, {"Ёж", 1}, {"a", 3}, {"", 4}, {"zz", 0}};
    for (const auto& [query, count] : queries) {
        ASSERT_TRUE(st->bind_all(query));
        auto n = st->query_row([](const db::Row& row) { return row.get<std::int64_t>(0); });
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(*n, count) << query;
    }
}

TEST_F(SqlFunctions, SortAndSiteKeysUseTheRegisteredCollator) {
    const auto en = SortCollator::make("en");
    EXPECT_EQ(blob_of(c, "SELECT nt_sort_key('Apple')"), key_blob(en, "apple"));
    EXPECT_LT(blob_of(c, "SELECT nt_sort_key('resume')"),
              blob_of(c, "SELECT nt_sort_key('résumé')"));
    const auto plain = blob_of(c, "SELECT nt_sort_key('example.com')");
    for (const char* domain :
         {"example.com", "www.example.com", "WWW.example.com", "wWw.example.com"})
        EXPECT_EQ(blob_of(c, std::string("SELECT nt_site_key('") + domain + "')"), plain) << domain;
    EXPECT_EQ(blob_of(c, "SELECT nt_site_key('www')"), blob_of(c, "SELECT nt_sort_key('www')"));
    EXPECT_EQ(blob_of(c, "SELECT nt_site_key('www.')"), blob_of(c, "SELECT nt_sort_key('')"));

    // A later registration replaces the collators.
    ASSERT_TRUE(register_sort_functions(c, "sv"));
    EXPECT_EQ(blob_of(c, "SELECT nt_sort_key('ö')"), key_blob(SortCollator::make("sv"), "ö"));
    ASSERT_TRUE(register_sort_functions(c, "not a tag!"));
    EXPECT_EQ(blob_of(c, "SELECT nt_sort_key('ö')"), key_blob(SortCollator::make(""), "ö"));
}

TEST_F(SqlFunctions, ControlFunctionsAreRefusedInsideTriggersViewsAndChecks) {
    ASSERT_TRUE(c.exec_batch(
        "CREATE TABLE log (x);"
        "CREATE VIEW pause_view AS SELECT nt_index_control(1) AS ids;"
        "CREATE TRIGGER pause_trigger AFTER INSERT ON log BEGIN SELECT nt_index_control(1); END;"
        "CREATE VIEW capture_view AS SELECT nt_sync_control('capture', 1) AS v;"));
    EXPECT_THAT(error_of(c, "SELECT * FROM pause_view"), HasSubstr("unsafe use of"));
    EXPECT_THAT(error_of(c, "INSERT INTO log VALUES (1)"), HasSubstr("unsafe use of"));
    EXPECT_THAT(error_of(c, "SELECT * FROM capture_view"), HasSubstr("unsafe use of"));
    EXPECT_THAT(error_of(c,
                         "CREATE TABLE checked (x CHECK (nt_index_control(1) IS NOT NULL));"
                         "INSERT INTO checked VALUES (1)"),
                HasSubstr("unsafe use of"));
    // Nothing was paused or switched on by the refused calls.
    EXPECT_EQ(scalar_int(c, "SELECT nt_index_now(1)"), 1);
    EXPECT_EQ(scalar_int(c, "SELECT nt_sync_capture()"), 0);
    EXPECT_EQ(quoted(c, "nt_index_control(0)"), "'[]'");
}

TEST_F(SqlFunctions, LibraryWithoutSyncTablesRegistersWithCaptureOff) {
    EXPECT_EQ(scalar_int(c, "SELECT nt_sync_capture()"), 0);
    EXPECT_EQ(scalar_int(c, "SELECT nt_sync_origin()"), 0);
    // Registering twice replaces every function; nothing fails.
    EXPECT_TRUE(register_library_sql_functions(c));
    EXPECT_EQ(scalar_int(c, "SELECT nt_index_now(1)"), 1);
}

TEST_F(SqlFunctions, DamagedSyncDataFailsTheRegistrationWithItsText) {
    ASSERT_TRUE(c.exec_batch(migration_step_sql(1)));
    ASSERT_TRUE(c.exec_batch(sync::split_sync_schema_text(sync::sync_schema_text()).tables));
    ASSERT_TRUE(c.exec_batch("INSERT INTO sync_meta VALUES ('replica', 'x')"));
    auto r = register_library_sql_functions(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DbError::Kind::other);
    EXPECT_EQ(r.error().message.rfind("damaged sync data: ", 0), 0u) << r.error().message;
}

// ---- over the full schema ----

class LibrarySchema : public ::testing::Test {
  protected:
    TempFolder folder;
    db::Connection c = open_library_for_test(folder.file("library.db"), true);

    bool indexed(std::string_view word) {
        return scalar_int(c,
                          "SELECT count(*) FROM bookmarks_search WHERE bookmarks_search MATCH '" +
                              std::string(word) + "'") > 0;
    }
    bool has_title_key(std::int64_t id) {
        return scalar_int(c, "SELECT title_key IS NOT NULL FROM bookmarks WHERE id = " +
                                 std::to_string(id)) == 1;
    }
    std::string index_sql() {
        auto v = c.query_row(
            "SELECT group_concat(name || ':' || sql, '|') FROM (SELECT name, sql FROM "
            "sqlite_master WHERE type = 'index' AND name IN ('idx_bookmarks_title', "
            "'idx_bookmarks_site') ORDER BY name)",
            [](const db::Row& row) { return row.get<std::string>(0); });
        return v ? *v : "";
    }
};

TEST_F(LibrarySchema, PausedIndexCollectsTheSkippedBookmarks) {
    EXPECT_EQ(run_index_control(c, true), std::vector<std::int64_t>{});
    ASSERT_TRUE(
        c.execute("INSERT INTO bookmarks (id, uid, url, title, domain, created_at, "
                  "updated_at) VALUES (5, 'u5', 'https://a.example/', 'Zebrafish', "
                  "'a.example', 't', 't'), (3, 'u3', 'https://b.example/', 'Quokka', "
                  "'b.example', 't', 't')"));
    ASSERT_TRUE(
        c.execute("INSERT INTO tags (uid, name, created_at) VALUES ('t1', 'animals', 't')"));
    ASSERT_TRUE(c.execute("INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (5, 1)"));
    EXPECT_FALSE(indexed("zebrafish"));
    EXPECT_FALSE(indexed("quokka"));
    EXPECT_FALSE(has_title_key(3));
    EXPECT_FALSE(has_title_key(5));

    EXPECT_EQ(run_index_control(c, false), (std::vector<std::int64_t>{3, 5}));
    const auto live = insert_bookmark_for_test(c, "https://c.example/", "Narwhal");
    EXPECT_TRUE(indexed("narwhal"));
    EXPECT_TRUE(has_title_key(live));
    EXPECT_EQ(run_index_control(c, false), std::vector<std::int64_t>{});

    // A second pause hands back what was collected and starts again.
    ASSERT_TRUE(run_index_control(c, true));
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET title = 'Zebra' WHERE id = 5"));
    EXPECT_EQ(run_index_control(c, true), std::vector<std::int64_t>{5});
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET title = 'Quoll' WHERE id = 3"));
    EXPECT_EQ(run_index_control(c, false), std::vector<std::int64_t>{3});
}

TEST_F(LibrarySchema, RefreshRecomputesOnlyWhenLanguageOrCollationDataChange) {
    const auto a = insert_bookmark_for_test(c, "https://a.example/", "öl", "www.öl.example");
    const auto b = insert_bookmark_for_test(c, "https://b.example/", "zebra", "z.example");
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET deleted_at = 't' WHERE id = ?1", b));
    const std::string indexes = index_sql();
    ASSERT_FALSE(indexes.empty());

    // No stored language: the first refresh for "en" computes and stores.
    EXPECT_EQ(read_app_setting_value(c, "sort_language").error().kind, DbError::Kind::no_row);
    EXPECT_EQ(refresh_sort_keys(c, "en"), true);
    EXPECT_EQ(read_app_setting_value(c, "sort_language"), "en");
    EXPECT_EQ(read_app_setting_value(c, "sort_keys"), collation_data_version());
    EXPECT_EQ(refresh_sort_keys(c, "en"), false);

    EXPECT_EQ(refresh_sort_keys(c, "sv"), true);
    EXPECT_EQ(refresh_sort_keys(c, "sv"), false);
    const auto sv = SortCollator::make("sv");
    for (const auto id : {a, b}) {
        const auto row = std::to_string(id);
        EXPECT_EQ(blob_of(c, "SELECT title_key FROM bookmarks WHERE id = " + row),
                  blob_of(c, "SELECT nt_sort_key(title) FROM bookmarks WHERE id = " + row));
    }
    EXPECT_EQ(blob_of(c, "SELECT title_key FROM bookmarks WHERE id = " + std::to_string(a)),
              key_blob(sv, "öl"));
    EXPECT_EQ(blob_of(c, "SELECT site_key FROM bookmarks WHERE id = " + std::to_string(a)),
              key_blob(sv, "öl.example"));
    EXPECT_EQ(index_sql(), indexes);

    // Keys made with other collation data are made again.
    ASSERT_TRUE(upsert_app_setting(c, "sort_keys", "2.4.0"));
    EXPECT_EQ(refresh_sort_keys(c, "sv"), true);
    EXPECT_EQ(recompute_all_sort_keys(c), 2);
}

TEST_F(LibrarySchema, FailedRecomputeKeepsTheOldLanguageAndEverythingStored) {
    ASSERT_EQ(refresh_sort_keys(c, "en"), true);
    const auto old = insert_bookmark_for_test(c, "https://a.example/", "ösel");
    const auto old_key =
        blob_of(c, "SELECT title_key FROM bookmarks WHERE id = " + std::to_string(old));
    const std::string indexes = index_sql();
    ASSERT_TRUE(
        c.exec_batch("CREATE TEMP TRIGGER refuse_keys BEFORE UPDATE OF title_key ON "
                     "bookmarks BEGIN SELECT RAISE(ABORT, 'keys refused'); END"));

    auto r = refresh_sort_keys(c, "sv");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("keys refused"), std::string::npos) << r.error().message;
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(read_app_setting_value(c, "sort_language"), "en");
    EXPECT_EQ(index_sql(), indexes);
    EXPECT_EQ(blob_of(c, "SELECT title_key FROM bookmarks WHERE id = " + std::to_string(old)),
              old_key);

    ASSERT_TRUE(c.exec_batch("DROP TRIGGER refuse_keys"));
    const auto fresh = insert_bookmark_for_test(c, "https://b.example/", "ösel");
    const auto fresh_key =
        blob_of(c, "SELECT title_key FROM bookmarks WHERE id = " + std::to_string(fresh));
    EXPECT_EQ(fresh_key, key_blob(SortCollator::make("en"), "ösel"));
    EXPECT_NE(fresh_key, key_blob(SortCollator::make("sv"), "ösel"));
}

TEST_F(LibrarySchema, SortFunctionsFollowTheStoredLanguage) {
    ASSERT_TRUE(upsert_app_setting(c, "sort_language", "sv"));
    ASSERT_TRUE(register_sort_functions_from_settings(c));
    EXPECT_EQ(blob_of(c, "SELECT nt_sort_key('ö')"), key_blob(SortCollator::make("sv"), "ö"));
    ASSERT_TRUE(c.exec_batch("DELETE FROM app_settings WHERE key = 'sort_language'"));
    ASSERT_TRUE(register_sort_functions_from_settings(c));
    EXPECT_EQ(blob_of(c, "SELECT nt_sort_key('ö')"), key_blob(SortCollator::make("en"), "ö"));
}

}  // namespace
}  // namespace nt::store
