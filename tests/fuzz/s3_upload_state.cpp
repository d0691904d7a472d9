// The resume state of a multipart upload. Whatever reads must write back to a text that
// reads as the same record.

#include <cstddef>
#include <cstdint>

#include "backup/s3_upload_state.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto text = nt::fuzz::as_text(data, size);
    if (auto state = nt::backup::read_upload_state_text(text)) {
        const auto again = nt::backup::read_upload_state_text(nt::backup::upload_state_text(*state));
        NT_FUZZ_CHECK(again && *again == *state);
    }
}
