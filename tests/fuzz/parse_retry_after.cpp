// The retry-after header of a 429 or 503 answer: seconds or an HTTP date. The wait never
// passes a day, white space around the value changes nothing, and a later "now" never
// gives a longer wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "feeds/fetch.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto text = nt::fuzz::as_text(data, size);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1445412480));
    const auto wait = nt::feeds::parse_retry_after(text, now);
    if (wait)
        NT_FUZZ_CHECK(*wait <= 86400);
    const auto padded = nt::feeds::parse_retry_after(" \t" + std::string(text) + " ", now);
    NT_FUZZ_CHECK(padded == wait);
    const auto later = nt::feeds::parse_retry_after(text, now + std::chrono::seconds(100));
    NT_FUZZ_CHECK(later.has_value() == wait.has_value());
    if (wait)
        NT_FUZZ_CHECK(*later <= *wait);
}
