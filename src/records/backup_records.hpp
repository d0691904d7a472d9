#pragma once

// The JSON forms of the library's backups: the backup copies the front end lists, the
// manifest inside a backup archive, the resume record of a multipart upload and the key
// file that holds a passphrase-protected archive key.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "records/backup_values.hpp"

namespace nt::records {

// ---- Backup copies of the library (written only) ----

enum class BackupKind : std::uint8_t { automatic, before_update, before_restore, other };

std::string_view backup_kind_name(BackupKind kind);

struct BackupCopy {
    std::string file_name;
    BackupKind kind = BackupKind::other;
    // Stored time stamp text.
    std::string created_at;
    std::uint64_t bytes = 0;
    // Bookmarks not in the trash; none when the copy could not be read.
    std::optional<std::uint32_t> bookmarks;

    friend bool operator==(const BackupCopy&, const BackupCopy&) = default;
};

// {"file_name","kind","created_at","bytes","bookmarks"}
void serialize_BackupCopy(json::JsonWriter& writer, const BackupCopy& copy);
// The answer of list_backups: a compact array in the given order.
std::string respond_backup_copies(std::span<const BackupCopy> copies);

// ---- Archive manifest (pretty layout) ----

struct Computer {
    std::string id;
    std::string name;
    friend bool operator==(const Computer&, const Computer&) = default;
};

// A SHA-256 digest as a manifest gives it. 64 lower-case hexadecimal digits are held as the
// 32 bytes they spell, since a manifest may list half a million files; any other text is
// held as it stands (it equals no digest, and is written back unchanged).
class Sha256Text {
  public:
    Sha256Text() = default;
    Sha256Text(std::string_view text);  // NOLINT: a digest is given as its text
    Sha256Text(const std::string& text) : Sha256Text(std::string_view(text)) {}  // NOLINT
    Sha256Text(const char* text) : Sha256Text(std::string_view(text)) {}         // NOLINT
    Sha256Text(const Sha256Text& other);
    Sha256Text& operator=(const Sha256Text& other);
    Sha256Text(Sha256Text&&) noexcept = default;
    Sha256Text& operator=(Sha256Text&&) noexcept = default;
    ~Sha256Text() = default;

    std::string text() const;
    friend bool operator==(const Sha256Text& a, const Sha256Text& b);

  private:
    std::array<std::uint8_t, 32> bytes_{};
    // Set (and the bytes unused) for a text that is not a lower-case hexadecimal digest;
    // none and `digest_` false for the empty text.
    std::unique_ptr<std::string> other_;
    bool digest_ = false;
};

struct ManifestFile {
    std::string path;
    std::uint64_t size = 0;
    // 64 lower-case hexadecimal digits.
    Sha256Text sha256;
    friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct Manifest {
    std::uint32_t schema = 1;
    std::string app_version;
    Computer computer;
    UtcTime created_at{};
    std::vector<ManifestFile> files;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

std::string serialize_Manifest(const Manifest& manifest);
json::ReadResult<Manifest> parse_json_Manifest(std::string_view text);

// ---- Multipart upload resume record (pretty layout) ----

struct DonePart {
    std::uint16_t number = 0;
    std::string etag;
    friend bool operator==(const DonePart&, const DonePart&) = default;
};

struct UploadState {
    std::uint32_t version = 1;
    std::string endpoint;
    std::string bucket;
    std::string key;
    std::uint64_t size = 0;
    // Nanoseconds since 1970-01-01T00:00:00Z; 0 for earlier times.
    std::uint64_t modified_ns = 0;
    std::uint64_t part_size = 0;
    std::string upload_id;
    std::vector<DonePart> parts;
    friend bool operator==(const UploadState&, const UploadState&) = default;
};

std::string serialize_UploadState(const UploadState& state);
json::ReadResult<UploadState> parse_json_UploadState(std::string_view text);

// ---- Key file (pretty layout) ----

// Base64 texts are kept as text here; the key-file code decodes and checks them.
struct Kdf {
    std::string name = "argon2id";
    std::uint32_t version = 19;
    std::uint32_t memory_kib = 0;
    std::uint32_t iterations = 0;
    std::uint32_t parallelism = 0;
    std::string salt;
    friend bool operator==(const Kdf&, const Kdf&) = default;
};

struct WrappedKey {
    std::string format = "noraltac-key/1";
    std::string id;
    std::string public_key;  // written under "public"
    Kdf kdf;
    std::string nonce;
    std::string private_key;  // written under "private": the sealed private key
    friend bool operator==(const WrappedKey&, const WrappedKey&) = default;
};

std::string serialize_WrappedKey(const WrappedKey& key);
json::ReadResult<WrappedKey> parse_json_WrappedKey(std::string_view text);

}  // namespace nt::records
