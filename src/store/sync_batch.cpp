#include "store/sync_batch.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "core/transaction.hpp"
#include "store/search_index.hpp"
#include "store/tags.hpp"

namespace nt::store {

namespace {

// The search index of a first sync sees most bookmarks twice: once when the bookmark
// arrives, and again when its tag links arrive in a later batch. Each second indexing
// leaves a deletion mark in an older segment, and with the index's own delete-merge rule
// those segments are rewritten whole, again and again, so a batch costs more the larger
// the library. A batch holds that rule off while it writes and gives it back afterwards
// (setting it flushes the batch's index rows first, under the rule held off); the marks
// still hide the replaced rows and later merges clear them.
constexpr std::string_view k_read_delete_merge =
    "SELECT coalesce((SELECT v FROM bookmarks_search_config WHERE k = 'deletemerge'), 10)";
constexpr std::string_view k_set_delete_merge =
    "INSERT INTO bookmarks_search (bookmarks_search, rank) VALUES ('deletemerge', ?1)";

}  // namespace

sync::SyncResult<sync::ApplyOutcome> apply_sync_batch_to_library(
    db::Connection& connection, std::span<const sync::Group> groups) {
    // The apply's own savepoint is the transaction: a savepoint nested in a BEGIN would make
    // SQLite journal every page the batch first touches, and each statement journal of the
    // batch's triggered writes walks that whole journal as it closes, so the cost of a batch
    // grew with the library.
    auto savepoint = NT_TRY_MAP(db::Savepoint::begin(connection, "noral_sync_apply"),
                                sync::SyncStoreError::database);
    // Declared after the savepoint, so on a failing path the upkeep resumes before the
    // rollback and the restored rows match their search rows again.
    const auto delete_merge = NT_TRY_MAP(
        connection.query_row(k_read_delete_merge,
                             [](const db::Row& row) { return row.get<std::int64_t>(0); }),
        sync::SyncStoreError::database);
    NT_TRY_MAP(connection.execute(k_set_delete_merge, std::int64_t{0}),
               sync::SyncStoreError::database);
    auto pause = NT_TRY_MAP(pause_search_index(connection), sync::SyncStoreError::database);
    auto outcome = NT_TRY(sync::apply_sync_changes_in_savepoint(connection, groups));
    NT_TRY_MAP(resume_search_index(std::move(pause), connection), sync::SyncStoreError::database);
    // Links bring no names, so only collection, tag and feed writes can leave a tag name to
    // tidy.
    if (outcome.structure_changed)
        clean_tags_after_sync_batch(connection);
    NT_TRY_MAP(connection.execute(k_set_delete_merge, delete_merge),
               sync::SyncStoreError::database);
    NT_TRY_MAP(savepoint.release(), sync::SyncStoreError::database);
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
