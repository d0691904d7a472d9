#pragma once

// The library copies in the backups folder as the backup page lists them, and the one
// copy a name from the page may lead to.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "records/backup_records.hpp"

namespace nt::library_io {

// Every "noraltac.*.db" file of the folder that reads as an entry, newest first; an
// unreadable folder lists nothing.
std::vector<records::BackupCopy> list_backup_copies(const std::filesystem::path& backups_folder);

// One copy file anywhere on disk; none when its name or details cannot be read. The
// bookmark count is read through the store's hardened open of outside files, and is none
// when the file is no library.
std::optional<records::BackupCopy> read_backup_copy_entry(const std::filesystem::path& path);

// The copy a name from the page names: a bare copy file name of an existing regular file
// in the folder; none otherwise.
std::optional<std::filesystem::path> backup_copy_path(const std::filesystem::path& backups_folder,
                                                      std::string_view file_name);

struct BackupFolderFigures {
    std::uint64_t copies = 0;
    std::uint64_t bytes = 0;
    std::optional<std::chrono::sys_seconds> newest_automatic;
};
BackupFolderFigures summarize_backup_folder(const std::filesystem::path& folder);

}  // namespace nt::library_io
