// The deletion function's answers on an outside body: the first byte picks the status
// (200 + byte), the rest is the body. DeletionInfo and DeletionState read or refuse and
// what reads is written in its own form; map_deletion_error always gives a refusal with
// its reason.

#include <cstddef>
#include <cstdint>

#include "account/client.hpp"
#include "account/deletion.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return;
    const auto status = static_cast<std::uint16_t>(200 + data[0] * 2);
    const auto body = nt::account::read_answer_body(nt::fuzz::as_text(data + 1, size - 1), true);
    if (const auto info = nt::account::read_deletion_info(body)) {
        NT_FUZZ_CHECK(body.is_object());
        const auto again = nt::account::read_deletion_info(
            nlohmann::json::parse(nt::account::deletion_info_json(*info)));
        NT_FUZZ_CHECK(again.has_value() && *again == *info);
    }
    if (const auto state = nt::account::read_deletion_state(body)) {
        const auto again = nt::account::read_deletion_state(
            nlohmann::json::parse(nt::account::deletion_state_json(*state)));
        NT_FUZZ_CHECK(again.has_value() && *again == *state);
        NT_FUZZ_CHECK(state->status != nt::records::DeletionStatus::scheduled || state->delete_at);
    }
    const auto error = nt::account::map_deletion_error(status, body);
    NT_FUZZ_CHECK(error.detail.has_value());
    NT_FUZZ_CHECK(!error.message.empty());
}
