#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "apply_support.hpp"

namespace nt::sync {
namespace {

using namespace nt::sync::testing;

// Small clocks lie in the past of every clock this machine gives; `k_far` in its future.
constexpr std::uint64_t k_far = std::uint64_t{1'900'000'000'000} << 16;
constexpr std::uint64_t k_limit = std::uint64_t{1} << 62;

struct Case {
    const char* name;
    std::function<void(Replica&)> run;
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Replica r(0x10);
        c.run(r);
    }
}

std::string q(const std::string& uid) {
    return "'" + uid + "'";
}

const std::string B1 = uid_n(1, 3), B2 = uid_n(2, 3), B3 = uid_n(3, 3);
const std::string C1 = uid_n(1, 1), C2 = uid_n(2, 1), C3 = uid_n(3, 1);
const std::string T1 = uid_n(1, 2), T2 = uid_n(2, 2);
const std::string F1 = uid_n(1, 5);

std::string bookmark_value(Replica& r, const std::string& uid, const std::string& column) {
    return r.text("SELECT CAST(" + column + " AS TEXT) FROM bookmarks WHERE uid = " + q(uid));
}

std::int64_t bookmark_id(Replica& r, const std::string& uid) {
    return r.number("SELECT id FROM bookmarks WHERE uid = " + q(uid));
}

// hlc/replica-last-byte/counter of a field's own clock row, "none" without one.
std::string clock_row(Replica& r, int entity, std::int64_t row, std::int64_t field) {
    return r.text("SELECT coalesce((SELECT c.hlc || '/' || substr(o.origin, 35) || '/' || c.counter "
                  "FROM sync_clock c JOIN sync_origins o ON o.id = c.origin WHERE c.entity = " +
                  std::to_string(entity) + " AND c.row = " + std::to_string(row) +
                  " AND c.field = " + std::to_string(field) + "), 'none')");
}

std::string clock_text(std::uint64_t hlc, int replica, std::uint64_t counter) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x", replica);
    return std::to_string(hlc) + "/" + buf + "/" + std::to_string(counter);
}

bool own_clock(Replica& r, int entity, std::int64_t row, std::int64_t field) {
    return clock_row(r, entity, row, field).find("/10/") != std::string::npos;
}

Group edit(EntityKind entity, const std::string& uid,
           std::vector<std::pair<std::string, nlohmann::json>> fields, const Clock& clock) {
    Group g{entity, sid(uid), {}, std::nullopt};
    for (auto& [f, v] : fields)
        g.fields.push_back(change(f, v, clock));
    return g;
}

TEST(SyncApplyFields, ClockOrderAndValues) {
    run_cases({
        {"at equal hlc the greater replica wins",
         [](Replica& r) {
             r.apply_ok({bookmark_group(B1, "https://a.example/", clock_of(5, 2))});
             r.apply_ok({edit(EntityKind::bookmark, B1, {{"title", "lost"}}, clock_of(5, 1))});
             EXPECT_EQ(bookmark_value(r, B1, "title"), "Title of https://a.example/");
             r.apply_ok({edit(EntityKind::bookmark, B1, {{"title", "won"}}, clock_of(5, 3))});
             EXPECT_EQ(bookmark_value(r, B1, "title"), "won");
             EXPECT_EQ(clock_row(r, 2, bookmark_id(r, B1), 1), clock_text(5, 3, 1));
         }},
        {"an equal clock writes and stamps nothing",
         [](Replica& r) {
             r.apply_ok({bookmark_group(B1, "https://a.example/", clock_of(5, 2, 1))});
             const auto out =
                 r.apply_ok({edit(EntityKind::bookmark, B1, {{"title", "x"}}, clock_of(5, 2, 9))});
             EXPECT_EQ(bookmark_value(r, B1, "title"), "Title of https://a.example/");
             EXPECT_EQ(clock_row(r, 2, bookmark_id(r, B1), 1), "none");
             EXPECT_TRUE(out.bookmark_ids.empty());
         }},
        {"a greater counter with a smaller hlc loses",
         [](Replica& r) {
             r.apply_ok({bookmark_group(B1, "https://a.example/", clock_of(5, 2, 1))});
             r.apply_ok({edit(EntityKind::bookmark, B1, {{"title", "x"}}, clock_of(4, 2, 100))});
             EXPECT_EQ(bookmark_value(r, B1, "title"), "Title of https://a.example/");
         }},
        {"a record without clock rows takes every change",
         [](Replica& r) {
             add_bookmark(r.c, 1);
             run(r.c, "DELETE FROM sync_clock");
             r.apply_ok({edit(EntityKind::bookmark, B1, {{"title", "x"}}, clock_of(1, 2))});
             EXPECT_EQ(bookmark_value(r, B1, "title"), "x");
         }},
        {"a winning change of the stored value only takes the clock",
         [](Replica& r) {
             r.apply_ok({bookmark_group(B1, "https://a.example/", clock_of(5, 2))});
             const auto before = bookmark_value(r, B1, "revision || updated_at");
             const auto out = r.apply_ok({edit(EntityKind::bookmark, B1,
                                               {{"title", "Title of https://a.example/"}},
                                               clock_of(6, 2, 2))});
             EXPECT_EQ(bookmark_value(r, B1, "revision || updated_at"), before);
             EXPECT_EQ(clock_row(r, 2, bookmark_id(r, B1), 1), clock_text(6, 2, 2));
             EXPECT_TRUE(out.bookmark_ids.empty());
         }},
        {"two written fields raise the revision by two",
         [](Replica& r) {
             r.apply_ok({bookmark_group(B1, "https://a.example/", clock_of(5, 2))});
             EXPECT_EQ(bookmark_value(r, B1, "revision"), "1");
             const auto out = r.apply_ok(
                 {edit(EntityKind::bookmark, B1, {{"title", "t"}, {"notes", "n"}}, clock_of(6, 2))});
             EXPECT_EQ(bookmark_value(r, B1, "revision"), "3");
             EXPECT_EQ(out.bookmark_ids, std::vector<std::int64_t>{bookmark_id(r, B1)});
             EXPECT_FALSE(out.structure_changed);
         }},
        {"each field of a group ends as it would alone",
         [](Replica& r) {
             r.apply_ok({bookmark_group(B1, "https://a.example/", clock_of(5, 2),
                                        {{"notes", "same"}})});
             r.apply_ok({edit(EntityKind::bookmark, B1, {{"description", "local"}}, clock_of(8, 2))});
             Group g = edit(EntityKind::bookmark, B1,
                            {{"title", "t"}, {"notes", "same"}, {"description", "lost"},
                             {"is_favorite", true}},
                            clock_of(6, 2, 3));
             r.apply_ok({g});
             EXPECT_EQ(bookmark_value(r, B1, "title || notes || description || is_favorite || "
                                             "revision"),
                       "tsamelocal14");
             // Named twice: the second change meets the clock the first one left.
             Group twice = edit(EntityKind::bookmark, B1, {{"source", "first"}}, clock_of(7, 2, 4));
             twice.fields.push_back(change("source", "second", clock_of(6, 2, 5)));
             r.apply_ok({twice});
             EXPECT_EQ(bookmark_value(r, B1, "source || revision"), "first5");
             const auto row = bookmark_id(r, B1);
             EXPECT_EQ(clock_row(r, 2, row, 1), clock_text(6, 2, 3));
             EXPECT_EQ(clock_row(r, 2, row, 5), clock_text(6, 2, 3));
             EXPECT_EQ(clock_row(r, 2, row, 2), clock_text(8, 2, 1));
             EXPECT_EQ(clock_row(r, 2, row, 6), clock_text(6, 2, 3));
             EXPECT_EQ(clock_row(r, 2, row, 10), clock_text(7, 2, 4));
         }},
        {"values of the wrong shape are dropped",
         [](Replica& r) {
             r.apply_ok({bookmark_group(B1, "https://a.example/", clock_of(5, 2),
                                        {{"notes", "kept"}})});
             const auto out = r.apply_ok({edit(EntityKind::bookmark, B1,
                                               {{"is_favorite", 1},
                                                {"title", nullptr},
                                                {"url", nullptr},
                                                {"description", 5},
                                                {"site_name", nlohmann::json::array()},
                                                {"source_name", std::string("\xff\xfe")},
                                                {"collection", "not a uuid"},
                                                {"reading_progress", 1.5}},
                                               clock_of(6, 2))});
             EXPECT_EQ(bookmark_value(r, B1, "is_favorite || title || url || reading_progress"),
                       "0Title of https://a.example/https://a.example/0.0");
             EXPECT_EQ(out.unresolved, 0u);
             r.apply_ok({edit(EntityKind::bookmark, B1, {{"reading_progress", -0.1}}, clock_of(7, 2))});
             EXPECT_EQ(bookmark_value(r, B1, "reading_progress"), "0.0");
             r.apply_ok({edit(EntityKind::bookmark, B1, {{"reading_progress", 1}, {"notes", nullptr}},
                              clock_of(8, 2))});
             EXPECT_EQ(r.text("SELECT typeof(reading_progress) || reading_progress || "
                              "quote(notes) FROM bookmarks"),
                       "real1.0NULL");
         }},
        {"a field name the entity lacks is ignored",
         [](Replica& r) {
             auto g = bookmark_group(B1, "https://a.example/", clock_of(5, 2));
             g.fields.push_back(change("colour", "red", clock_of(5, 2)));
             const auto out = r.apply_ok({g});
             EXPECT_EQ(out.unresolved, 0u);
             EXPECT_EQ(r.number("SELECT count(*) FROM bookmarks"), 1);
             r.apply_ok({edit(EntityKind::bookmark, B1, {{"colour", "blue"}}, clock_of(6, 2))});
         }},
        {"the url is written after the other fields",
         [](Replica& r) {
             r.apply_ok({bookmark_group(B1, "https://a.example/", clock_of(5, 2))});
             r.apply_ok({edit(EntityKind::bookmark, B1,
                              {{"url", "https://b.example/x"}, {"title", "t"}}, clock_of(6, 2))});
             EXPECT_EQ(bookmark_value(r, B1, "url || domain || revision"),
                       "https://b.example/xb.example3");
             EXPECT_EQ(clock_row(r, 2, bookmark_id(r, B1), 0), clock_text(6, 2, 1));
         }},
    });
}

TEST(SyncApplyFields, NewRecords) {
    run_cases({
        {"a new bookmark lacking a field is not made and is counted",
         [](Replica& r) {
             auto g = bookmark_group(B1, "https://a.example/", clock_of(5, 2));
             g.fields.pop_back();
             EXPECT_EQ(r.apply_ok({g}).unresolved, 1u);
             EXPECT_EQ(r.number("SELECT count(*) FROM bookmarks"), 0);
         }},
        {"a new bookmark sent whole costs one clock row",
         [](Replica& r) {
             const auto out = r.apply_ok({bookmark_group(B1, "https://a.example/", clock_of(5, 2))});
             EXPECT_EQ(out.bookmark_ids.size(), 1u);
             EXPECT_EQ(r.number("SELECT count(*) FROM sync_clock WHERE entity = 2"), 1);
             EXPECT_EQ(clock_row(r, 2, bookmark_id(r, B1), -1), clock_text(5, 2, 1));
             EXPECT_EQ(bookmark_value(r, B1, "domain || revision"), "a.example1");
         }},
        {"a new bookmark of a missing collection waits; of a deleted one it has none",
         [](Replica& r) {
             const auto g = bookmark_group(B1, "https://a.example/", clock_of(5, 2), {{"collection", C1}});
             EXPECT_EQ(r.apply_ok({g}).unresolved, 1u);
             EXPECT_EQ(r.number("SELECT count(*) FROM bookmarks"), 0);
             // Sent again after its collection arrived, it lands there.
             EXPECT_EQ(r.apply_ok({collection_group(C1, "One", clock_of(5, 2)), g}).unresolved, 0u);
             EXPECT_EQ(r.text("SELECT c.uid FROM bookmarks b JOIN collections c ON c.id = "
                              "b.collection_id"),
                       C1);
             const auto g2 = bookmark_group(B2, "https://b.example/", clock_of(5, 2), {{"collection", C2}});
             r.apply_ok({gone_group(EntityKind::collection, C2, clock_of(4, 2)), g2});
             EXPECT_EQ(bookmark_value(r, B2, "quote(collection_id)"), "NULL");
         }},
        {"a bookmark names the survivor of a joined collection with a clock of its own",
         [](Replica& r) {
             r.apply_ok({collection_group(C1, "One", clock_of(5, 2))});
             r.apply_ok({gone_group(EntityKind::collection, C2, clock_of(5, 2), C1)});
             r.apply_ok({bookmark_group(B1, "https://a.example/", clock_of(5, 2), {{"collection", C2}})});
             EXPECT_EQ(r.text("SELECT c.uid FROM bookmarks b JOIN collections c ON c.id = "
                              "b.collection_id"),
                       C1);
             EXPECT_TRUE(own_clock(r, 2, bookmark_id(r, B1), 7));
         }},
        {"an unusable optional value leaves the field empty under a clock that loses",
         [](Replica& r) {
             const auto out = r.apply_ok({bookmark_group(B1, "https://a.example/", clock_of(5, 2),
                                                         {{"description", 5}})});
             EXPECT_EQ(out.unresolved, 0u);
             EXPECT_EQ(bookmark_value(r, B1, "quote(description)"), "NULL");
             EXPECT_EQ(clock_row(r, 2, bookmark_id(r, B1), 2), clock_text(0, 0x10, 0));
             r.apply_ok({edit(EntityKind::bookmark, B1, {{"description", "d"}}, clock_of(1, 1))});
             EXPECT_EQ(bookmark_value(r, B1, "description"), "d");
         }},
        {"an unusable required value makes nothing and waits for nothing",
         [](Replica& r) {
             for (const auto& [field, value] : std::vector<std::pair<std::string, nlohmann::json>>{
                      {"title", 5}, {"url", nullptr}, {"is_favorite", 1}, {"reading_progress", 2},
                      {"url", std::string("https://a.example/\xff")}}) {
                 const auto out = r.apply_ok(
                     {bookmark_group(B1, "https://a.example/", clock_of(5, 2), {{field, value}})});
                 EXPECT_EQ(out.unresolved, 0u) << field;
             }
             EXPECT_EQ(r.number("SELECT count(*) FROM bookmarks"), 0);
         }},
        {"a refused field write is dropped without a clock",
         [](Replica& r) {
             r.apply_ok({bookmark_group(B1, "https://a.example/", clock_of(5, 2))});
             run(r.c, "CREATE TRIGGER refuse BEFORE UPDATE OF notes ON bookmarks WHEN new.notes = "
                      "'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END");
             auto out = r.apply({edit(EntityKind::bookmark, B1, {{"notes", "refused"}, {"title", "t"}},
                                      clock_of(6, 2))});
             ASSERT_TRUE(out) << out.error().message();
             EXPECT_EQ(bookmark_value(r, B1, "quote(notes) || title || revision"), "NULLt2");
             EXPECT_EQ(clock_row(r, 2, bookmark_id(r, B1), 5), "none");
         }},
        {"a refused insert makes nothing and waits for nothing",
         [](Replica& r) {
             run(r.c, "CREATE TRIGGER refuse BEFORE INSERT ON bookmarks WHEN new.title = 'no' BEGIN "
                      "SELECT RAISE(ABORT, 'refused'); END");
             auto out = r.apply({bookmark_group(B1, "https://a.example/", clock_of(5, 2), {{"title", "no"}}),
                                 bookmark_group(B2, "https://b.example/", clock_of(5, 2))});
             ASSERT_TRUE(out) << out.error().message();
             EXPECT_EQ(out->unresolved, 0u);
             EXPECT_EQ(r.text("SELECT group_concat(uid) FROM bookmarks"), B2);
             EXPECT_EQ(r.number("SELECT count(*) FROM sync_clock WHERE entity = 2"), 1);
         }},
        {"any source text is taken",
         [](Replica& r) {
             r.apply_ok({bookmark_group(B1, "https://a.example/", clock_of(5, 2), {{"source", "tablet"}})});
             EXPECT_EQ(bookmark_value(r, B1, "source"), "tablet");
         }},
        {"a new tag named like a live one joins it under the smaller uid",
         [](Replica& r) {
             r.apply_ok({tag_group(T2, "reading", clock_of(5, 2))});
             r.apply_ok({tag_group(T1, "reading", clock_of(6, 3))});
             EXPECT_EQ(r.text("SELECT group_concat(uid || name) FROM tags"), T1 + "reading");
             EXPECT_EQ(r.text("SELECT merged_into FROM tombstones WHERE uid = " + q(T2)), T1);
             // The other way: the live tag keeps its smaller uid.
             r.apply_ok({tag_group(uid_n(9, 2), "reading", clock_of(7, 3))});
             EXPECT_EQ(r.text("SELECT group_concat(uid) FROM tags"), T1);
             EXPECT_EQ(r.text("SELECT merged_into FROM tombstones WHERE uid = " + q(uid_n(9, 2))), T1);
         }},
        {"a group reached through a join lands as changes of this replica",
         [](Replica& r) {
             r.apply_ok({collection_group(C1, "One", clock_of(5, 2)),
                         bookmark_group(B1, "https://a.example/", clock_of(5, 2), {{"collection", C1}})});
             r.apply_ok({gone_group(EntityKind::bookmark, B2, clock_of(5, 2), B1)});
             const auto id = bookmark_id(r, B1);
             r.apply_ok({edit(EntityKind::bookmark, B2,
                              {{"title", "Title of https://a.example/"}, {"collection", C1}, {"notes", "n"}},
                              clock_of(9, 2))});
             EXPECT_EQ(clock_row(r, 2, id, 1), "none");
             EXPECT_TRUE(own_clock(r, 2, id, 7));
             EXPECT_TRUE(own_clock(r, 2, id, 5));
             EXPECT_EQ(bookmark_value(r, B1, "notes || revision"), "n2");
         }},
    });
}

TEST(SyncApplyDriver, RunsAndTombstones) {
    run_cases({
        {"an empty batch",
         [](Replica& r) {
             const auto before = sync_state_dump(r.c);
             EXPECT_EQ(r.apply_ok({}), ApplyOutcome{});
             EXPECT_EQ(sync_state_dump(r.c), before);
             EXPECT_EQ(r.number("SELECT nt_sync_capture()"), 1);
         }},
        {"a batch ahead within the drift limit raises this replica's clock past it",
         [](Replica& r) {
             const auto ahead = r.number("SELECT nt_hlc_bound()") - (std::int64_t{1'800'000} << 16);
             r.apply_ok({tag_group(T1, "t", clock_of(static_cast<std::uint64_t>(ahead), 2))});
             EXPECT_EQ(r.number("SELECT count(*) FROM sync_clock WHERE entity = 1 AND origin = nt_sync_origin()"), 0);
             add_bookmark(r.c, 1);
             EXPECT_GT(r.number("SELECT hlc FROM sync_clock WHERE entity = 2"), ahead);
         }},
        {"a batch beyond the drift limit is taken under this replica's clocks and drags none",
         [](Replica& r) {
             r.apply_ok({tag_group(T1, "t", clock_of(k_far, 2))});
             EXPECT_EQ(r.number("SELECT count(*) FROM tags"), 1);
             EXPECT_EQ(r.number("SELECT count(*) FROM sync_clock WHERE entity = 1 AND origin != nt_sync_origin()"), 0);
             add_bookmark(r.c, 1);
             const auto bound = r.number("SELECT nt_hlc_bound()");
             EXPECT_LE(r.number("SELECT max(hlc) FROM sync_clock"), bound);
             EXPECT_LE(r.number("SELECT CAST(value AS INTEGER) FROM sync_meta WHERE key = 'hlc'"), bound);
         }},
        {"clocks from 2^62 up are skipped, not counted and not observed",
         [](Replica& r) {
             const auto out = r.apply_ok({tag_group(T1, "big", clock_of(k_limit, 2)),
                                          tag_group(T2, "counted", Clock{5, rid(replica_text(2)), k_limit}),
                                          gone_group(EntityKind::tag, uid_n(3, 2), clock_of(~0ull, 2)),
                                          bookmark_group(B1, "https://a.example/", clock_of(5, 2),
                                                         {{"notes", nullptr}})});
             EXPECT_EQ(out.unresolved, 0u);
             EXPECT_EQ(r.number("SELECT count(*) FROM tags"), 0);
             EXPECT_EQ(r.number("SELECT count(*) FROM tombstones"), 0);
             add_tag(r.c, 4, "local");
             EXPECT_LT(r.number("SELECT max(hlc) FROM sync_clock"), static_cast<std::int64_t>(k_limit));
             EXPECT_GT(r.number("SELECT max(hlc) FROM sync_clock"), 0);
         }},
        {"a deletion wins over a later local edit",
         [](Replica& r) {
             add_bookmark(r.c, 1);
             run(r.c, "UPDATE bookmarks SET title = 'edited'");
             const auto id = bookmark_id(r, B1);
             const auto out = r.apply_ok({gone_group(EntityKind::bookmark, B1, clock_of(5, 2))});
             EXPECT_EQ(r.number("SELECT count(*) FROM bookmarks"), 0);
             EXPECT_EQ(out.bookmark_ids, std::vector<std::int64_t>{id});
             EXPECT_EQ(r.number("SELECT count(*) FROM sync_clock WHERE entity IN (2, 3)"), 0);
         }},
        {"a deletion of an unknown uid only stores its tombstone",
         [](Replica& r) {
             const auto out = r.apply_ok({gone_group(EntityKind::bookmark, B1, clock_of(5, 2))});
             EXPECT_EQ(out, ApplyOutcome{});
             EXPECT_EQ(r.text("SELECT kind || hlc || quote(merged_into) FROM tombstones"), "bookmark5NULL");
         }},
        {"a join into an unknown record keeps the live one and counts",
         [](Replica& r) {
             add_bookmark(r.c, 1);
             const auto out = r.apply_ok({gone_group(EntityKind::bookmark, B1, clock_of(5, 2), B2)});
             EXPECT_EQ(out.unresolved, 1u);
             EXPECT_EQ(r.number("SELECT count(*) FROM bookmarks"), 1);
             EXPECT_EQ(r.text("SELECT merged_into FROM tombstones"), B2);
         }},
        {"a join never replaces a plain deletion; a plain deletion replaces a newer join",
         [](Replica& r) {
             r.apply_ok({gone_group(EntityKind::bookmark, B1, clock_of(5, 2))});
             r.apply_ok({gone_group(EntityKind::bookmark, B1, clock_of(9, 2), B2)});
             EXPECT_EQ(r.text("SELECT hlc || quote(merged_into) FROM tombstones"), "5NULL");
             r.apply_ok({gone_group(EntityKind::bookmark, B3, clock_of(9, 2), B2)});
             r.apply_ok({gone_group(EntityKind::bookmark, B3, clock_of(5, 2))});
             EXPECT_EQ(r.text("SELECT hlc || quote(merged_into) FROM tombstones WHERE uid = " + q(B3)),
                       "5NULL");
             // Between two of a kind the later clock wins.
             r.apply_ok({gone_group(EntityKind::bookmark, B3, clock_of(4, 2))});
             EXPECT_EQ(r.text("SELECT CAST(hlc AS TEXT) FROM tombstones WHERE uid = " + q(B3)), "5");
         }},
        {"a tombstone without a clock gives way to any deletion",
         [](Replica& r) {
             add_clockless_tombstone(r.c, B1);
             r.apply_ok({gone_group(EntityKind::bookmark, B1, clock_of(1, 2))});
             EXPECT_EQ(r.text("SELECT hlc || quote(merged_into) FROM tombstones"), "1NULL");
             // A join gives way to a join only.
             run(r.c, "UPDATE tombstones SET hlc = NULL, origin = NULL, counter = NULL");
             r.apply_ok({gone_group(EntityKind::bookmark, B1, clock_of(1, 2), B2)});
             EXPECT_EQ(r.text("SELECT quote(hlc) FROM tombstones"), "NULL");
             run(r.c, "UPDATE tombstones SET merged_into = " + q(B3));
             r.apply_ok({gone_group(EntityKind::bookmark, B1, clock_of(1, 2), B2)});
             EXPECT_EQ(r.text("SELECT hlc || merged_into FROM tombstones"), "1" + B2);
         }},
        {"a join into itself or round a loop is dropped, not counted",
         [](Replica& r) {
             add_bookmark(r.c, 3);
             auto out = r.apply({gone_group(EntityKind::bookmark, B3, clock_of(5, 2), B3)});
             ASSERT_TRUE(out) << out.error().message();
             EXPECT_EQ(*out, ApplyOutcome{});
             EXPECT_EQ(r.number("SELECT count(*) FROM tombstones"), 0);
             // B1 already joins B3; B3 into B1 would close the loop.
             r.apply_ok({gone_group(EntityKind::bookmark, B1, clock_of(5, 2), B3)});
             out = r.apply({gone_group(EntityKind::bookmark, B3, clock_of(6, 2), B1)});
             ASSERT_TRUE(out) << out.error().message();
             EXPECT_EQ(out->unresolved, 0u);
             EXPECT_EQ(r.number("SELECT count(*) FROM bookmarks"), 1);
             EXPECT_EQ(r.text("SELECT group_concat(uid) FROM tombstones"), B1);
         }},
        {"63 join steps resolve; 64 do not and are passed over",
         [](Replica& r) {
             std::vector<Group> chain;
             for (int i = 0; i < 64; ++i)
                 chain.push_back(gone_group(EntityKind::tag, uid_n(100 + i, 2), clock_of(5, 2),
                                            uid_n(101 + i, 2)));
             r.apply_ok(chain);
             r.apply_ok({tag_group(uid_n(164, 2), "end", clock_of(5, 2))});
             r.apply_ok({edit(EntityKind::tag, uid_n(101, 2), {{"name", "renamed"}}, clock_of(6, 2))});
             EXPECT_EQ(r.text("SELECT name FROM tags"), "renamed");
             auto out = r.apply({edit(EntityKind::tag, uid_n(100, 2), {{"name", "far"}}, clock_of(7, 2))});
             ASSERT_TRUE(out) << out.error().message();
             EXPECT_EQ(out->unresolved, 0u);
             EXPECT_EQ(r.text("SELECT name FROM tags"), "renamed");
         }},
        {"fields and a deletion for an unknown uid leave only the tombstone",
         [](Replica& r) {
             auto g = bookmark_group(B1, "https://a.example/", clock_of(5, 2));
             g.gone = Gone{clock_of(6, 2), std::nullopt};
             r.apply_ok({g});
             EXPECT_EQ(r.number("SELECT count(*) FROM bookmarks"), 0);
             EXPECT_EQ(r.number("SELECT count(*) FROM tombstones"), 1);
         }},
    });
}

TEST(SyncApplyDriver, Links) {
    run_cases({
        {"a newer link change that matches only takes the clock",
         [](Replica& r) {
             r.apply_ok({tag_group(T1, "t", clock_of(5, 2)),
                         bookmark_group(B1, "https://a.example/", clock_of(5, 2)),
                         link_group(B1, {{T1, true}}, clock_of(5, 2))});
             const auto out = r.apply_ok({link_group(B1, {{T1, true}}, clock_of(8, 2))});
             EXPECT_TRUE(out.bookmark_ids.empty());
             EXPECT_EQ(clock_row(r, 3, bookmark_id(r, B1), r.number("SELECT id FROM tags")),
                       clock_text(8, 2, 1));
             r.apply_ok({link_group(B1, {{T1, false}}, clock_of(7, 2))});
             EXPECT_EQ(r.number("SELECT count(*) FROM bookmark_tags"), 1);
             r.apply_ok({link_group(B1, {{T1, false}}, clock_of(9, 2))});
             EXPECT_EQ(r.number("SELECT count(*) FROM bookmark_tags"), 0);
         }},
        {"a link to a joined tag lands on the survivor as this replica's change",
         [](Replica& r) {
             r.apply_ok({tag_group(T1, "t", clock_of(5, 2)),
                         gone_group(EntityKind::tag, T2, clock_of(5, 2), T1),
                         bookmark_group(B1, "https://a.example/", clock_of(5, 2))});
             const auto out = r.apply_ok({link_group(B1, {{T2, true}}, clock_of(6, 2))});
             EXPECT_EQ(out.bookmark_ids.size(), 1u);
             EXPECT_TRUE(own_clock(r, 3, bookmark_id(r, B1), r.number("SELECT id FROM tags")));
         }},
        {"unusable link changes are ignored, unknown records counted",
         [](Replica& r) {
             r.apply_ok({tag_group(T1, "t", clock_of(5, 2)),
                         bookmark_group(B1, "https://a.example/", clock_of(5, 2))});
             auto out = r.apply_ok({link_group(B1, {{"not-a-uuid", true}, {T1, 1}, {T2, true}},
                                               clock_of(6, 2)),
                                    link_group(B2, {{T1, true}, {T2, true}}, clock_of(6, 2))});
             EXPECT_EQ(out.unresolved, 2u);
             EXPECT_EQ(r.number("SELECT count(*) FROM bookmark_tags"), 0);
         }},
    });
}

TEST(SyncApplyOrphans, DeletionsAndParents) {
    run_cases({
        {"a deleted collection lifts its children and frees its bookmarks without new clocks",
         [](Replica& r) {
             r.apply_ok({collection_group(C1, "P", clock_of(5, 2)),
                         collection_group(C2, "A", clock_of(5, 2), C1),
                         collection_group(C3, "B", clock_of(5, 2), C1),
                         bookmark_group(B1, "https://a.example/", clock_of(5, 2), {{"collection", C1}}),
                         bookmark_group(B2, "https://b.example/", clock_of(5, 2), {{"collection", C1}}),
                         bookmark_group(B3, "https://c.example/", clock_of(5, 2), {{"collection", C1}})});
             const auto clocks = r.number("SELECT count(*) FROM sync_clock");
             const auto out = r.apply_ok({gone_group(EntityKind::collection, C1, clock_of(6, 2))});
             EXPECT_TRUE(out.structure_changed);
             EXPECT_TRUE(out.bookmark_ids.empty());
             EXPECT_EQ(r.number("SELECT count(*) FROM collections WHERE parent_id IS NULL"), 2);
             EXPECT_EQ(r.number("SELECT count(*) FROM bookmarks WHERE collection_id IS NULL AND "
                                "revision = 1"),
                       3);
             EXPECT_EQ(r.number("SELECT count(*) FROM sync_clock"), clocks - 1);
         }},
        {"a deleted feed is reported",
         [](Replica& r) {
             r.apply_ok({feed_group(F1, "https://f.example/feed", clock_of(5, 2))});
             const auto out = r.apply_ok({gone_group(EntityKind::feed, F1, clock_of(6, 2))});
             EXPECT_EQ(out.removed_feed_uids, std::vector<SyncId>{sid(F1)});
             EXPECT_TRUE(out.feeds_changed);
         }},
        {"a child before its new parent finds it in the second pass",
         [](Replica& r) {
             const auto out = r.apply_ok({collection_group(C2, "Child", clock_of(5, 2), C1),
                                          collection_group(C1, "Parent", clock_of(5, 2))});
             EXPECT_EQ(out.unresolved, 0u);
             EXPECT_EQ(r.text("SELECT p.uid FROM collections c JOIN collections p ON p.id = "
                              "c.parent_id"),
                       C1);
             const auto child = r.number("SELECT id FROM collections WHERE uid = " + q(C2));
             // The placeholder of the first pass gave way to the sent clock.
             EXPECT_EQ(clock_row(r, 0, child, 4), clock_text(5, 2, 1));
             EXPECT_EQ(clock_row(r, 0, child, -1), clock_text(5, 2, 1));
         }},
        {"a parent in no batch: made at the top level and counted once",
         [](Replica& r) {
             const auto out = r.apply_ok({collection_group(C2, "Child", clock_of(5, 2), C1)});
             EXPECT_EQ(out.unresolved, 1u);
             const auto child = r.number("SELECT id FROM collections");
             EXPECT_EQ(clock_row(r, 0, child, 4), clock_text(0, 0x10, 0));
             EXPECT_EQ(r.text("SELECT quote(parent_id) FROM collections"), "NULL");
         }},
        {"a live collection keeps its parent when the new one is missing",
         [](Replica& r) {
             r.apply_ok({collection_group(C1, "P", clock_of(5, 2)),
                         collection_group(C2, "C", clock_of(5, 2), C1)});
             const auto out =
                 r.apply_ok({edit(EntityKind::collection, C2, {{"parent", C3}}, clock_of(6, 2))});
             EXPECT_EQ(out.unresolved, 1u);
             EXPECT_EQ(r.text("SELECT p.uid FROM collections c JOIN collections p ON p.id = "
                              "c.parent_id"),
                       C1);
         }},
    });
}

TEST(SyncApplyOrphans, LoopsAndCollectionJoins) {
    run_cases({
        {"the member placed longest ago leaves the loop",
         [](Replica& r) {
             r.apply_ok({collection_group(C1, "A", clock_of(5, 2)),
                         collection_group(C2, "B", clock_of(5, 2), C1)});
             r.apply_ok({edit(EntityKind::collection, C1, {{"parent", C2}}, clock_of(6, 2))});
             EXPECT_EQ(r.text("SELECT group_concat(c.name || '<' || coalesce(p.name, '-')) FROM "
                              "collections c LEFT JOIN collections p ON p.id = c.parent_id"),
                       "A<B,B<-");
             EXPECT_TRUE(own_clock(r, 0, r.number("SELECT id FROM collections WHERE name = 'B'"), 4));
         }},
        {"a collection under itself goes to the top level",
         [](Replica& r) {
             r.apply_ok({collection_group(C1, "A", clock_of(5, 2))});
             r.apply_ok({edit(EntityKind::collection, C1, {{"parent", C1}}, clock_of(6, 2))});
             EXPECT_EQ(r.text("SELECT quote(parent_id) FROM collections"), "NULL");
         }},
        {"at equal hlc the member of the smaller replica leaves; a chain into the loop stays",
         [](Replica& r) {
             r.apply_ok({collection_group(C1, "A", clock_of(5, 3)), collection_group(C2, "B", clock_of(5, 2)),
                         collection_group(C3, "C", clock_of(5, 2), C1)});
             r.apply_ok({edit(EntityKind::collection, C1, {{"parent", C2}}, clock_of(7, 3)),
                         edit(EntityKind::collection, C2, {{"parent", C1}}, clock_of(7, 2))});
             EXPECT_EQ(r.text("SELECT group_concat(c.name || '<' || coalesce(p.name, '-')) FROM "
                              "collections c LEFT JOIN collections p ON p.id = c.parent_id"),
                       "A<B,B<-,C<A");
         }},
        {"a batch without collections repairs nothing",
         [](Replica& r) {
             const auto a = add_collection(r.c, 1, "A");
             const auto b = add_collection(r.c, 2, "B", a);
             run(r.c, "UPDATE collections SET parent_id = " + std::to_string(b) + " WHERE id = " +
                          std::to_string(a));
             r.apply_ok({tag_group(T1, "t", clock_of(5, 2))});
             EXPECT_EQ(r.number("SELECT count(*) FROM collections WHERE parent_id IS NULL"), 0);
             r.apply_ok({gone_group(EntityKind::collection, C3, clock_of(5, 2))});
             EXPECT_EQ(r.number("SELECT count(*) FROM collections WHERE parent_id IS NULL"), 1);
         }},
        {"a joined collection hands its bookmarks and children to the survivor",
         [](Replica& r) {
             r.apply_ok({collection_group(C1, "S", clock_of(5, 2)), collection_group(C2, "F", clock_of(5, 2)),
                         collection_group(uid_n(8, 1), "C1", clock_of(5, 2), C2),
                         collection_group(uid_n(9, 1), "C2", clock_of(5, 2), C2),
                         bookmark_group(B1, "https://a.example/", clock_of(5, 2), {{"collection", C2}}),
                         bookmark_group(B2, "https://b.example/", clock_of(5, 2), {{"collection", C2}}),
                         bookmark_group(B3, "https://c.example/", clock_of(5, 2), {{"collection", C2}})});
             const auto out = r.apply_ok({gone_group(EntityKind::collection, C2, clock_of(6, 2), C1)});
             EXPECT_EQ(out.bookmark_ids.size(), 3u);
             EXPECT_EQ(r.number("SELECT count(*) FROM bookmarks WHERE revision = 2 AND collection_id = "
                                "(SELECT id FROM collections WHERE uid = " + q(C1) + ")"),
                       3);
             EXPECT_EQ(r.number("SELECT count(*) FROM collections WHERE parent_id = (SELECT id FROM "
                                "collections WHERE uid = " + q(C1) + ")"),
                       2);
             EXPECT_TRUE(own_clock(r, 2, bookmark_id(r, B1), 7));
             // The survivor keeps its own name: the one that went is no newer.
             EXPECT_EQ(r.text("SELECT group_concat(name) FROM collections WHERE uid = " + q(C1)), "S");
         }},
        {"a joined collection's newer name passes to the survivor",
         [](Replica& r) {
             r.apply_ok({collection_group(C1, "S", clock_of(5, 2)), collection_group(C2, "F", clock_of(6, 2))});
             r.apply_ok({gone_group(EntityKind::collection, C2, clock_of(7, 2), C1)});
             EXPECT_EQ(r.text("SELECT group_concat(uid || name) FROM collections"), C1 + "F");
             EXPECT_TRUE(own_clock(r, 0, r.number("SELECT id FROM collections"), 0));
         }},
    });
}

TEST(SyncApplyUnique, KeyJoins) {
    run_cases({
        {"a rename onto a smaller uid's address joins into it",
         [](Replica& r) {
             r.apply_ok({tag_group(T1, "a", clock_of(5, 2)), tag_group(T2, "b", clock_of(5, 2)),
                         bookmark_group(B1, "https://h.example/", clock_of(5, 2)),
                         bookmark_group(B2, "https://r.example/", clock_of(6, 2), {{"notes", "from R"}}),
                         link_group(B2, {{T1, true}, {T2, true}}, clock_of(5, 2)),
                         link_group(B1, {{T2, false}}, clock_of(6, 2))});
             r.apply_ok({edit(EntityKind::bookmark, B2, {{"url", "https://h.example/"}, {"title", "R title"}},
                              clock_of(7, 2))});
             EXPECT_EQ(r.text("SELECT group_concat(uid || url || title || notes) FROM bookmarks"),
                       B1 + "https://h.example/R titlefrom R");
             EXPECT_EQ(r.text("SELECT merged_into FROM tombstones WHERE uid = " + q(B2)), B1);
             // The tag H took off later stays off.
             EXPECT_EQ(r.text("SELECT group_concat(t.name) FROM bookmark_tags l JOIN tags t ON "
                              "t.id = l.tag_id"),
                       "a");
             // H keeps its address under its own (creation) clock; carried fields are ours.
             EXPECT_EQ(clock_row(r, 2, bookmark_id(r, B1), 0), "none");
             EXPECT_TRUE(own_clock(r, 2, bookmark_id(r, B1), 1));
             EXPECT_TRUE(own_clock(r, 2, bookmark_id(r, B1), 5));
         }},
        {"a rename onto a greater uid's address takes the address and the other goes",
         [](Replica& r) {
             r.apply_ok({bookmark_group(B2, "https://h.example/", clock_of(5, 2)),
                         bookmark_group(B1, "https://r.example/", clock_of(5, 2))});
             r.apply_ok({edit(EntityKind::bookmark, B1, {{"url", "https://h.example/"}}, clock_of(7, 2))});
             EXPECT_EQ(r.text("SELECT group_concat(uid || url) FROM bookmarks"), B1 + "https://h.example/");
             EXPECT_EQ(r.text("SELECT merged_into FROM tombstones WHERE uid = " + q(B2)), B1);
             EXPECT_EQ(clock_row(r, 2, bookmark_id(r, B1), 0), clock_text(7, 2, 1));
         }},
        {"a joined tag hands its links to the survivor, each as this replica's change",
         [](Replica& r) {
             r.apply_ok({tag_group(T1, "s", clock_of(5, 2)), tag_group(T2, "g", clock_of(5, 2)),
                         bookmark_group(B1, "https://a.example/", clock_of(5, 2)),
                         bookmark_group(B2, "https://b.example/", clock_of(5, 2)),
                         bookmark_group(B3, "https://c.example/", clock_of(5, 2)),
                         link_group(B1, {{T2, true}, {T1, true}}, clock_of(5, 2)),
                         link_group(B2, {{T2, true}}, clock_of(5, 2)),
                         link_group(B3, {{T2, true}}, clock_of(5, 2)),
                         link_group(B3, {{T1, false}}, clock_of(6, 2))});
             r.apply_ok({gone_group(EntityKind::tag, T2, clock_of(7, 2), T1)});
             const auto s = r.number("SELECT id FROM tags");
             EXPECT_EQ(r.text("SELECT group_concat(b.uid) FROM bookmark_tags l JOIN bookmarks b ON "
                              "b.id = l.bookmark_id ORDER BY b.uid"),
                       B1 + "," + B2);
             EXPECT_EQ(clock_row(r, 3, bookmark_id(r, B1), s), clock_text(5, 2, 1));
             EXPECT_TRUE(own_clock(r, 3, bookmark_id(r, B2), s));
             EXPECT_EQ(clock_row(r, 3, bookmark_id(r, B3), s), clock_text(6, 2, 1));
         }},
        {"a tag that takes the incoming uid stamps its links again",
         [](Replica& r) {
             r.apply_ok({tag_group(T2, "t", clock_of(5, 2)),
                         bookmark_group(B1, "https://a.example/", clock_of(5, 2)),
                         bookmark_group(B2, "https://b.example/", clock_of(5, 2)),
                         link_group(B1, {{T2, true}}, clock_of(5, 2)),
                         link_group(B2, {{T2, true}}, clock_of(5, 2))});
             r.apply_ok({link_group(B2, {{T2, false}}, clock_of(6, 2))});
             r.apply_ok({tag_group(T1, "t", clock_of(7, 3))});
             const auto tag = r.number("SELECT id FROM tags");
             EXPECT_EQ(r.text("SELECT uid FROM tags"), T1);
             EXPECT_TRUE(own_clock(r, 3, bookmark_id(r, B1), tag));
             EXPECT_EQ(clock_row(r, 3, bookmark_id(r, B2), tag), "none");
             EXPECT_EQ(r.text("SELECT merged_into FROM tombstones WHERE uid = " + q(T2)), T1);
         }},
        {"a collection that takes the incoming uid stamps its bookmarks and children again",
         [](Replica& r) {
             r.apply_ok({collection_group(C2, "Home", clock_of(5, 2)),
                         collection_group(C3, "Child", clock_of(5, 2), C2),
                         bookmark_group(B1, "https://a.example/", clock_of(5, 2), {{"collection", C2}})});
             const auto out = r.apply_ok({collection_group(C1, "Home", clock_of(6, 3))});
             EXPECT_EQ(r.text("SELECT uid FROM collections WHERE name = 'Home'"), C1);
             EXPECT_TRUE(own_clock(r, 2, bookmark_id(r, B1), 7));
             EXPECT_TRUE(own_clock(r, 0, r.number("SELECT id FROM collections WHERE uid = " + q(C3)), 4));
             EXPECT_EQ(out.bookmark_ids.size(), 1u);
         }},
        {"joined feeds keep the newer title and report the one that went",
         [](Replica& r) {
             r.apply_ok({feed_group(F1, "https://f.example/a", clock_of(5, 2))});
             auto g = feed_group(uid_n(9, 5), "https://f.example/a", clock_of(6, 2));
             g.fields[1].value = "Newer";
             const auto out = r.apply_ok({g});
             EXPECT_EQ(r.text("SELECT uid || title FROM feeds"), F1 + "Newer");
             EXPECT_TRUE(out.feeds_changed);
             EXPECT_EQ(r.text("SELECT merged_into FROM tombstones"), F1);
         }},
    });
}

}  // namespace
}  // namespace nt::sync

namespace nt::sync {
namespace {

using namespace nt::sync::testing;

// A device's own clock after its wall went back: its next edit must still win over every
// clock it took before, or the device keeps the edit while its peers refuse it.
TEST(SyncOwnClock, NeverFallsBelowWhatItGaveOrTook) {
    using namespace std::chrono;
    const std::int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    constexpr std::int64_t minute = 60'000, day = 24 * 60 * minute, ten_years = 3652 * day;
    const auto set_wall = [](Replica& r, std::int64_t ms) {
        run(r.c, "SELECT nt_sync_control('wall', " + std::to_string(ms) + ")");
    };
    struct WallCase {
        const char* name;
        std::function<void(Replica&)> before_edit;
    };
    const std::vector<WallCase> cases = {
        {"its wall a day behind", [&](Replica& a) { set_wall(a, now - day + minute); }},
        {"after an edit ten years ahead",
         [&](Replica& a) {
             set_wall(a, now + ten_years);
             run(a.c, "UPDATE bookmarks SET notes = 'from the future' WHERE uid = '" + uid_n(2, 3) + "'");
             set_wall(a, now + minute);
         }},
        {"after an edit ten years ahead and a restart",
         [&](Replica& a) {
             set_wall(a, now + ten_years);
             run(a.c, "UPDATE bookmarks SET notes = 'from the future' WHERE uid = '" + uid_n(2, 3) + "'");
             // A fresh start registers the functions again from the library, on the system clock.
             ASSERT_TRUE(attach_sync_functions(a.c));
         }},
    };
    for (const auto& wall_case : cases) {
        SCOPED_TRACE(wall_case.name);
        Replica a(1), b(2);
        add_bookmark(a.c, 1);
        add_bookmark(a.c, 2);
        a.send_to(b);
        // b's wall runs half an hour ahead, well within the drift limit; a takes its edit.
        set_wall(b, now + 30 * minute);
        run(b.c, "UPDATE bookmarks SET title = 'from b' WHERE uid = '" + uid_n(1, 3) + "'");
        b.send_to(a);
        const auto taken = a.number("SELECT hlc FROM sync_clock WHERE entity = 2 AND field = 1");
        wall_case.before_edit(a);
        run(a.c, "UPDATE bookmarks SET title = 'from a' WHERE uid = '" + uid_n(1, 3) + "'");
        EXPECT_GT(a.number("SELECT hlc FROM sync_clock WHERE entity = 2 AND field = 1"), taken);
        EXPECT_LE(a.number("SELECT CAST(value AS INTEGER) FROM sync_meta WHERE key = 'hlc'"),
                  a.number("SELECT nt_hlc_bound()"));
        a.send_to(b);
        b.send_to(a);
        a.send_to(b);
        EXPECT_EQ(b.text("SELECT title FROM bookmarks WHERE uid = '" + uid_n(1, 3) + "'"), "from a");
        EXPECT_EQ(a.content(), b.content());
    }
}

// A device syncs while its wall runs ten years ahead: its peers take its edits under clocks
// of their own, and it refuses those clocks meanwhile. Once its wall is back, every device
// must end on the same clocks, or a later edit wins on some devices and loses on others.
TEST(SyncOwnClock, EditsMadeWhileTheWallRanAheadEndOnTheSameClocks) {
    using namespace std::chrono;
    const std::int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    constexpr std::int64_t ten_years = 3652LL * 24 * 3'600'000;
    const auto set_wall = [](Replica& r, std::int64_t ms) {
        run(r.c, "SELECT nt_sync_control('wall', " + std::to_string(ms) + ")");
    };
    const auto clocks = [](Replica& r) {
        return r.text("SELECT group_concat(x, ' ') FROM (SELECT c.entity || '.' || c.field || '=' || c.hlc || '@' || "
                      "substr(o.origin, 35) AS x FROM sync_clock c JOIN sync_origins o ON o.id = c.origin "
                      "ORDER BY c.entity, c.field, c.hlc)") +
               " | " +
               r.text("SELECT group_concat(t.uid || '=' || t.hlc || '@' || substr(o.origin, 35), ' ') FROM tombstones t "
                      "JOIN sync_origins o ON o.id = t.origin");
    };
    Replica a(1), b(2);
    add_bookmark(a.c, 1);
    add_bookmark(a.c, 2);
    a.send_to(b);
    set_wall(a, now + ten_years);
    run(a.c, "UPDATE bookmarks SET title = 'ahead' WHERE uid = '" + uid_n(1, 3) + "'");
    run(a.c, "DELETE FROM bookmarks WHERE uid = '" + uid_n(2, 3) + "'");
    a.send_to(b);
    b.send_to(a);  // refused here: the clocks a gave are still ahead of b's
    set_wall(a, now + 1000);
    for (int round = 0; round < 2; ++round) {
        b.send_to(a);
        a.send_to(b);
    }
    EXPECT_EQ(a.content(), b.content());
    EXPECT_EQ(clocks(a), clocks(b));
    EXPECT_LE(a.number("SELECT max(hlc) FROM sync_clock"), a.number("SELECT nt_hlc_bound()"));
    EXPECT_EQ(a.number("SELECT nt_hlc_dropped()"), 0);
}

}  // namespace
}  // namespace nt::sync
