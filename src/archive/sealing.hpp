#pragma once

// Sealed archives: a backup archive encrypted to a bucket's X25519 public key, so that only
// the holder of the private key (kept in the bucket's passphrase-protected key file) reads it.
//
// File layout (offsets in bytes):
//     0   4  "NTA1"
//     4   1  version 1
//     5   8  key id: the first 8 bytes of SHA-256 of the recipient public key
//    13  32  ephemeral X25519 public key, made for this file alone
//    45  48  the 32-byte file key sealed with XChaCha20-Poly1305 under the wrap key
//    93  19  nonce prefix
//   112      chunks: 64 KiB pieces of the plain file, each sealed with the payload key under
//            the nonce prefix, the big-endian chunk number and a last-chunk flag, plus a tag
//
// wrap key    = HKDF-SHA256(salt: ephemeral public | recipient public, X25519 shared secret)
// payload key = HKDF-SHA256(salt: the whole 112-byte header, file key)
// so a changed header byte, a cut, an appended byte or chunks in another order all fail a tag.
//
// The routines block on file I/O: they run on the blocking pool, never on the runtime.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "records/bucket_entry.hpp"

namespace nt::archive {

using records::ArchivePublicKey;

// A key that opens archives. The private key is wiped when the pair goes.
struct ArchiveKeyPair {
    std::string id;
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 32> private_key{};

    ArchiveKeyPair() = default;
    ArchiveKeyPair(const ArchiveKeyPair&) = default;
    ArchiveKeyPair& operator=(const ArchiveKeyPair&) = default;
    ~ArchiveKeyPair();
};

// ---- Errors of sealing, opening and key files ----

struct WrongPassphrase {};
struct KeyMismatch {
    std::string archive_key;
    std::string given_key;
};
struct KeyFileIdMismatch {};
struct BadKeyFile {
    std::string reason;
};
struct NotAnArchive {};
struct UnsupportedVersion {
    std::uint8_t version = 0;
};
struct Damaged {};
struct TooLarge {};
struct Io {
    std::string message;
};

using SealError = std::variant<WrongPassphrase, KeyMismatch, KeyFileIdMismatch, BadKeyFile,
                               NotAnArchive, UnsupportedVersion, Damaged, TooLarge, Io>;

template <typename T>
using SealResult = Result<T, SealError>;

std::string fmt_seal_error(const SealError& error);

// ---- Files ----

constexpr std::size_t k_sealed_header_size = 112;
constexpr std::size_t k_sealed_piece_size = 65536;
constexpr std::size_t k_sealed_tag_size = 16;

// Seals the plain file at `source` for `recipient` into `destination`, which appears whole or
// not at all. The header's key id is computed from the key bytes, not taken from `id`.
SealResult<void> seal_archive(const ArchivePublicKey& recipient,
                              const std::filesystem::path& source,
                              const std::filesystem::path& destination);

// Opens the sealed file at `source` into `destination`. The plain bytes only ever land in a
// temporary file beside the destination, renamed onto it once the last tag checked out.
SealResult<void> open_sealed_archive(const ArchiveKeyPair& key, const std::filesystem::path& source,
                                     const std::filesystem::path& destination);

// The key id in a sealed file's header, so that the caller can fetch the matching key file
// before it asks for a passphrase.
SealResult<std::string> read_sealed_archive_key_id(const std::filesystem::path& source);

// HKDF-SHA256 (RFC 5869) with one expand block: 32 bytes.
std::array<std::uint8_t, 32> derive_archive_key(std::span<const std::uint8_t> salt,
                                                std::span<const std::uint8_t> input_key,
                                                std::string_view label);

// The key id of a public key: 16 lower-case hexadecimal digits.
std::string archive_key_id(const std::array<std::uint8_t, 32>& public_key);

}  // namespace nt::archive
