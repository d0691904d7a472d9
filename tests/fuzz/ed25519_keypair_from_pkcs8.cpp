// A stored identity document: only the exact 83-byte layout whose public key is its seed's
// loads, and a loaded key signs what it verifies.

#include <cstring>

#include "fuzz_target.hpp"
#include "sync/identity.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::sync;
    auto pair = ed25519_keypair_from_pkcs8({data, size});
    if (!pair) {
        NT_FUZZ_CHECK(pair.error() == CryptoError::BadKey);
        return;
    }
    NT_FUZZ_CHECK(size == k_identity_document_bytes);
    NT_FUZZ_CHECK(std::memcmp(pair->public_key().data(), data + 51, 32) == 0);
    const std::uint8_t message[] = {1, 2, 3};
    NT_FUZZ_CHECK(ed25519_verify(pair->public_key(), message, ed25519_sign(*pair, message)).has_value());
}
