#pragma once

// Read-only judgements of a library file on connections of their own, so the open library
// is never disturbed: whether a file offered as a backup copy may be restored, whether the
// live library is sound, and copies made only of a sound library.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "store/db.hpp"

namespace nt::store {

// Why a file offered as a backup copy is refused; written tagged by "problem".
struct FileNotDatabase {
    friend bool operator==(const FileNotDatabase&, const FileNotDatabase&) = default;
};
struct FileNotOurs {
    friend bool operator==(const FileNotOurs&, const FileNotOurs&) = default;
};
struct FileNewer {
    std::int64_t schema = 0;     // the file's user_version
    std::int64_t supported = 0;  // the newest this build reads
    friend bool operator==(const FileNewer&, const FileNewer&) = default;
};
struct FileDamaged {
    std::string detail;
    friend bool operator==(const FileDamaged&, const FileDamaged&) = default;
};
struct FileUnreadable {
    std::string detail;
    friend bool operator==(const FileUnreadable&, const FileUnreadable&) = default;
};
using LibraryFileProblem =
    std::variant<FileNotDatabase, FileNotOurs, FileNewer, FileDamaged, FileUnreadable>;

// SQLITE_CORRUPT is damaged, SQLITE_NOTADB not a database, anything else unreadable.
LibraryFileProblem problem_from_error(const DbError& error);

// Opens a library file that came from outside (a backup copy someone picked) read-only for
// reading only: its schema is not trusted, the connection is defensive, its triggers and
// views never run, and statements wait up to 5 seconds for a busy file.
db::DbResult<db::Connection> open_outside_library_copy(const std::filesystem::path& path);

// Makes a connection that will write to a file of outside origin defensive (no writes to
// the schema table, no corrupting pragmas) with its schema untrusted.
db::DbResult<void> harden_connection(db::Connection& connection);

// One table, index, trigger or view of a database's schema, by name.
struct SchemaObject {
    std::string type;
    std::string table;
    std::optional<std::string> sql;
    friend bool operator==(const SchemaObject&, const SchemaObject&) = default;
};
using SchemaObjects = std::map<std::string, SchemaObject>;
db::DbResult<SchemaObjects> read_schema_objects(db::Connection& connection);

// Compares the connection's schema objects with those this build's steps make at
// `version`: any table, index, trigger or view of its own (or one missing, or defined
// differently) gives a text naming them.
db::DbResult<std::optional<std::string>> find_foreign_schema_objects(db::Connection& connection,
                                                                     std::int64_t version);

// Judges a file offered as a backup copy; answers its live bookmark count. Never writes to
// the file and never creates it.
std::expected<std::uint32_t, LibraryFileProblem> inspect_library_file(
    const std::filesystem::path& path);

// "SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL" read as an unsigned 32-bit
// number (a larger count is a conversion error), for the inspection.
db::DbResult<std::uint32_t> count_live_bookmarks(db::Connection& connection);
// The same count as a signed 64-bit number, for the link checker's totals.
db::DbResult<std::int64_t> count_live_bookmarks_i64(db::Connection& connection);

// Why the live library did not pass its check.
struct SoundnessFailure {
    enum class Kind { damaged, failed };
    Kind kind = Kind::failed;
    std::string text;  // the quick check's report, or the error's message
};

// Checks the library file on a read-only connection of its own (not under the library
// lock); a sound file answers that connection, with the application's SQL functions, for
// the caller to read from and close.
std::expected<db::Connection, SoundnessFailure> check_library_sound(const LibraryPaths& paths);

inline constexpr std::string_view k_damaged_no_copy = "the library is damaged, no copy was made: ";

// The automatic copy for `now`, read from the checked connection; a damaged library gets
// none.
TextResult<std::filesystem::path> make_automatic_backup_if_sound(
    const LibraryPaths& paths, std::chrono::system_clock::time_point now);

// A copy of the checked library at `target`; a damaged library gets none.
TextResult<void> copy_library_to_file_if_sound(const LibraryPaths& paths,
                                               const std::filesystem::path& target);

}  // namespace nt::store
