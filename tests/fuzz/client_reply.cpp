// The application's reply as the relays read it: any bytes give a JSON value or a refusal
// of the right kind; an accepted reply is UTF-8 and written out reads back the same.

#include <cstddef>
#include <cstdint>

#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "fuzz_target.hpp"
#include "relay/app_client.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = nt::fuzz::as_text(data, size);
    auto reply = nt::relay::parse_app_reply(bytes);
    if (!reply) {
        const bool utf8 = nt::utf8::is_valid(bytes);
        NT_FUZZ_CHECK(utf8 == (reply.error().kind != nt::relay::ClientErrorKind::invalid_data));
        return;
    }
    NT_FUZZ_CHECK(nt::utf8::is_valid(bytes));
    auto line = nt::relay::request_line(*reply);
    auto again = nt::relay::parse_app_reply(line);
    NT_FUZZ_CHECK(again.has_value());
    NT_FUZZ_CHECK(nt::relay::request_line(*again) == line);
}
