#pragma once

// What the building and the unpacking of backup archives share: the errors, the per-entry
// ZIP settings, the leave-out rule and the reader that measures entries on both sides.
//
// An archive is one ZIP file: "manifest.json" first (every other entry with its size and
// SHA-256), then "noraltac.db", "feeds.db" when the feed cache could be copied, then the
// files under "offline/" in byte order of their names, depth first.

#include <openssl/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/result.hpp"

namespace nt::archive {

struct NoSnapshot {
    std::string name;
    std::string reason;
};
struct FileFailed {
    std::string path;
    std::string message;
};
struct ZipFailed {
    std::string message;
};
struct ChangedDuringBuild {
    std::string name;
};
struct BadManifest {
    std::string reason;
};
struct UnsafePath {
    std::string name;
};
struct ManifestMismatch {
    std::string reason;
};

using ArchiveError = std::variant<NoSnapshot, FileFailed, ZipFailed, ChangedDuringBuild,
                                  BadManifest, UnsafePath, ManifestMismatch>;

template <typename T>
using ArchiveResult = Result<T, ArchiveError>;

std::string fmt_archive_error(const ArchiveError& error);

// FileFailed with the path's display text (what cannot be shown becomes U+FFFD).
ArchiveError archive_file_error(const std::filesystem::path& path, std::error_code error);
ArchiveError archive_zip_error(std::string message);

// The name in double quotes, with \" \\ \t \r \n \0 and \u{...} for other control and
// unprintable characters.
std::string quoted_literal(std::string_view name);

// ---- Entries ----

// Pictures and already compressed files are stored; everything else is deflated at level 6.
bool is_stored_entry(std::string_view name);

// Whether a file of the data folder stays out of archives: caches, backups, sync and account
// state, logs beside databases, and unfinished or set-aside offline copies.
bool is_left_out_of_archive(std::string_view name);

// Sizes from this one on need the ZIP64 form.
inline constexpr std::uint64_t k_zip64_from = 0xFFFFFFFFu;

// SHA-256 over bytes given piece by piece, by OpenSSL, which uses the processor's SHA
// instructions (several times the speed of a portable one: every archived byte passes
// through it twice when an archive is built, and once more when it is checked).
class Sha256 {
  public:
    Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    void update(std::span<const std::uint8_t> bytes);
    // The digest as 64 lower-case hexadecimal digits; the state is spent.
    std::string finish();

  private:
    EVP_MD_CTX* context_;
};

// Reads a file descriptor in the caller's steps, feeding SHA-256 and counting the bytes.
class HashingReader {
  public:
    explicit HashingReader(int fd);
    // Bytes read into `buffer`, 0 at the end; interrupted reads are retried.
    Result<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer);
    std::uint64_t count() const { return count_; }
    // The digest as 64 lower-case hexadecimal digits; the reader is spent.
    std::string finish();

  private:
    int fd_;
    Sha256 state_;
    std::uint64_t count_ = 0;
};

inline constexpr std::size_t k_copy_step = 8192;

}  // namespace nt::archive
