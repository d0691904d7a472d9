// parse_token_answer on an outside answer body, read as the client reads it (at most a
// mebibyte, null when it is not JSON): what it accepts has all four members, and the expiry
// is the answer's own integer or now plus expires_in held inside the 64-bit range.

#include <cstddef>
#include <cstdint>

#include "account/client.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    constexpr std::int64_t now = 1'700'000'000;
    const auto body = nt::account::read_answer_body(nt::fuzz::as_text(data, size), true);
    const auto session = nt::account::parse_token_answer(body, now);
    if (!session)
        return;
    NT_FUZZ_CHECK(body.is_object());
    NT_FUZZ_CHECK(body["access_token"].is_string());
    NT_FUZZ_CHECK(body["refresh_token"].is_string());
    NT_FUZZ_CHECK(session->access_token == body["access_token"].get<std::string>());
    if (!(body.contains("expires_at") && body["expires_at"].is_number_integer() &&
          session->expires_at == body["expires_at"])) {
        NT_FUZZ_CHECK(body.contains("expires_in"));
        const auto in = body["expires_in"];
        NT_FUZZ_CHECK(in.is_number_integer());
        if (in.is_number_unsigned())
            NT_FUZZ_CHECK(session->expires_at == nt::account::saturating_add(
                                                     now, static_cast<std::int64_t>(in.get<std::uint64_t>())));
        else
            NT_FUZZ_CHECK(session->expires_at == nt::account::saturating_add(now, in.get<std::int64_t>()));
    }
    // The freshness test itself never overflows.
    static_cast<void>(nt::account::session_is_fresh(*session, now));
}
