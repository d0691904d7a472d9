/*
 * Seals a private key under a passphrase and opens it again. Both directions derive the passphrase
 * key through derive_into and authenticate the bytes from bound_data, so a change to either helper
 * shuts existing key files out. Writing uses the built-in cost and records it in the file; reading
 * uses the recorded cost, once it is within the limits. A bad file or passphrase comes back as an
 * error value, while a caller's mistake or a library that does not start ends the process.
 */
#include "archive/key_file.hpp"

#include <argon2.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/secret.hpp"
#include "core/uid.hpp"
#include "records/base64.hpp"

namespace nt::archive {

namespace {

constexpr std::uint32_t k_argon2_version = 19;
// 1048576 KiB is 1 GiB. These three limits bound what a key file can make read_key_file spend
// before the passphrase is tested; the built-in cost has to stay within them, or new files could
// not be read back.
constexpr std::uint32_t k_memory_limit_kib = 1048576;
constexpr std::uint32_t k_iterations_limit = 16;
constexpr std::uint32_t k_parallelism_limit = 16;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "noraltac: %s\n", what);
    std::abort();
}

void ensure_sodium() {
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure. The static runs it once, even when several threads arrive together.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        fault("the crypto library did not start");
}

// The sealed private key is bound to its format and public key.
std::array<std::uint8_t, 46> bound_data(const std::array<std::uint8_t, 32>& public_key) {
    // 14 bytes of format text and 32 of key fill the 46 exactly; a longer format string needs a
    // larger array.
    std::array<std::uint8_t, 46> data{};
    std::memcpy(data.data(), k_key_file_format.data(), k_key_file_format.size());
    std::memcpy(data.data() + k_key_file_format.size(), public_key.data(), public_key.size());
    return data;
}

// Argon2 wants at least 8 KiB for each lane: with 4 lanes, 31 KiB gives 31 / 8 = 3 and is refused,
// 32 KiB gives 4 and passes.
bool usable_cost(std::uint32_t memory_kib, std::uint32_t iterations, std::uint32_t parallelism) {
    return iterations != 0 && parallelism != 0 && parallelism <= 16777215 && memory_kib >= 8 &&
           memory_kib / 8 >= parallelism;
}

bool derive_into(std::uint8_t* out, std::string_view passphrase, std::span<const std::uint8_t, 16> salt,
                 std::uint32_t memory_kib, std::uint32_t iterations, std::uint32_t parallelism) {
    if (!usable_cost(memory_kib, iterations, parallelism))
        return false;
    // This call computes version 19 of the algorithm, which is why the version is recorded and
    // checked but not passed. It can still fail on a usable cost, for one when the memory cannot
    // be allocated.
    return argon2id_hash_raw(iterations, memory_kib, parallelism, passphrase.data(),
                             passphrase.size(), salt.data(), salt.size(), out, 32) == ARGON2_OK;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> derive_passphrase_key(
    std::string_view passphrase, std::span<const std::uint8_t, 16> salt, std::uint32_t memory_kib,
    std::uint32_t iterations, std::uint32_t parallelism) {
    std::array<std::uint8_t, 32> key{};
    if (!derive_into(key.data(), passphrase, salt, memory_kib, iterations, parallelism))
        return std::nullopt;
    return key;
}

ArchiveKeyPair archive_key_pair_from_private(const std::array<std::uint8_t, 32>& private_key) {
    ensure_sodium();
    ArchiveKeyPair pair;
    pair.private_key = private_key;
    // The public half is computed, not taken from the caller, so both halves and the id agree.
    crypto_scalarmult_base(pair.public_key.data(), pair.private_key.data());
    pair.id = archive_key_id(pair.public_key);
    return pair;
}

ArchiveKey generate_archive_key_pair() {
    Secret<32> private_key;
    fill_random(private_key.data(), private_key.size());
    ArchiveKey key;
    key.pair = archive_key_pair_from_private(private_key.bytes());
    key.public_key.bytes = key.pair.public_key;
    key.public_key.id = key.pair.id;
    return key;
}

SealResult<ArchivePublicKey> decode_archive_public_key(std::string_view text) {
    auto key = records::decode_archive_public_key(text);
    if (!key)
        return std::unexpected(BadKeyFile{std::move(key.error().message)});
    return std::move(*key);
}

records::WrappedKey wrap_archive_key(const ArchiveKeyPair& pair, const ArchivePublicKey& public_key,
                                     std::string_view passphrase) {
    ensure_sodium();
    // The file is built from `pair` alone; a differing `public_key` means that the caller mixed up
    // two keys.
    if (public_key.id != pair.id || public_key.bytes != pair.public_key)
        fault("wrap: the public key is not the private key's");
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 24> nonce{};
    fill_random(salt.data(), salt.size());
    fill_random(nonce.data(), nonce.size());
    Secret<32> passphrase_key;
    if (!derive_into(passphrase_key.data(), passphrase, salt, k_key_file_memory_kib,
                     k_key_file_iterations, k_key_file_parallelism))
        fault("the passphrase key could not be derived at the built-in cost");
    std::array<std::uint8_t, 48> sealed{};
    const auto bound = bound_data(pair.public_key);
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, pair.private_key.data(),
                                               pair.private_key.size(), bound.data(), bound.size(),
                                               nullptr, nonce.data(), passphrase_key.data());
    records::WrappedKey file;
    file.format = std::string(k_key_file_format);
    file.id = pair.id;
    file.public_key = records::encode_base64(pair.public_key);
    file.kdf.name = "argon2id";
    file.kdf.version = k_argon2_version;
    file.kdf.memory_kib = k_key_file_memory_kib;
    file.kdf.iterations = k_key_file_iterations;
    file.kdf.parallelism = k_key_file_parallelism;
    file.kdf.salt = records::encode_base64(salt);
    file.nonce = records::encode_base64(nonce);
    file.private_key = records::encode_base64(sealed);
    return file;
}

SealResult<ArchiveKey> read_key_file(const records::WrappedKey& file, std::string_view passphrase) {
    ensure_sodium();
    if (file.format != k_key_file_format)
        return std::unexpected(BadKeyFile{"unknown format"});
    ArchivePublicKey public_key = NT_TRY(decode_archive_public_key(file.public_key));
    if (file.id != public_key.id)
        return std::unexpected(KeyFileIdMismatch{});
    const records::Kdf& kdf = file.kdf;
    if (kdf.name != "argon2id" || kdf.version != k_argon2_version)
        return std::unexpected(BadKeyFile{"unknown key derivation"});
    // Has to come before derive_into, which sets no upper bound on memory or iterations.
    if (kdf.memory_kib > k_memory_limit_kib || kdf.iterations > k_iterations_limit ||
        kdf.parallelism > k_parallelism_limit)
        return std::unexpected(BadKeyFile{"key derivation cost beyond the limits"});
    // The sizes are settled here because first<16>() and the decryption below take fixed lengths
    // without checking them.
    const auto salt = records::decode_base64(kdf.salt);
    if (!salt || salt->size() != 16)
        return std::unexpected(BadKeyFile{"salt"});
    const auto nonce = records::decode_base64(file.nonce);
    if (!nonce || nonce->size() != 24)
        return std::unexpected(BadKeyFile{"nonce"});
    const auto sealed = records::decode_base64(file.private_key);
    if (!sealed || sealed->size() != 48)
        return std::unexpected(BadKeyFile{"private key"});

    Secret<32> passphrase_key;
    if (!derive_into(passphrase_key.data(), passphrase, bytes_of(*salt).first<16>(), kdf.memory_kib,
                     kdf.iterations, kdf.parallelism))
        return std::unexpected(BadKeyFile{"invalid key derivation cost"});
    Secret<32> private_key;
    const auto bound = bound_data(public_key.bytes);
    // The tag fails alike for a wrong passphrase and for an altered salt, nonce or sealed key, so
    // all of these are reported as a wrong passphrase.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            private_key.data(), nullptr, nullptr, bytes_of(*sealed).data(), sealed->size(),
            bound.data(), bound.size(), bytes_of(*nonce).data(), passphrase_key.data()) != 0)
        return std::unexpected(WrongPassphrase{});
    passphrase_key.wipe();
    ArchiveKey key;
    key.pair = archive_key_pair_from_private(private_key.bytes());
    // Decryption does not show that the private key belongs to the stated public key; recomputing
    // the public half does.
    if (key.pair.id != file.id || key.pair.public_key != public_key.bytes)
        return std::unexpected(KeyFileIdMismatch{});
    key.public_key = std::move(public_key);
    return key;
}

}  // namespace nt::archive
