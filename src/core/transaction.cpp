#include "core/transaction.hpp"

#include <utility>

#include "core/json_write.hpp"
#include "core/result.hpp"

namespace nt::db {

namespace {

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

DbResult<Transaction> Transaction::begin(Connection& connection) {
    const bool already = connection.in_transaction();
    if (auto begun = connection.exec_batch("BEGIN DEFERRED"); !begun) {
        // A BEGIN interrupted after it left autocommit still opened the transaction.
        if (!already && connection.in_transaction())
            (void)connection.exec_batch("ROLLBACK");
        return std::unexpected(std::move(begun.error()));
    }
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
    if (connection_)
        (void)rollback();
}

DbResult<void> Transaction::commit() {
    Connection* connection = std::exchange(connection_, nullptr);
    if (!connection)
        return std::unexpected(DbError::other("the transaction has already ended"));
    auto committed = connection->exec_batch("COMMIT");
    if (!committed && connection->in_transaction()) {
        (void)connection->exec_batch("ROLLBACK");
    }
    return committed;
}

DbResult<void> Transaction::rollback() {
    Connection* connection = std::exchange(connection_, nullptr);
    if (!connection)
        return {};
    // SQLite may already have rolled back by itself (after a full disk, for instance);
    // there is nothing left to undo then.
    if (!connection->in_transaction())
        return {};
    return connection->exec_batch("ROLLBACK");
}

DbResult<void> commit_library_transaction(Transaction transaction) {
    return transaction.commit();
}

DbResult<Savepoint> Savepoint::begin(Connection& connection, std::string name) {
    std::string quoted = quote_identifier(name);
    const bool outermost = !connection.in_transaction();
    if (auto made = connection.exec_batch("SAVEPOINT " + quoted); !made) {
        // A SAVEPOINT interrupted after it took effect still opened the transaction.
        if (outermost && connection.in_transaction())
            (void)connection.exec_batch("ROLLBACK");
        return std::unexpected(std::move(made.error()));
    }
    return Savepoint(connection, std::move(quoted), outermost);
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      quoted_name_(std::move(other.quoted_name_)),
      outermost_(other.outermost_) {}

Savepoint::~Savepoint() {
    if (connection_)
        (void)rollback();
}

DbResult<void> Savepoint::release() {
    if (!connection_)
        return std::unexpected(DbError::other("the savepoint has already ended"));
    auto released = connection_->exec_batch("RELEASE " + quoted_name_);
    if (released) {
        connection_ = nullptr;
        return released;
    }
    (void)rollback();
    return released;
}

DbResult<void> Savepoint::rollback() {
    Connection* connection = std::exchange(connection_, nullptr);
    if (!connection)
        return {};
    if (!connection->in_transaction())
        return {};
    auto undone =
        connection->exec_batch("ROLLBACK TO " + quoted_name_ + "; RELEASE " + quoted_name_);
    // The outermost savepoint's RELEASE is a commit and fails like one (a reader's lock);
    // a commit that failed while the full-text table wrote out its terms leaves the
    // transaction open with the savepoint gone. Nothing else would end that transaction.
    if (outermost_ && connection->in_transaction())
        return connection->exec_batch("ROLLBACK");
    return undone;
}

std::string ids_to_json_sql_param(std::span<const std::int64_t> ids) {
    return json::ids_to_json_array_text(ids);
}

}  // namespace nt::db
