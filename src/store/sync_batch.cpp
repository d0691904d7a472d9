#include "store/sync_batch.hpp"

#include <cstdio>
#include <string>

#include "core/transaction.hpp"
#include "store/search_index.hpp"
#include "store/tags.hpp"

namespace nt::store {

sync::SyncResult<sync::ApplyOutcome> apply_sync_batch_to_library(
    db::Connection& connection, std::span<const sync::Group> groups) {
    auto transaction = NT_TRY_MAP(db::Transaction::begin(connection), sync::SyncStoreError::database);
    // Declared after the transaction, so on a failing path the upkeep resumes before the
    // rollback and the restored rows match their search rows again.
    auto pause = NT_TRY_MAP(pause_search_index(connection), sync::SyncStoreError::database);
    auto outcome = NT_TRY(sync::apply_sync_changes(connection, groups));
    NT_TRY_MAP(resume_search_index(std::move(pause), connection), sync::SyncStoreError::database);
    // Links bring no names, so only collection, tag and feed writes can leave a tag name to
    // tidy.
    if (outcome.structure_changed)
        clean_tags_after_sync_batch(connection);
    NT_TRY_MAP(transaction.commit(), sync::SyncStoreError::database);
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
