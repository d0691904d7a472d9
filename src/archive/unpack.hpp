#pragma once

// Checking an archive against its own manifest while unpacking it into a staging folder.
// Nothing from the archive gets its final name before its size and SHA-256 checked out, no
// entry name can lead outside the staging folder, and a failed unpack removes everything it
// made. Blocking: runs on the blocking pool.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/archive_format.hpp"
#include "records/backup_records.hpp"

namespace nt::archive {

// What one unpack has made so far, undone newest first when it fails.
struct UnpackCleanup {
    std::vector<std::filesystem::path> written_files;
    std::vector<std::filesystem::path> created_folders;
};

// The entry name as a relative path of plain components, or nothing when it is not one
// (empty, absolute, with "\", NUL or ":", or with an empty, "." or ".." component).
std::optional<std::filesystem::path> safe_relative_archive_path(std::string_view name);

// Creates the folder and its missing ancestors one level at a time, outermost first,
// recording each in `cleanup` as soon as it exists.
ArchiveResult<void> create_missing_folders_outermost_first(UnpackCleanup& cleanup,
                                                           const std::filesystem::path& folder);

inline constexpr std::uint64_t k_manifest_limit = 67108864;

// The manifest of an archive alone, read as the unpack reads it (first entry, size cap).
ArchiveResult<records::Manifest> read_archive_manifest(const std::filesystem::path& archive);

ArchiveResult<records::Manifest> unpack_archive_to_staging(const std::filesystem::path& archive,
                                                           const std::filesystem::path& staging);

}  // namespace nt::archive
