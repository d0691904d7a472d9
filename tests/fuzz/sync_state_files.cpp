// The readers of the sync state files, the account lookup's answer and the token's account on
// outside bytes; the first byte picks the reader. What reads is written back and reads as the
// same record.

#include <cstddef>
#include <cstdint>

#include "fuzz_target.hpp"
#include "sync_service/files.hpp"
#include "sync_service/identity.hpp"

namespace {

template <typename Parse, typename Write>
void round_trip(std::string_view text, Parse parse, Write write) {
    const auto record = parse(text);
    if (!record) {
        NT_FUZZ_CHECK(!record.error().message.empty());
        return;
    }
    const std::string written = write(*record);
    const auto again = parse(written);
    NT_FUZZ_CHECK(again.has_value());
    NT_FUZZ_CHECK(*again == *record);
    NT_FUZZ_CHECK(write(*again) == written);
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::sync_service;
    if (size == 0)
        return;
    const std::string_view text = nt::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 6) {
        case 0: round_trip(text, parse_json_sync_settings, serialize_sync_settings); break;
        case 1: round_trip(text, parse_json_sync_notices_file, serialize_sync_notices_file); break;
        case 2: round_trip(text, parse_json_sync_devices_file, serialize_sync_devices_file); break;
        case 3: round_trip(text, parse_json_StoredKey, serialize_StoredKey); break;
        case 4: {
            const auto answer = parse_json_AccountAnswer(text);
            NT_FUZZ_CHECK(answer.has_value() || !answer.error().message.empty());
            break;
        }
        default: {
            const auto account = account_id_from_token(text);
            if (account)
                NT_FUZZ_CHECK(!account->empty() && account->find('\0') == std::string::npos);
            break;
        }
    }
}
