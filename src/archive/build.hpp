#pragma once

// Building a backup archive from the live data folder: private copies of the two databases,
// the offline copies read in place, every file measured for the manifest (written first)
// and measured again while it is copied, so that a file that changed in between ends the
// build. The target appears complete or not at all. Blocking: runs on the archive run's
// thread, never on the runtime.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_format.hpp"
#include "records/backup_records.hpp"

namespace nt::archive {

struct ArchiveSource {
    std::string name;
    std::filesystem::path path;
};

// Adds every kept regular file under `folder` (entry names `prefix` + "/" + ...), in byte
// order of the names at each level, depth first; links are skipped and never followed, and
// entries that are neither files nor folders (FIFOs, sockets, devices) are skipped and counted
// in `others`.
ArchiveResult<void> collect_archive_files(const std::filesystem::path& folder, const std::string& prefix,
                                          std::vector<ArchiveSource>& sources, std::size_t& others);

ArchiveResult<records::Manifest> build_archive(const std::filesystem::path& library,
                                               const records::Computer& computer,
                                               const std::filesystem::path& target);

}  // namespace nt::archive
