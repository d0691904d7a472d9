#pragma once

#include <expected>
#include <string>
#include <variant>

#include "core/db_error.hpp"
#include "sync/replica_id.hpp"

namespace nt::sync {

// The error of every operation of the sync engine on the library.
struct SyncStoreError {
    struct Database {
        DbError error;
    };
    struct NoSyncTables {};
    struct NotTurnedOn {};
    struct WrongReplica {
        ReplicaId stored;
        ReplicaId given;
    };
    struct Damaged {
        std::string text;
    };
    using Variant = std::variant<Database, NoSyncTables, NotTurnedOn, WrongReplica, Damaged>;

    Variant value;

    static SyncStoreError database(DbError error) { return {Database{std::move(error)}}; }
    static SyncStoreError no_sync_tables() { return {NoSyncTables{}}; }
    static SyncStoreError not_turned_on() { return {NotTurnedOn{}}; }
    static SyncStoreError wrong_replica(const ReplicaId& stored, const ReplicaId& given) {
        return {WrongReplica{stored, given}};
    }
    static SyncStoreError damaged(std::string text) { return {Damaged{std::move(text)}}; }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }

    // The text shown for the error.
    std::string message() const;
};

template <typename T>
using SyncResult = std::expected<T, SyncStoreError>;

inline std::unexpected<SyncStoreError> sync_db_error(DbError error) {
    return std::unexpected(SyncStoreError::database(std::move(error)));
}

// For the library's own code paths, which speak database errors: a database error passes
// through unchanged; any other engine error becomes one that carries its text.
DbError sync_library_error_to_sqlite_error(const SyncStoreError& error);

}  // namespace nt::sync
