#pragma once

// What survives a replacement of the library's content: the purges of the replaced
// library (its tombstones, and fresh uids for restored records it had deleted for good)
// and, for a library that took part in sync, its sync setup.

#include <cstdint>
#include <filesystem>

#include "core/sqlite.hpp"
#include "store/library_restore.hpp"

namespace nt::library_io {

// Copies the tombstones of the replaced library (read from its before-restore copy, opened
// as an outside file) into the restored content, then gives every restored bookmark,
// collection, tag and feed whose uid is tombstoned a fresh uid. A replaced library whose
// tombstones cannot be read is reported on standard error and the fresh uids are still
// given. Answers how many uids were renewed.
db::DbResult<std::uint64_t> carry_over_replaced_library_purges(db::Connection& restored,
                                                               const std::filesystem::path& replaced);

// Sets sync up again for the restored content of a library that was a replica: clears its
// sync state, writes the kept sync_meta rows back, keeps the replaced library's live
// bookmarks that the new content lacks in the trash, carries its purges over, and installs
// it as a new replica with a fresh baseline. Runs inside the caller's transaction. Answers
// how many bookmarks went to the trash (0 when that step failed, which is only reported).
db::DbResult<std::uint64_t> carry_over_replaced_library(db::Connection& restored,
                                                        const store::SyncSettings& settings,
                                                        const std::filesystem::path& replaced);

// Both carry-overs as the store's backup restores take them.
store::ReplacedLibraryCarryOver replaced_library_carry_over();

}  // namespace nt::library_io
