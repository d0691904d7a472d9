#include "store/library_writer.hpp"

#include <utility>

#include "core/result.hpp"
#include "sqlite3.h"
#include "store/db.hpp"
#include "store/sql_functions.hpp"

namespace nt::store {

std::optional<std::filesystem::path> library_file_of(db::Connection& connection) {
    const char* file = sqlite3_db_filename(connection.raw(), "main");
    if (file == nullptr || *file == '\0')
        return std::nullopt;
    return std::filesystem::path(file);
}

db::DbResult<db::Connection> open_library_writer(const std::filesystem::path& db_path) {
    auto connection = NT_TRY(db::Connection::open(
        db_path.string(), db::OpenFlags::read_write | db::OpenFlags::no_mutex));
    NT_TRY(connection.busy_timeout(k_library_busy_timeout_ms));
    NT_TRY(register_library_sql_functions(connection));
    NT_TRY(connection.exec_batch(k_library_connection_options));
    NT_TRY(connection.exec_batch("PRAGMA wal_autocheckpoint = 0"));
    // Its commit does not wait for the disk under the library lock: sync_writer_log does,
    // after it.
    NT_TRY(connection.exec_batch("PRAGMA synchronous = NORMAL"));
    return connection;
}

db::DbResult<void> write_out_writer_pages(db::Connection& writer) {
    if (const int rc = sqlite3_db_cacheflush(writer.raw()); rc != SQLITE_OK)
        return std::unexpected(DbError::from_sqlite(rc, sqlite3_errmsg(writer.raw())));
    return {};
}

db::DbResult<void> sync_writer_log(db::Connection& writer) {
    sqlite3_file* log = nullptr;
    if (const int rc = sqlite3_file_control(writer.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
        rc != SQLITE_OK)
        return std::unexpected(DbError::from_sqlite(rc, sqlite3_errmsg(writer.raw())));
    if (log == nullptr || log->pMethods == nullptr)
        return std::unexpected(DbError::other("The library's log is not open"));
    if (const int rc = log->pMethods->xSync(log, SQLITE_SYNC_FULL); rc != SQLITE_OK)
        return std::unexpected(DbError::from_sqlite(rc, "The library's log could not be written to disk"));
    return {};
}

void checkpoint_after_writer(db::Connection& writer) {
    (void)writer.exec_batch("PRAGMA wal_checkpoint(PASSIVE)");
}

db::DbResult<WriterTransaction> WriterTransaction::begin(db::Connection& writer) {
    if (auto begun = writer.exec_batch("BEGIN IMMEDIATE"); !begun) {
        if (writer.in_transaction())
            (void)writer.exec_batch("ROLLBACK");
        return std::unexpected(std::move(begun).error());
    }
    return WriterTransaction(writer);
}

WriterTransaction::WriterTransaction(WriterTransaction&& other) noexcept
    : writer_(std::exchange(other.writer_, nullptr)) {}

WriterTransaction::~WriterTransaction() {
    if (writer_ && writer_->in_transaction())
        (void)writer_->exec_batch("ROLLBACK");
}

db::DbResult<void> WriterTransaction::commit() {
    db::Connection* writer = std::exchange(writer_, nullptr);
    if (auto committed = writer->exec_batch("COMMIT"); !committed) {
        if (writer->in_transaction())
            (void)writer->exec_batch("ROLLBACK");
        return std::unexpected(std::move(committed).error());
    }
    return {};
}

}  // namespace nt::store
