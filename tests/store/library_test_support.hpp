/*
 * Shared fixtures for tests that need a real library file on disk. open_fixture prepares a
 * connection, build_library uses it to migrate a file to a chosen version, and tests then open the
 * same path again to add rows or migrate further. LibraryFolder lays out the paths that
 * open_library needs inside a temporary folder. Failures are reported through GoogleTest where
 * they happen; an ASSERT in a void helper ends that helper, not the calling test.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/db_test_support.hpp"
#include "core/sqlite.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"
#include "store/sql_functions.hpp"

namespace nt::store::testing {

using db::testing::scalar_int;
using db::testing::TempFolder;

// Gives a library at schema 10 or later a replica of its own, so that connections that
// attach the sync functions afterwards record changes.
inline void give_library_a_replica(db::Connection& c) {
    constexpr std::string_view replica = "0190a5e0-0000-7000-8000-000000000001";
    ASSERT_TRUE(
        c.execute("INSERT INTO sync_meta (key, value) VALUES ('replica', ?1), ('hlc', 0)", replica)
            .has_value());
    // The origin row gets id 1, and the sync_vector row below refers to it by that number with a
    // counter of 0.
    ASSERT_TRUE(
        c.execute("INSERT INTO sync_origins (id, origin) VALUES (1, ?1)", replica).has_value());
    ASSERT_TRUE(c.execute("INSERT INTO sync_vector (origin, counter) VALUES (1, 0)").has_value());
}

// A connection set up like the library's, for building fixtures.
inline db::Connection open_fixture(const std::string& path) {
    // EXPECT is used here since ASSERT can't be used in a function that returns a value. The
    // foreign_keys setting belongs to the connection, so each new connection needs it again.
    auto c = db::testing::open_or_fail(path);
    EXPECT_TRUE(register_library_sql_functions(c).has_value());
    EXPECT_TRUE(c.exec_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;").has_value());
    return c;
}

// A library file at `version`, made by this build's own steps.
inline void build_library(const std::string& path, std::int64_t version) {
    // The connection is local, so callers open the path again for their own work.
    auto c = open_fixture(path);
    auto outcome = migrate_library_with_backup(library_migrations(), version, c, std::nullopt);
    ASSERT_EQ(outcome.kind, MigrationOutcome::Kind::success) << outcome.error;
    ASSERT_EQ(scalar_int(c, "PRAGMA user_version"), version);
}

inline void exec_or_fail(db::Connection& c, std::string_view sql) {
    auto r = c.exec_batch(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
}

// On a failed query this records a test failure with the SQL and returns empty text, so the test
// carries on.
inline std::string text_of(db::Connection& c, std::string_view sql) {
    auto v = c.query_row(sql, [](const db::Row& row) { return row.get<std::string>(0); });
    if (!v) {
        ADD_FAILURE() << sql << ": " << v.error().message;
        return {};
    }
    return *v;
}

// A file that can't be opened gives an empty string, the same as an empty file.
inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces existing content. The parent folder must exist already, as std::ofstream doesn't create
// it.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A library folder in a fresh temporary folder: data/noraltac.db and data/backups.
struct LibraryFolder {
    // Members are initialised in this order, and each path below is built from an earlier member,
    // so the order must stay.
    TempFolder temp;
    std::filesystem::path folder = std::filesystem::path(temp.file("data"));
    std::filesystem::path db_path = folder / "noraltac.db";
    std::filesystem::path backups = folder / "backups";

    LibraryPaths paths() const { return {db_path, backups}; }
    OpenLibraryResult open(const LibraryHooks& hooks = library_sql_hooks()) const {
        return open_library(paths(), library_migrations(), 15, hooks);
    }
    // Creates the data folder but neither the database file nor the backups folder.
    void make_folder() const { std::filesystem::create_directories(folder); }
};

}  // namespace nt::store::testing
