// The request line of the capture socket: any bytes give an envelope or a refusal; an
// accepted envelope written out again reads back with the same caller, the same side
// (assistant or extension), and a readable extension message stays readable.

#include <cstddef>
#include <cstdint>

#include "capture/extension_messages.hpp"
#include "core/json_write.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = nt::fuzz::as_text(data, size);
    auto envelope = nt::capture::parse_json_Envelope(line);
    if (!envelope)
        return;
    NT_FUZZ_CHECK(envelope->assistant != envelope->extension.has_value());
    nt::json::JsonWriter w;
    w.begin_object();
    w.key("caller").optional_string(envelope->caller);
    w.key("message").value(envelope->message);
    w.end_object();
    auto again = nt::capture::parse_json_Envelope(w.take());
    NT_FUZZ_CHECK(again.has_value());
    NT_FUZZ_CHECK(again->caller == envelope->caller);
    NT_FUZZ_CHECK(again->assistant == envelope->assistant);
    if (envelope->extension && envelope->extension->has_value())
        NT_FUZZ_CHECK(again->extension && again->extension->has_value());
}
