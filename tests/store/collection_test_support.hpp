/*
 * Gives the collection tests a fixture with its own library folder and an open connection in c.
 * The add and set helpers write rows with plain SQL and so pass by the checks of the collection
 * functions; the others read rows back for the expectations. Failures are reported through
 * GoogleTest from within the helpers.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "core/uid.hpp"
#include "store/library_test_support.hpp"

namespace nt::store::testing {

// A fresh library with helpers that write collection rows directly, as outside data
// (an import, a sync) may leave them.
class CollectionLibraryTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so tests share no rows.
    void SetUp() override {
        lib.make_folder();
        reopen();
    }

    void reopen() {
        // Lets go of the old connection before the library is opened again. If opening fails, the
        // ASSERT leaves only this method, and c stays an empty connection.
        c = db::Connection();
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        c = std::move(opened->connection);
    }

    // Takes the parent before the key, while the statement binds the key as ?3 and the parent as
    // ?4. Without a key the row is unkeyed, without a parent it is top level.
    std::int64_t add(const std::string& name, std::optional<std::int64_t> parent = std::nullopt,
                     std::optional<std::string> key = std::nullopt) {
        auto r = c.execute(
            "INSERT INTO collections (uid, name, created_at, position_key, parent_id) VALUES "
            "(?1, ?2, '2025-01-01T00:00:00.000Z', ?3, ?4)",
            new_uuid_text(), name, key, parent);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        return c.last_insert_rowid();
    }

    // A collection whose parent is gone, as outside data may leave one.
    std::int64_t add_orphan(const std::string& name, std::int64_t missing_parent) {
        EXPECT_TRUE(c.exec_batch("PRAGMA foreign_keys = OFF").has_value());
        const auto id = add(name, missing_parent);
        EXPECT_TRUE(c.exec_batch("PRAGMA foreign_keys = ON").has_value());
        return id;
    }

    // Both times are set to the same early moment, so a test can tell by updated_at that a later
    // call touched the row. Being in the trash means having a deleted_at.
    std::int64_t add_bookmark(const std::string& url, std::optional<std::int64_t> collection,
                              bool in_trash = false) {
        auto r = c.execute(
            "INSERT INTO bookmarks (uid, url, title, domain, collection_id, source, created_at, "
            "updated_at, deleted_at) VALUES (?1, ?2, 'T', 'example.com', ?3, 'app', "
            "'2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z', ?4)",
            new_uuid_text(), url, collection,
            in_trash ? std::optional<std::string>("2025-02-01T00:00:00.000Z") : std::nullopt);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        return c.last_insert_rowid();
    }

    void set_key(std::int64_t id, std::optional<std::string> key) {
        ASSERT_TRUE(c.execute("UPDATE collections SET position_key = ?1 WHERE id = ?2", key, id)
                        .has_value());
    }
    // The foreign key only asks that the parent exists, so this can build loops or make a
    // collection its own parent.
    void set_parent(std::int64_t id, std::optional<std::int64_t> parent) {
        ASSERT_TRUE(c.execute("UPDATE collections SET parent_id = ?1 WHERE id = ?2", parent, id)
                        .has_value());
    }

    // The outer optional tells whether the query worked, the inner one whether the row has a key.
    // A failed query also returns nullopt, but marks the test as failed.
    std::optional<std::string> key_of(std::int64_t id) {
        auto v = c.query_row(
            "SELECT position_key FROM collections WHERE id = ?1",
            [](const db::Row& row) { return row.get<std::optional<std::string>>(0); }, id);
        EXPECT_TRUE(v.has_value());
        return v ? *v : std::nullopt;
    }
    std::optional<std::int64_t> parent_of(std::int64_t id) {
        auto v = c.query_row(
            "SELECT parent_id FROM collections WHERE id = ?1",
            [](const db::Row& row) { return row.get<std::optional<std::int64_t>>(0); }, id);
        EXPECT_TRUE(v.has_value());
        return v ? *v : std::nullopt;
    }

    // The children of a parent (top level for none) in display order.
    std::vector<std::int64_t> children_of(std::optional<std::int64_t> parent) {
        // IS matches NULL with NULL, so no parent finds the top level, where = would find nothing.
        // position_key IS NULL is 0 for keyed rows and puts them first.
        auto st = c.prepare(
            "SELECT id FROM collections WHERE parent_id IS ?1 ORDER BY position_key IS NULL, "
            "position_key, nt_sort_key(name), id");
        EXPECT_TRUE(st.has_value());
        EXPECT_TRUE(st->bind_all(parent).has_value());
        auto ids = st->query_all([](const db::Row& row) { return row.get<std::int64_t>(0); });
        EXPECT_TRUE(ids.has_value());
        return ids ? *ids : std::vector<std::int64_t>{};
    }

    // Every collection row as one text, to show that an operation wrote nothing.
    std::string snapshot() {
        // Rows look like 1:a:G:-,2:b:-:1. Joining with NULL gives NULL, which group_concat skips,
        // so without the inner coalesce an unkeyed or top-level row would vanish from the text.
        // The outer one covers an empty table. Other columns, such as color and icon, are not
        // compared.
        return text_of(c,
                       "SELECT coalesce(group_concat(id || ':' || name || ':' || "
                       "coalesce(position_key, '-') || ':' || coalesce(parent_id, '-'), ','), '') "
                       "FROM (SELECT * FROM collections ORDER BY id)");
    }

    // SQLite counts from the opening of the connection, so a reopen between two readings makes
    // them incomparable.
    std::int64_t total_changes() { return scalar_int(c, "SELECT total_changes()"); }

    // Declared before c: members are destroyed in reverse order, so the connection goes before the
    // folder.
    LibraryFolder lib;
    db::Connection c;
};

}  // namespace nt::store::testing
