/*
 * Turns the sync engine's error into the text shown for it, and into a database error for code
 * that speaks only those. A wrapped database error gives its own message in the first case and
 * passes through whole in the second.
 */
#include "sync/store_error.hpp"

namespace nt::sync {

std::string SyncStoreError::message() const {
    struct Visitor {
        std::string operator()(const Database& e) const { return e.error.message; }
        std::string operator()(const NoSyncTables&) const {
            return "the library has no sync tables";
        }
        std::string operator()(const NotTurnedOn&) const {
            return "sync is not turned on for this library";
        }
        std::string operator()(const WrongReplica& e) const {
            return "the library is replica " + replica_id_text(e.stored) + ", not " +
                   replica_id_text(e.given);
        }
        std::string operator()(const Damaged& e) const { return "damaged sync data: " + e.text; }
    };
    // std::visit needs an overload for each alternative, so a new one without its text fails to
    // compile.
    return std::visit(Visitor{}, value);
}

DbError sync_library_error_to_sqlite_error(const SyncStoreError& error) {
    if (const auto* db = std::get_if<SyncStoreError::Database>(&error.value))
        return db->error;
    return DbError::other(error.message());
}

}  // namespace nt::sync
