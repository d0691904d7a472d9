// A key file's JSON text, read with the passphrase "fuzz": every file gives a key pair or
// one of the key-file errors, and a pair that opens matches the file's id and public key.
// Files that ask for more than 256 KiB or one pass are left at the cost checks: the
// derivation itself would only slow the engine down.

#include <cstddef>
#include <cstdint>

#include "archive/key_file.hpp"
#include "records/backup_records.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    auto file = nt::records::parse_json_WrappedKey(nt::fuzz::as_text(data, size));
    if (!file)
        return;
    if (file->kdf.memory_kib > 256 || file->kdf.iterations > 1) {
        if (file->kdf.memory_kib <= 1048576 && file->kdf.iterations <= 16 && file->kdf.parallelism <= 16)
            return;
    }
    const auto key = nt::archive::read_key_file(*file, "fuzz");
    if (key) {
        NT_FUZZ_CHECK(key->pair.id == file->id && key->public_key.id == file->id);
        NT_FUZZ_CHECK(key->pair.public_key == key->public_key.bytes);
        NT_FUZZ_CHECK(nt::archive::archive_key_pair_from_private(key->pair.private_key).public_key == key->pair.public_key);
    } else {
        NT_FUZZ_CHECK(!nt::archive::fmt_seal_error(key.error()).empty());
    }
}
