// The account.json reader on outside bytes: what reads is written back and reads as the
// same record.

#include <cstddef>
#include <cstdint>

#include "account/session.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto record = nt::account::deserialize_account_file(nt::fuzz::as_text(data, size));
    if (!record) {
        NT_FUZZ_CHECK(!record.error().message.empty());
        return;
    }
    const std::string text = nt::account::serialize_account_file(*record);
    const auto again = nt::account::deserialize_account_file(text);
    NT_FUZZ_CHECK(again.has_value());
    NT_FUZZ_CHECK(*again == *record);
    NT_FUZZ_CHECK(nt::account::serialize_account_file(*again) == text);
}
