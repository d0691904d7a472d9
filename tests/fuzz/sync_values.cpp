// The base64 and UUID readers of sync records, on any string: the first byte picks the reader
// (0: 32 bytes, 1: 48, 2: 64, otherwise an id). What reads is written back in the one
// canonical text, which reads as the same value; base64 that reads was already canonical.

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "sync/values.hpp"

namespace {
template <std::size_t N>
void bytes_case(const std::string& text) {
    using namespace nt::sync;
    auto b = decode_fixed_bytes<N>(nlohmann::json(text));
    if (!b) {
        NT_FUZZ_CHECK(!b.error().message.empty());
        return;
    }
    NT_FUZZ_CHECK(encode_fixed_bytes(*b) == text);
}
}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::sync;
    if (size == 0)
        return;
    const std::string text(nt::fuzz::as_text(data + 1, size - 1));
    switch (data[0]) {
        case 0: bytes_case<32>(text); return;
        case 1: bytes_case<48>(text); return;
        case 2: bytes_case<64>(text); return;
        default: break;
    }
    auto id = read_uuid_text(nlohmann::json(text));
    if (!id) {
        NT_FUZZ_CHECK(id.error().message.starts_with("UUID parsing failed: "));
        return;
    }
    const auto written = uuid_text(*id);
    NT_FUZZ_CHECK(written.size() == 36);
    NT_FUZZ_CHECK(read_uuid_text(nlohmann::json(written)).value() == *id);
}
