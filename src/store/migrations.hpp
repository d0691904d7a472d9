#pragma once

// The ordered steps that bring a library file from any older schema (or an empty file) to
// the schema of this build, the driver that runs them in one transaction, and the safety
// copy taken before an existing library is changed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "core/transaction.hpp"

namespace nt::store {

// Program code that runs inside the migration transaction right after its step's SQL; a
// failure carries its message.
using MigrationHook = std::function<TextResult<void>(db::Transaction&)>;

struct MigrationStep {
    std::string_view sql;  // one batch, may be empty
    MigrationHook hook;    // may be empty
};

// Step n brings the file to version n; the list's length is the version this build writes.
std::vector<MigrationStep> library_migrations();

db::DbResult<std::int64_t> read_user_version(db::Connection& connection);
db::DbResult<bool> library_table_exists(db::Connection& connection, std::string_view name);

// Replaces a fragment of a table's stored definition (SQLite cannot alter a CHECK clause).
// Fails with `message` unless the old fragment occurs exactly once.
TextResult<void> rewrite_table_check(db::Transaction& transaction, std::string_view table,
                                     std::string_view old_fragment, std::string_view new_fragment,
                                     std::string_view message);

// Runs steps current + 1 .. target and sets user_version to target, all in one transaction;
// any failure rolls every step back. The error names the step and the failing statement
// or hook.
TextResult<void> run_migration_steps(db::Connection& connection,
                                     const std::vector<MigrationStep>& migrations,
                                     std::int64_t current, std::int64_t target);

struct MigrationOutcome {
    enum class Kind { success, copy_failed, migration_failed };
    Kind kind = Kind::success;
    std::string error;
    // The safety copy, when one was made.
    std::optional<std::filesystem::path> copy_path;
    std::int64_t target = 0;
};

// Brings the file to `target`. An existing library (version above 0) is first copied into
// the backups folder when one is given; older pre-update copies are pruned after success.
MigrationOutcome migrate_library_with_backup(
    const std::vector<MigrationStep>& migrations, std::int64_t target, db::Connection& connection,
    const std::optional<std::filesystem::path>& backups_folder);

}  // namespace nt::store
