#pragma once

// Archive key pairs and the key file that keeps a bucket's private key: the private key sealed
// with XChaCha20-Poly1305 under a key derived from a passphrase with Argon2id, so that the
// archives can be restored on any computer that reaches the bucket and knows the passphrase.
// The costly step is Argon2id (64 MiB, three passes at the built-in cost): callers run these
// on the blocking pool.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "archive/sealing.hpp"
#include "records/backup_records.hpp"

namespace nt::archive {

struct ArchiveKey {
    ArchivePublicKey public_key;
    ArchiveKeyPair pair;
};

inline constexpr std::string_view k_key_file_format = "noraltac-key/1";

// The built-in Argon2id cost of new key files.
inline constexpr std::uint32_t k_key_file_memory_kib = 65536;
inline constexpr std::uint32_t k_key_file_iterations = 3;
inline constexpr std::uint32_t k_key_file_parallelism = 1;

// A new pair from 32 random bytes.
ArchiveKey generate_archive_key_pair();

ArchiveKeyPair archive_key_pair_from_private(const std::array<std::uint8_t, 32>& private_key);

// The key file of `pair`, whose public half `public_key` must be.
records::WrappedKey wrap_archive_key(const ArchiveKeyPair& pair, const ArchivePublicKey& public_key,
                                     std::string_view passphrase);

// Opens a key file with the passphrase; the first check that fails decides the error.
SealResult<ArchiveKey> read_key_file(const records::WrappedKey& file, std::string_view passphrase);

// A public key from its base64 text (white space around it is trimmed).
SealResult<ArchivePublicKey> decode_archive_public_key(std::string_view text);

// Argon2id (version 19) of the passphrase; nothing when the cost is not usable.
std::optional<std::array<std::uint8_t, 32>> derive_passphrase_key(
    std::string_view passphrase, std::span<const std::uint8_t, 16> salt, std::uint32_t memory_kib,
    std::uint32_t iterations, std::uint32_t parallelism);

}  // namespace nt::archive
