#include "store/sync_batch.hpp"

#include <cstdio>
#include <string>

#include "core/transaction.hpp"
#include "store/search_index.hpp"
#include "store/tags.hpp"

namespace nt::store {

sync::SyncResult<sync::ApplyOutcome> apply_sync_batch_to_library(
    db::Connection& connection, std::span<const sync::Group> groups) {
    // The apply's own savepoint is the transaction: a savepoint nested in a BEGIN would make
    // SQLite journal every page the batch first touches, and each statement journal of the
    // batch's triggered writes walks that whole journal as it closes, so the cost of a batch
    // grew with the library.
    const bool already = connection.in_transaction();
    auto savepoint = db::Savepoint::begin(connection, "noral_sync_apply");
    if (!savepoint) {
        if (!already && connection.in_transaction())
            (void)connection.exec_batch("ROLLBACK");
        return std::unexpected(sync::SyncStoreError::database(savepoint.error()));
    }
    // Declared after the savepoint, so on a failing path the upkeep resumes before the
    // rollback and the restored rows match their search rows again.
    auto pause = NT_TRY_MAP(pause_search_index(connection), sync::SyncStoreError::database);
    auto outcome = NT_TRY(sync::apply_sync_changes_in_savepoint(connection, groups));
    NT_TRY_MAP(resume_search_index(std::move(pause), connection), sync::SyncStoreError::database);
    // Links bring no names, so only collection, tag and feed writes can leave a tag name to
    // tidy.
    if (outcome.structure_changed)
        clean_tags_after_sync_batch(connection);
    NT_TRY_MAP(savepoint->release(), sync::SyncStoreError::database);
    return outcome;
}

void clean_tags_after_sync_batch(db::Connection& connection) {
    auto cleaned = db::in_savepoint(connection, "noral_sync_tag_names",
                                    [&]() -> db::DbResult<std::size_t> {
                                        return clean_tag_names(connection);
                                    });
    if (!cleaned)
        std::fprintf(stderr, "The tag names of a sync batch were not cleaned: %s\n",
                     cleaned.error().message.c_str());
}

}  // namespace nt::store
