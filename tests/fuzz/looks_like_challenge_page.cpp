// The bot-challenge test of a 2xx body that is no feed. Only the first 64 KiB count,
// letter case does not, and a page it accepts holds an HTML start.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "feeds/fetch.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto body = nt::fuzz::as_text(data, size);
    const bool challenge = nt::feeds::looks_like_challenge_page(body);
    const std::string lower = nt::ascii_lowercase(body.substr(0, 65536));
    if (challenge)
        NT_FUZZ_CHECK(lower.find("<html") != std::string::npos ||
                      lower.find("<!doctype html") != std::string::npos);
    NT_FUZZ_CHECK(nt::feeds::looks_like_challenge_page(lower) == challenge);
    // What follows the body can only add a marker inside the window, never take one away.
    const bool extended = nt::feeds::looks_like_challenge_page(std::string(body) + "<html>captcha");
    if (size + 13 <= 65536)
        NT_FUZZ_CHECK(extended);
    else if (size >= 65536)
        NT_FUZZ_CHECK(extended == challenge);
    else if (challenge)
        NT_FUZZ_CHECK(extended);
}
