#pragma once

// Applying a batch of changes from the other devices to the library: one transaction, the
// search index paused while the engine writes and caught up once at the end, and the tag
// names tidied when records other than bookmarks changed.

#include <span>

#include "core/sqlite.hpp"
#include "sync/apply.hpp"
#include "sync/protocol.hpp"
#include "sync/store_error.hpp"

namespace nt::store {

// The engine's outcome, unchanged. Every failure rolls the whole batch back; the engine's
// own errors come back as they are, the transaction's and the index's as database errors.
sync::SyncResult<sync::ApplyOutcome> apply_sync_batch_to_library(db::Connection& connection,
                                                                 std::span<const sync::Group> groups);

// Tidies the tag names inside a savepoint of the running transaction. Never fails: a
// failure is undone and written to standard error.
void clean_tags_after_sync_batch(db::Connection& connection);

}  // namespace nt::store
