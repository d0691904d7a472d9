#pragma once

// Test fixture only: a library file with the complete current schema, built from the
// migration step texts and their trigger hooks without the real migration driver (the
// CHECK widenings of later steps are left out). Opened the way the application opens its
// library: schema not trusted, foreign keys on, the library's SQL functions registered.

#include <gtest/gtest.h>

#include <string>

#include "core/db_test_support.hpp"
#include "core/sqlite.hpp"
#include "store/migration_sql.hpp"
#include "store/sql_functions.hpp"
#include "sync/schema.hpp"

namespace nt::store::testing {

inline db::DbResult<void> create_full_schema_for_test(db::Connection& connection) {
    for (int step = 1; step <= k_library_schema_version; ++step) {
        if (auto r = connection.exec_batch(migration_step_sql(step)); !r)
            return r;
        std::string hook;
        switch (step) {
            case 10:
                hook = std::string(sync::sync_schema_text()) +
                       search_and_sort_triggers_with_pause_sql();
                break;
            case 11:
                hook = bookmarks_update_capture_trigger_sql(16);
                break;
            case 13:
                hook = bookmarks_update_capture_trigger_sql(17);
                break;
            case 14:
                hook = feeds_capture_triggers_sql();
                break;
            case 15:
                hook = collections_update_capture_trigger_sql();
                break;
            default:
                break;
        }
        if (auto r = connection.exec_batch(hook); !r)
            return r;
    }
    return connection.exec_batch("PRAGMA user_version = 15");
}

// Opens (creating) the file as a library connection; with_schema builds the full schema.
inline db::Connection open_library_for_test(const std::string& path, bool with_schema) {
    db::Connection connection = db::testing::open_or_fail(path);
    if (!connection)
        return connection;
    if (auto r = connection.exec_batch("PRAGMA trusted_schema = OFF; PRAGMA foreign_keys = ON"); !r)
        ADD_FAILURE() << r.error().message;
    if (auto r = register_library_sql_functions(connection); !r)
        ADD_FAILURE() << "register: " << r.error().message;
    if (with_schema) {
        if (auto r = create_full_schema_for_test(connection); !r)
            ADD_FAILURE() << "schema: " << r.error().message;
    }
    return connection;
}

// A bookmark row with the columns the schema requires; answers its id.
inline std::int64_t insert_bookmark_for_test(db::Connection& connection, std::string_view url,
                                             std::string_view title,
                                             std::string_view domain = "example.com") {
    static int serial = 0;
    const std::string uid = "00000000-0000-7000-8000-" + std::to_string(100000000000 + ++serial);
    auto r = connection.execute(
        "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')",
        uid, url, title, domain);
    if (!r) {
        ADD_FAILURE() << "insert bookmark: " << r.error().message;
        return -1;
    }
    return connection.last_insert_rowid();
}

}  // namespace nt::store::testing
