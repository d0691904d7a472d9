// A received pairing body: it reads or is refused with one codec error; what reads packs again
// within the pairing bound and reads back as the same message.

#include "fuzz_target.hpp"
#include "sync/pairing_messages.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::sync;
    auto message = unpack_pair_message({data, size});
    if (!message) {
        NT_FUZZ_CHECK(!fmt_codec_error(message.error()).empty());
        return;
    }
    NT_FUZZ_CHECK(pair_message_json(*message).size() <= k_max_pair_json_bytes);
    auto packed = pack_pair_message(*message);
    NT_FUZZ_CHECK(packed.has_value());
    auto again = unpack_pair_message(*packed);
    NT_FUZZ_CHECK(again.has_value() && *again == *message);
}
