#pragma once

// Transactions and savepoints that roll back unless they are explicitly ended, and the
// one text form of a list of row ids handed to SQL.

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace nt::db {

// "BEGIN DEFERRED" on creation: the write lock is taken by the first write. Destroyed
// without a commit it rolls back, and an error of that rollback is ignored.
class Transaction {
  public:
    [[nodiscard]] static DbResult<Transaction> begin(Connection& connection);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Connection& connection() const { return *connection_; }
    bool active() const { return connection_ != nullptr; }

    // "COMMIT". When the commit fails the transaction is rolled back and the commit's
    // error is returned, so the database is as it was before the transaction.
    [[nodiscard]] DbResult<void> commit();
    // "ROLLBACK" now instead of at destruction.
    DbResult<void> rollback();

  private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

// Ends the library write transaction: commit, or roll back and answer the commit's error.
[[nodiscard]] DbResult<void> commit_library_transaction(Transaction transaction);

// A named savepoint: released on success; rolled back to and released when it ends in any
// other way.
class Savepoint {
  public:
    [[nodiscard]] static DbResult<Savepoint> begin(Connection& connection, std::string name);

    Savepoint(Savepoint&& other) noexcept;
    Savepoint& operator=(Savepoint&&) = delete;
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint();

    Connection& connection() const { return *connection_; }
    bool active() const { return connection_ != nullptr; }

    // "RELEASE"; when that fails (an outermost savepoint commits and can fail like a
    // commit), the savepoint is rolled back and the release's error is returned.
    [[nodiscard]] DbResult<void> release();
    // "ROLLBACK TO" and "RELEASE": undo everything since the savepoint and end it. The
    // outermost one ends its transaction even when that RELEASE fails.
    DbResult<void> rollback();

  private:
    Savepoint(Connection& connection, std::string quoted_name, bool outermost)
        : connection_(&connection), quoted_name_(std::move(quoted_name)), outermost_(outermost) {}
    Connection* connection_;
    std::string quoted_name_;
    // Began the transaction: ending it ends the transaction too.
    bool outermost_;
};

// Runs fn (answering a DbResult) inside a savepoint of that name: kept when fn succeeds and
// the release works, undone otherwise. Inside a caller's transaction it nests; on its own it
// is a transaction of its own, so a write and its read-back land together or not at all.
template <typename F>
auto in_savepoint(Connection& connection, std::string name, F&& fn) -> std::invoke_result_t<F&> {
    auto savepoint = NT_TRY(Savepoint::begin(connection, std::move(name)));
    auto result = fn();
    if (!result)
        return result;
    NT_TRY(savepoint.release());
    return result;
}

// The compact JSON array of the ids in list order ("[3,17,42]", "[]" for none), bound as
// one text parameter and read with "SELECT value FROM json_each(?1)".
std::string ids_to_json_sql_param(std::span<const std::int64_t> ids);

}  // namespace nt::db
