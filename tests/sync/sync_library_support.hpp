#pragma once

// Test support: real library files opened the way the application opens them, and small
// writers of records by plain SQL.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <vector>
#include <string>

#include "core/db_test_support.hpp"
#include "core/sqlite.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"
#include "sync/store.hpp"

namespace nt::sync::testing {

inline db::Connection open_real_library(const std::filesystem::path& folder) {
    auto opened = store::open_library({folder / "noraltac.db", folder / "backups"},
                                      store::library_migrations(), 15, store::library_sql_hooks());
    if (!opened) {
        ADD_FAILURE() << "open library: " << opened.error().detail;
        return {};
    }
    return std::move(opened->connection);
}

inline void run(db::Connection& c, const std::string& sql) {
    auto r = c.exec_batch(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

// A uid text made from a small number, so that tests can name and order records.
inline std::string uid_n(int n, int kind = 0) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", kind, n);
    return buf;
}

inline std::int64_t add_collection(db::Connection& c, int n, const std::string& name,
                                   std::optional<std::int64_t> parent = std::nullopt) {
    auto r = c.execute(
        "INSERT INTO collections (uid, name, created_at, parent_id) VALUES (?1, ?2, "
        "'2024-01-01T00:00:00.000Z', ?3)",
        uid_n(n, 1), name, parent);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return c.last_insert_rowid();
}

inline std::int64_t add_tag(db::Connection& c, int n, const std::string& name) {
    auto r = c.execute(
        "INSERT INTO tags (uid, name, created_at) VALUES (?1, ?2, '2024-01-01T00:00:00.000Z')",
        uid_n(n, 2), name);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return c.last_insert_rowid();
}

inline std::int64_t add_bookmark(db::Connection& c, int n, bool trashed = false,
                                 std::optional<std::int64_t> collection = std::nullopt) {
    const std::string url = "https://example.com/" + std::to_string(n);
    auto r = c.execute(
        "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at, "
        "collection_id) VALUES (?1, ?2, ?3, 'example.com', '2024-01-01T00:00:00.000Z', "
        "'2024-01-01T00:00:00.000Z', ?4, ?5)",
        uid_n(n, 3), url, "Bookmark " + std::to_string(n),
        trashed ? std::optional<std::string>("2024-02-01T00:00:00.000Z") : std::nullopt,
        collection);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return c.last_insert_rowid();
}

// Bookmarks written in one statement through the capture, numbered from `first` (a
// statement a bookmark, each compiling the capture's triggers, takes far longer).
inline void add_many_bookmarks(db::Connection& c, int first, int count) {
    run(c, "BEGIN");
    run(c, "WITH RECURSIVE k(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM k WHERE i < " +
               std::to_string(first + count - 1) +
               ") INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) SELECT "
               "printf('00000003-0000-4000-8000-%012x', i), 'https://bulk.example.com/' || i, 'Bulk ' || i, "
               "'bulk.example.com', '2024-01-01T00:00:00.000Z', '2024-01-02T00:00:00.000Z' FROM k");
    run(c, "COMMIT");
}

inline void add_link(db::Connection& c, std::int64_t bookmark, std::int64_t tag) {
    auto r = c.execute("INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (?1, ?2)", bookmark,
                       tag);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
}

inline void add_clockless_tombstone(db::Connection& c, const std::string& uid,
                                    const std::string& kind = "bookmark") {
    auto r = c.execute(
        "INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES (?1, ?2, "
        "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')",
        uid, kind);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
}

// Every change the library holds that the peer's vector lacks, through every batch of one
// extraction.
inline std::vector<Group> collect_all_changes(db::Connection& c, const VersionVector& peer = {}) {
    std::vector<Group> out;
    std::optional<DeltaResume> resume;
    for (int guard = 0; guard < 10000; ++guard) {
        auto r = collect_changes_since_vector(c, peer, resume, 1 << 20, 4);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        if (!r)
            return out;
        for (auto& b : r->batches) {
            for (auto& g : b.groups)
                out.push_back(std::move(g));
            resume = b.resume;
            if (b.last)
                return out;
        }
    }
    ADD_FAILURE() << "no last batch";
    return out;
}

// The one text column of every row of the queries, a line each.
inline std::string rows_text(db::Connection& c, std::initializer_list<const char*> queries) {
    std::string out;
    for (const char* sql : queries) {
        auto st = c.prepare(sql);
        EXPECT_TRUE(st) << sql;
        if (!st)
            continue;
        auto r = st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            out += NT_TRY(row.get<std::string>(0));
            out += "\n";
            return {};
        });
        EXPECT_TRUE(r) << sql;
    }
    return out;
}

// Every row of the sync tables and the tombstone clocks as one text, to compare states.
inline std::string sync_state_dump(db::Connection& c) {
    return rows_text(
        c, {"SELECT 'meta|' || key || '|' || quote(value) FROM sync_meta ORDER BY key",
            "SELECT 'origin|' || id || '|' || origin FROM sync_origins ORDER BY id",
            "SELECT 'vector|' || origin || '|' || counter FROM sync_vector ORDER BY origin",
            "SELECT 'clock|' || entity || '|' || row || '|' || field || '|' || hlc || '|' || origin "
            "|| '|' || counter FROM sync_clock ORDER BY entity, row, field",
            "SELECT 'tomb|' || uid || '|' || quote(hlc) || '|' || quote(origin) || '|' || "
            "quote(counter) || '|' || quote(merged_into) FROM tombstones ORDER BY uid"});
}

}  // namespace nt::sync::testing
