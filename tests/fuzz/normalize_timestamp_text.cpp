// The time stamps of a library copy on any text: what the check keeps is the stored form
// (24 characters, UTC, milliseconds), names the same moment as the text to the millisecond,
// reads as itself again, and does not depend on white space around the text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "core/time.hpp"
#include "fuzz_target.hpp"
#include "library_io/json_check.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nt::fuzz::as_text(data, size);
    const auto normal = nt::library_io::normalize_timestamp_text(text);
    NT_FUZZ_CHECK(nt::library_io::normalize_timestamp_text(" \t" + std::string(text) + "\n") == normal);
    if (!normal)
        return;
    // "YYYY-MM-DDTHH:MM:SS.mmmZ"; the years 0000 to 9999 are more than a time point holds,
    // so the shape is checked by hand.
    const std::string& n = *normal;
    NT_FUZZ_CHECK(n.size() == 24 && n[4] == '-' && n[7] == '-' && n[10] == 'T' && n[13] == ':' &&
                  n[16] == ':' && n[19] == '.' && n[23] == 'Z');
    NT_FUZZ_CHECK(nt::library_io::normalize_timestamp_text(*normal) == normal);
    const auto at = nt::parse_rfc3339_instant(nt::trim_white_space(text));
    const auto back = nt::parse_rfc3339_instant(*normal);
    NT_FUZZ_CHECK(at && back && back->seconds == at->seconds &&
                  back->nanos == at->nanos / 1'000'000 * 1'000'000);
    // The stored form is the one written from the moment the text names, a text already in
    // that form included.
    NT_FUZZ_CHECK(*normal == nt::format_instant_timestamp(*at));
}
