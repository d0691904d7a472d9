#pragma once

// A storage bucket kept as a backup place in the backup-folder state: its entry, the last
// problem met with it, and the text form of the public key its archives are sealed to.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/result.hpp"
#include "records/backup_values.hpp"
#include "records/bucket_settings.hpp"

namespace nt::records {

enum class BucketProblem : std::uint8_t { wrong_keys, no_bucket, offline, refused, keyring };

std::string_view bucket_problem_name(BucketProblem problem);
json::ReadResult<BucketProblem> read_BucketProblem(const nlohmann::json& value);

// ---- Archive public key ----

struct ArchivePublicKey {
    std::array<std::uint8_t, 32> bytes{};
    // 16 lower-case hexadecimal digits: the first 8 bytes of the key's SHA-256 digest.
    std::string id;

    friend bool operator==(const ArchivePublicKey&, const ArchivePublicKey&) = default;
};

// The key id of 32 public key bytes.
std::string archive_key_id(const std::array<std::uint8_t, 32>& bytes);
// Standard base64 with "=" padding (44 characters).
std::string encode_archive_public_key(const std::array<std::uint8_t, 32>& bytes);
// Trims white space at both ends, then requires standard base64 ("public key is not
// base64") of exactly 32 bytes ("public key is not 32 bytes").
TextResult<ArchivePublicKey> decode_archive_public_key(std::string_view text);

// ---- Bucket entry ----

struct BucketEntry {
    std::string id;
    BucketKind kind = BucketKind::bucket;
    BucketSettings bucket;
    std::string computer;
    std::optional<ArchivePublicKey> public_key;
    std::optional<UtcTime> last_copy;
    std::optional<std::uint64_t> size;
    bool failed = false;
    std::optional<BucketProblem> problem;
    std::vector<std::string> written;
    std::optional<std::string> fingerprint;
    std::optional<UtcTime> checked;

    friend bool operator==(const BucketEntry&, const BucketEntry&) = default;
};

// From an object (id, kind, bucket and computer required; the rest defaulted, null giving
// none for the optional ones) or an array of 4 to 12 values in member order. The value is
// left as it was, so a caller may try another form on it.
json::ReadResult<BucketEntry> read_BucketEntry(const nlohmann::json& value);
// The object value of the entry with all twelve keys, absent values as null.
nlohmann::json BucketEntry_to_value(const BucketEntry& entry);

}  // namespace nt::records
