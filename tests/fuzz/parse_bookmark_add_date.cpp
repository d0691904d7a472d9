// The date of a bookmark file's link on any text: a date it keeps is a stored time stamp
// between 1990-01-01 and a day after now, white space around the value changes nothing, and
// a whole number of seconds reads as exactly that second.

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/time.hpp"
#include "fuzz_target.hpp"
#include "library_io/bookmark_file.hpp"

namespace {

const auto k_now = std::chrono::system_clock::time_point(std::chrono::seconds(1765800000));

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view value = nt::fuzz::as_text(data, size);
    const auto got = nt::library_io::parse_bookmark_add_date(value, k_now);
    if (got) {
        const auto at = nt::parse_timestamp_text(*got);
        NT_FUZZ_CHECK(at && *at >= std::chrono::system_clock::time_point(std::chrono::seconds(631152000)) &&
                      *at <= k_now + std::chrono::seconds(86400));
    }
    const std::string spaced = " \t" + std::string(value) + "\n\u3000";
    NT_FUZZ_CHECK(nt::library_io::parse_bookmark_add_date(spaced, k_now) == got);

    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc() && end == value.data() + value.size() && seconds >= 631152000 &&
        seconds <= 1765800000 + 86400) {
        NT_FUZZ_CHECK(got == nt::format_timestamp_text(std::chrono::system_clock::time_point(
                                 std::chrono::seconds(seconds))));
    }
}
