#pragma once

// The resume record of a multipart upload, kept in a small JSON file beside the caller's
// staging files, so that an upload broken off continues with the parts not yet stored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "records/backup_records.hpp"

namespace nt::backup {

struct BucketHandle;

// The record is the one the records library reads and writes.
using records::DonePart;
using records::UploadState;

// The record of the text, whatever its version; nothing when it does not read.
std::optional<UploadState> read_upload_state_text(std::string_view text);
// The indented JSON text the file holds.
std::string upload_state_text(const UploadState& state);

// Nothing when the file is missing, does not read, or is of a version other than 1.
std::optional<UploadState> read_saved_upload_state(const std::filesystem::path& path);
// Through a hidden temporary in the same folder, flushed, then renamed over the file.
TextResult<void> write_upload_state(const std::filesystem::path& path, const UploadState& state);
UploadState new_upload_state(const BucketHandle& handle, std::string key, std::uint64_t size,
                             std::uint64_t modified_ns, std::string upload_id);

}  // namespace nt::backup
