// A relay control text: it reads or is refused; what reads is written and read back as the same
// message, and the welcome test agrees with the reader.

#include <variant>

#include "fuzz_target.hpp"
#include "sync/control.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::sync;
    const auto text = nt::fuzz::as_text(data, size);
    auto message = parse_control_message(text);
    const bool welcome = is_relay_welcome(text);
    if (!message) {
        NT_FUZZ_CHECK(!welcome);
        if (size > MAX_CONTROL_TEXT_BYTES)
            NT_FUZZ_CHECK(message.error() == CodecError::too_large());
        return;
    }
    NT_FUZZ_CHECK(welcome == std::holds_alternative<control::Welcome>(*message));
    const auto written = serialize_control_message(*message);
    auto again = parse_control_message(written);
    NT_FUZZ_CHECK(again.has_value() && *again == *message);
}
