// A received sealed library key (48 bytes after a 4-byte epoch): only what was sealed under the
// fixed wrapping key for that epoch and recipient opens, and it seals back to the same bytes.

#include <cstring>
#include <utility>

#include "fuzz_target.hpp"
#include "sync/identity.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::sync;
    if (size != 52)
        return;
    std::array<std::uint8_t, 32> wrap_bytes{};
    wrap_bytes.fill(0x5a);
    SecretKey wrap(wrap_bytes);
    DeviceId recipient{};
    recipient.fill(0x33);
    const std::uint32_t epoch = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                (std::uint32_t{data[2]} << 8) | data[3];
    Bytes48 sealed{};
    std::memcpy(sealed.data(), data + 4, 48);
    auto key = open_library_key(std::move(wrap), epoch, recipient, sealed);
    if (!key) {
        NT_FUZZ_CHECK(key.error() == CryptoError::CannotOpen);
        return;
    }
    NT_FUZZ_CHECK(seal_library_key(SecretKey(wrap_bytes), epoch, recipient, key->bytes()) == sealed);
}
