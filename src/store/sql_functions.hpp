#pragma once

// The SQL functions every library connection carries: the library's triggers, views and
// queries call them, so a connection without them fails on its first write.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"

namespace nt::store {

// Registers nt_contains, nt_url_key, nt_domain, nt_index_now and nt_index_control (with a
// fresh index pause state, live), the sync engine's functions, and nt_sort_key and
// nt_site_key for "en". Stops at the first failure.
db::DbResult<void> register_library_sql_functions(db::Connection& connection);

// The sync engine's functions for this library's sync state; an engine failure becomes a
// database error carrying its text.
db::DbResult<void> attach_sync_functions_to_library(db::Connection& connection);

// "SELECT nt_index_control(1)" (pause) or "(0)" (resume): the ids of the bookmarks whose
// search and sort-key upkeep the triggers skipped since the last pause, ascending. A pause
// while paused hands back the ids so far and starts collecting afresh.
db::DbResult<std::vector<std::int64_t>> run_index_control(db::Connection& connection, bool pause);

// nt_sort_key and nt_site_key collating for the language, replacing earlier ones.
db::DbResult<void> register_sort_functions(db::Connection& connection,
                                           std::string_view language_tag);
// As above for the stored sort_language ("en" when it cannot be read).
db::DbResult<void> register_sort_functions_from_settings(db::Connection& connection);
inline db::DbResult<void> register_sort_functions_for_stored_language(db::Connection& connection) {
    return register_sort_functions_from_settings(connection);
}

// Recomputes title_key and site_key of every bookmark, trash included; answers the number
// of changed rows.
db::DbResult<std::int64_t> recompute_all_sort_keys(db::Connection& connection);

// Brings every sort key to the language: registers the sort functions for it, and unless
// the keys were already made for it with this build's collation data, recomputes them all
// in one transaction (the two sort indexes are dropped around the update and recreated
// from their stored definitions). Answers whether it recomputed. After a failure nothing
// stored has changed and the functions collate for the previously stored language again.
db::DbResult<bool> refresh_sort_keys(db::Connection& connection, std::string_view language_tag);

}  // namespace nt::store
