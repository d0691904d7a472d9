// The reader of the secrets file on outside bytes: what reads is written back to text that
// reads as the same map.

#include <cstddef>
#include <cstdint>

#include "platform/secrets.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto text = nt::fuzz::as_text(data, size);
    auto map = nt::platform::deserialize_secret_map(text);
    if (!map) {
        NT_FUZZ_CHECK(!map.error().message.empty());
        return;
    }
    auto again = nt::platform::deserialize_secret_map(nt::platform::serialize_secret_map(*map));
    NT_FUZZ_CHECK(again.has_value());
    NT_FUZZ_CHECK(*again == *map);
}
