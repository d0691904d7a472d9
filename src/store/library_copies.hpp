#pragma once

// Copies of the library file written beside the data: the safety copy taken before a
// schema update, and the pruning of older ones.

#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace nt::store {

// Writes a consistent snapshot of the connection's database to `target` through a partial
// file ("<target stem>.db.partial") renamed into place; the partial file never survives a
// failure. The target's folder is created (0700) when missing.
TextResult<void> vacuum_library_into(db::Connection& connection,
                                     const std::filesystem::path& target);

// "noraltac.before-v<target>.db" in the backups folder.
std::filesystem::path pre_update_copy_path(const std::filesystem::path& backups_folder,
                                           std::int64_t target_version);

// The safety copy before migrating to `target_version`; answers its path.
TextResult<std::filesystem::path> backup_library_before_migration(
    db::Connection& connection, const std::filesystem::path& backups_folder,
    std::int64_t target_version);

// Deletes the pre-update copies named with versions 1 .. target - 2; failures are ignored.
void prune_pre_update_copies(const std::filesystem::path& backups_folder,
                             std::int64_t target_version);

}  // namespace nt::store
