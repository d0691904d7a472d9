#include "store/db.hpp"

#include "store/sql_functions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/result.hpp"
#include "platform/folders.hpp"
#include "sqlite3.h"
#include "store/migration_sql.hpp"
#include "store/tags.hpp"

namespace nt::store {

namespace {

constexpr db::OpenFlags k_probe_flags = db::OpenFlags::read_only | db::OpenFlags::no_mutex;
constexpr db::OpenFlags k_working_flags = db::OpenFlags::read_write | db::OpenFlags::create |
                                          db::OpenFlags::uri | db::OpenFlags::no_mutex;

constexpr std::string_view k_connection_options = k_library_connection_options;

std::string errno_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Moves a file without ever replacing one at the target.
int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS)
        return error;
    // File systems without the flag: a hard link fails when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    if (::unlink(from.c_str()) != 0)
        return errno;
    return 0;
}

std::string utc_stamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::array<char, 32> buffer{};
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y%m%d-%H%M%S", &tm);
    return std::string(buffer.data(), n);
}

constexpr std::array<std::string_view, 4> k_companion_suffixes = {"-wal", "-journal", "-shm", ""};

// Moves the library and its companion files to "noraltac.old-<time>.db" (with the same
// suffixes) in the library's folder. A name taken by any of the files is skipped for
// the next free "noraltac.old-<time>-<n>.db", so nothing already there is overwritten and the
// companions stay matched to their database.
std::expected<std::filesystem::path, std::string> move_library_aside(
    const std::filesystem::path& db_path) {
    const std::string stamp = utc_stamp_now();
    const std::filesystem::path folder = db_path.parent_path();
    const std::string source = db_path.string();
    constexpr int k_max_attempts = 1000;
    for (int attempt = 0; attempt < k_max_attempts; ++attempt) {
        std::string name = "noraltac.old-" + stamp;
        if (attempt > 0)
            name += "-" + std::to_string(attempt);
        name += ".db";
        const std::filesystem::path target =
            folder.empty() ? std::filesystem::path(name) : folder / name;
        const std::string target_text = target.string();
        bool taken = false;
        for (const auto suffix : k_companion_suffixes)
            taken = taken || path_exists(target_text + std::string(suffix));
        if (taken)
            continue;
        bool moved_any = false;
        bool retry = false;
        for (const auto suffix : k_companion_suffixes) {
            const std::string from = source + std::string(suffix);
            if (!path_exists(from))
                continue;
            const int error = rename_no_replace(from, target_text + std::string(suffix));
            if (error == EEXIST && !moved_any) {
                retry = true;  // taken between the check and the move
                break;
            }
            if (error != 0)
                return std::unexpected(errno_text(error));
            moved_any = true;
        }
        if (retry)
            continue;
        return target;
    }
    return std::unexpected(errno_text(EEXIST));
}

std::string hex_id(std::int64_t application_id) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(application_id & 0xffffffff));
    return std::string("0x") + buffer;
}

struct ProbeFacts {
    std::int64_t application_id = 0;
    std::int64_t user_version = 0;
    std::int64_t table_count = 0;
    bool has_bookmarks = false;
};

db::DbResult<ProbeFacts> read_probe_facts(db::Connection& c) {
    ProbeFacts facts;
    facts.application_id = NT_TRY(c.query_row(
        "PRAGMA application_id", [](const db::Row& row) { return row.get<std::int64_t>(0); }));
    facts.user_version = NT_TRY(read_user_version(c));
    facts.table_count =
        NT_TRY(c.query_row("SELECT count(*) FROM sqlite_master WHERE type='table'",
                           [](const db::Row& row) { return row.get<std::int64_t>(0); }));
    facts.has_bookmarks = NT_TRY(library_table_exists(c, "bookmarks"));
    return facts;
}

enum class ProbeDecision { go_on, move_aside };

std::expected<ProbeDecision, OpenFailure> probe_library(const std::filesystem::path& db_path,
                                                        std::int64_t supported) {
    const auto open_failure = [&](const DbError& error) {
        return open_failure_from_error(error, db_path);
    };
    db::Connection probe =
        NT_TRY_MAP(db::Connection::open(db_path.string(), k_probe_flags), open_failure);
    NT_TRY_MAP(probe.busy_timeout(k_library_busy_timeout_ms), open_failure);
    const auto facts = NT_TRY_MAP(read_probe_facts(probe), open_failure);

    auto foreign = [&] {
        return make_open_failure(OpenFailureCode::DB_FOREIGN,
                                 "application_id " + hex_id(facts.application_id) +
                                     ", user_version " + std::to_string(facts.user_version),
                                 db_path);
    };
    if (facts.application_id == 0) {
        if (facts.table_count == 0 && facts.user_version == 0)
            return ProbeDecision::go_on;
        if (facts.user_version <= 1 && facts.has_bookmarks)
            return ProbeDecision::move_aside;
        return std::unexpected(foreign());
    }
    if (facts.application_id != k_library_application_id)
        return std::unexpected(foreign());
    if (facts.user_version > supported) {
        auto failure = make_open_failure(OpenFailureCode::DB_NEWER_SCHEMA,
                                         "schema " + std::to_string(facts.user_version) +
                                             ", supported " + std::to_string(supported),
                                         db_path);
        failure.schema = facts.user_version;
        return std::unexpected(std::move(failure));
    }
    if (facts.user_version < supported) {
        // A damaged library is not migrated: the update would spread the damage into the
        // new schema and into the copy taken before it.
        const auto check = NT_TRY_MAP(quick_check_library(probe), open_failure);
        if (!check.sound)
            return std::unexpected(
                make_open_failure(OpenFailureCode::DB_CORRUPT, check.report, db_path));
    }
    return ProbeDecision::go_on;
}

}  // namespace

OpenFailure open_failure_from_error(const DbError& error,
                                    const std::filesystem::path& library_path) {
    OpenFailureCode code = OpenFailureCode::DB_OPEN_FAILED;
    if (error.kind == DbError::Kind::sqlite) {
        switch (error.primary_code) {
            case SQLITE_BUSY:
            case SQLITE_LOCKED:
                code = OpenFailureCode::DB_LOCKED;
                break;
            case SQLITE_CORRUPT:
                code = OpenFailureCode::DB_CORRUPT;
                break;
            case SQLITE_NOTADB:
                code = OpenFailureCode::DB_NOT_DATABASE;
                break;
            default:
                break;
        }
    }
    return make_open_failure(code, error.message, library_path);
}

db::DbResult<QuickCheckResult> quick_check_library(db::Connection& connection) {
    auto statement = NT_TRY(connection.prepare("PRAGMA quick_check(5)"));
    auto rows = statement.query_all([](const db::Row& row) { return row.get<std::string>(0); });
    if (!rows) {
        if (rows.error().kind == DbError::Kind::sqlite &&
            rows.error().primary_code == SQLITE_CORRUPT)
            return QuickCheckResult{false, rows.error().message};
        return std::unexpected(rows.error());
    }
    if (rows->size() == 1 && rows->front() == "ok")
        return QuickCheckResult{};
    QuickCheckResult result{false, {}};
    for (std::size_t i = 0; i < rows->size(); ++i) {
        if (i)
            result.report += "; ";
        result.report += (*rows)[i];
    }
    return result;
}

OpenLibraryResult open_library(const LibraryPaths& paths,
                               const std::vector<MigrationStep>& migrations, std::int64_t supported,
                               const LibraryHooks& hooks) {
    const std::filesystem::path& db_path = paths.db_path;

    if (const auto folder = db_path.parent_path(); !folder.empty()) {
        if (auto ec = platform::create_private_folders(folder))
            return std::unexpected(
                make_open_failure(OpenFailureCode::DB_OPEN_FAILED, ec.message(), db_path));
    }

    std::optional<std::filesystem::path> moved_aside;
    struct stat st;
    if (::stat(db_path.c_str(), &st) == 0) {
        auto decision = NT_TRY(probe_library(db_path, supported));
        if (decision == ProbeDecision::move_aside) {
            auto moved = move_library_aside(db_path);
            if (!moved)
                return std::unexpected(
                    make_open_failure(OpenFailureCode::DB_OPEN_FAILED, moved.error(), db_path));
            std::fprintf(stderr, "A library of an earlier build was moved to %s\n", moved->c_str());
            moved_aside = std::move(*moved);
        }
    }

    const auto open_failure = [&](const DbError& error) {
        return open_failure_from_error(error, db_path);
    };
    db::Connection connection =
        NT_TRY_MAP(db::Connection::open(db_path.string(), k_working_flags), open_failure);
    NT_TRY_MAP(connection.busy_timeout(k_library_busy_timeout_ms), open_failure);
    if (hooks.register_functions)
        NT_TRY_MAP(hooks.register_functions(connection), open_failure);
    NT_TRY_MAP(connection.exec_batch(k_connection_options), open_failure);

    auto outcome =
        migrate_library_with_backup(migrations, supported, connection, paths.backups_folder);
    switch (outcome.kind) {
        case MigrationOutcome::Kind::success:
            break;
        case MigrationOutcome::Kind::copy_failed:
            return std::unexpected(
                make_open_failure(OpenFailureCode::BACKUP_FAILED, outcome.error, db_path));
        case MigrationOutcome::Kind::migration_failed: {
            auto failure = make_open_failure(
                OpenFailureCode::MIGRATION_FAILED,
                "migration to " + std::to_string(outcome.target) + ": " + outcome.error, db_path);
            if (outcome.copy_path)
                failure.backup = path_to_text(*outcome.copy_path);
            return std::unexpected(std::move(failure));
        }
    }

    if (hooks.register_sort_functions)
        NT_TRY_MAP(hooks.register_sort_functions(connection), open_failure);

    // Names written by older builds or brought in from elsewhere; never a reason to refuse
    // the library.
    run_tag_cleanup_transaction(connection);

    return OpenedLibrary{std::move(connection), std::move(moved_aside)};
}

LibraryHooks library_sql_hooks() {
    LibraryHooks hooks;
    hooks.register_functions = register_library_sql_functions;
    hooks.register_sort_functions = register_sort_functions_from_settings;
    return hooks;
}

OpenLibraryResult open_current_library(const Library& library, const LibraryHooks& hooks) {
    const auto migrations = library_migrations();
    return open_library({library.db_path(), library.backups_folder()}, migrations,
                        k_library_schema_version, hooks);
}

}  // namespace nt::store
