#include "store/library_inspection.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <mutex>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "sqlite3.h"
#include "store/library_copies.hpp"
#include "store/migration_sql.hpp"
#include "store/migrations.hpp"
#include "store/sql_functions.hpp"

namespace nt::store {

namespace {

constexpr db::OpenFlags k_read_only_flags = db::OpenFlags::read_only | db::OpenFlags::no_mutex;

DbError config_error(db::Connection& connection, int rc) {
    return DbError::from_sqlite(rc, sqlite3_errmsg(connection.raw()));
}

db::DbResult<void> set_config(db::Connection& connection, int option, int value) {
    const int rc = sqlite3_db_config(connection.raw(), option, value, nullptr);
    if (rc != SQLITE_OK)
        return std::unexpected(config_error(connection, rc));
    return {};
}

using Schema = SchemaObjects;

// The schema this build's steps make at `version`, built once per version in memory.
db::DbResult<Schema> reference_schema(std::int64_t version) {
    static std::mutex lock;
    static std::map<std::int64_t, Schema> built;
    std::lock_guard guard(lock);
    if (auto it = built.find(version); it != built.end())
        return it->second;
    auto opened = NT_TRY(db::Connection::open(":memory:", db::OpenFlags::read_write_create));
    NT_TRY(register_library_sql_functions(opened));
    if (version > 0) {
        if (auto r = run_migration_steps(opened, library_migrations(), 0, version); !r)
            return std::unexpected(DbError::other(r.error().message));
    }
    auto schema = NT_TRY(read_schema_objects(opened));
    return built.emplace(version, std::move(schema)).first->second;
}

// The planner's statistics tables that ANALYZE and PRAGMA optimize create; SQLite lets
// nothing else create tables with these names.
bool is_statistics_table(const std::string& name, const SchemaObject& object) {
    return object.type == "table" && (name == "sqlite_stat1" || name == "sqlite_stat4");
}

std::string describe(const std::string& what, const std::string& name, const SchemaObject& o) {
    return what + " " + o.type + " \"" + name + "\"";
}

}  // namespace

db::DbResult<SchemaObjects> read_schema_objects(db::Connection& connection) {
    auto st = NT_TRY(connection.prepare("SELECT type, name, tbl_name, sql FROM sqlite_schema"));
    SchemaObjects schema;
    NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        auto type = row.get<std::string>(0);
        auto name = row.get<std::string>(1);
        auto table = row.get<std::string>(2);
        auto sql = row.get<std::optional<std::string>>(3);
        if (!type || !name || !table || !sql)
            return std::unexpected(DbError::other("the schema table holds a malformed row"));
        schema[std::move(*name)] = {std::move(*type), std::move(*table), std::move(*sql)};
        return {};
    }));
    return schema;
}

LibraryFileProblem problem_from_error(const DbError& error) {
    if (error.kind == DbError::Kind::sqlite) {
        if (error.primary_code == SQLITE_CORRUPT)
            return FileDamaged{error.message};
        if (error.primary_code == SQLITE_NOTADB)
            return FileNotDatabase{};
    }
    return FileUnreadable{error.message};
}

db::DbResult<void> harden_connection(db::Connection& connection) {
    NT_TRY(set_config(connection, SQLITE_DBCONFIG_DEFENSIVE, 1));
    return set_config(connection, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0);
}

namespace {

// The URI that opens path as a file nothing changes while it is read.
std::string immutable_uri(const std::filesystem::path& path) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const unsigned char c : path.native()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' ||
                           c == '-' || c == '~';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += k_hex[c >> 4];
            uri += k_hex[c & 0xF];
        }
    }
    return uri + "?immutable=1";
}

bool has_side_file(const std::filesystem::path& path, const char* suffix) {
    std::error_code ec;
    return std::filesystem::exists(path.native() + suffix, ec) || ec;
}

}  // namespace

db::DbResult<db::Connection> open_outside_library_copy(const std::filesystem::path& path) {
    // Opened as it stands, a copy in WAL mode gets "-wal" and "-shm" files beside it, which a
    // read-only connection then leaves behind, and on read-only media it does not open at
    // all. So a copy alone is read as an immutable file, which SQLite reads without any file
    // of its own; one with a log or journal beside it is opened normally, so that the
    // transactions kept there are read too.
    const bool alone = !has_side_file(path, "-wal") && !has_side_file(path, "-journal");
    auto opened = alone ? db::Connection::open(immutable_uri(path),
                                               k_read_only_flags | db::OpenFlags::uri)
                        : db::Connection::open(path.string(), k_read_only_flags);
    if (!opened)
        return opened;
    NT_TRY(harden_connection(*opened));
    // Reading a copy never needs them; a copy that brings its own cannot make them run.
    NT_TRY(set_config(*opened, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0));
    NT_TRY(set_config(*opened, SQLITE_DBCONFIG_ENABLE_VIEW, 0));
    NT_TRY(opened->busy_timeout(k_library_busy_timeout_ms));
    return opened;
}

db::DbResult<std::optional<std::string>> find_foreign_schema_objects(db::Connection& connection,
                                                                     std::int64_t version) {
    auto expected = NT_TRY(reference_schema(version));
    auto actual = NT_TRY(read_schema_objects(connection));
    std::vector<std::string> findings;
    for (const auto& [name, object] : actual) {
        const auto it = expected.find(name);
        if (it == expected.end()) {
            if (!is_statistics_table(name, object))
                findings.push_back(describe("unexpected", name, object));
        } else if (!(it->second == object)) {
            findings.push_back(describe("changed", name, object));
        }
    }
    for (const auto& [name, object] : expected) {
        if (!actual.contains(name))
            findings.push_back(describe("missing", name, object));
    }
    if (findings.empty())
        return std::optional<std::string>{};
    std::string text = "the copy's schema is not one this application made: ";
    for (std::size_t i = 0; i < findings.size(); ++i) {
        if (i)
            text += "; ";
        text += findings[i];
    }
    return std::optional<std::string>(std::move(text));
}

db::DbResult<std::uint32_t> count_live_bookmarks(db::Connection& connection) {
    return connection.query_row("SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL",
                                [](const db::Row& row) { return row.get<std::uint32_t>(0); });
}

db::DbResult<std::int64_t> count_live_bookmarks_i64(db::Connection& connection) {
    return connection.query_row("SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL",
                                [](const db::Row& row) { return row.get<std::int64_t>(0); });
}

std::expected<std::uint32_t, LibraryFileProblem> inspect_library_file(
    const std::filesystem::path& path) {
    db::Connection copy = NT_TRY_MAP(open_outside_library_copy(path), problem_from_error);

    auto application_id =
        NT_TRY_MAP(copy.query_row("PRAGMA application_id",
                                  [](const db::Row& row) { return row.get<std::int64_t>(0); }),
                   problem_from_error);
    if (application_id != k_library_application_id)
        return std::unexpected(FileNotOurs{});

    auto version = NT_TRY_MAP(read_user_version(copy), problem_from_error);
    if (version > k_library_schema_version)
        return std::unexpected(FileNewer{version, k_library_schema_version});

    auto check = NT_TRY_MAP(quick_check_library(copy), problem_from_error);
    if (!check.sound)
        return std::unexpected(FileDamaged{check.report});

    // Triggers, views or tables of its own would run or be read as part of the library once
    // the copy is restored.
    auto foreign = NT_TRY_MAP(find_foreign_schema_objects(copy, version), problem_from_error);
    if (foreign)
        return std::unexpected(FileDamaged{std::move(*foreign)});

    auto count = NT_TRY_MAP(count_live_bookmarks(copy), problem_from_error);
    return count;
}

std::expected<db::Connection, SoundnessFailure> check_library_sound(const LibraryPaths& paths) {
    using Kind = SoundnessFailure::Kind;
    const auto failed = [](const DbError& error) {
        return SoundnessFailure{Kind::failed, error.message};
    };
    db::Connection connection =
        NT_TRY_MAP(db::Connection::open(paths.db_path.string(), k_read_only_flags), failed);
    NT_TRY_MAP(connection.busy_timeout(k_library_busy_timeout_ms), failed);
    const auto check = NT_TRY_MAP(quick_check_library(connection), failed);
    if (!check.sound)
        return std::unexpected(SoundnessFailure{Kind::damaged, check.report});
    // The copy reads through views and indexes that call them; a copy without is still
    // possible, so a failure here does not fail the check.
    (void)register_library_sql_functions(connection);
    return connection;
}

namespace {

template <typename Copy>
auto copy_if_sound(const LibraryPaths& paths, Copy&& copy)
    -> decltype(copy(std::declval<db::Connection&>())) {
    auto checked = check_library_sound(paths);
    if (!checked) {
        if (checked.error().kind == SoundnessFailure::Kind::damaged)
            return text_error(std::string(k_damaged_no_copy) + checked.error().text);
        return text_error(checked.error().text);
    }
    db::Connection connection = std::move(*checked);
    return copy(connection);
}

}  // namespace

TextResult<std::filesystem::path> make_automatic_backup_if_sound(
    const LibraryPaths& paths, std::chrono::system_clock::time_point now) {
    return copy_if_sound(paths, [&](db::Connection& c) {
        return make_automatic_backup(c, paths.backups_folder, now);
    });
}

TextResult<void> copy_library_to_file_if_sound(const LibraryPaths& paths,
                                               const std::filesystem::path& target) {
    return copy_if_sound(paths, [&](db::Connection& c) { return vacuum_library_into(c, target); });
}

}  // namespace nt::store
