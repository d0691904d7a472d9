// RFC 3339 and stored time-stamp texts. The first byte picks the extra forms the reader
// takes; the rest is the text. Whatever reads must write back to a text that reads as the
// same moment (to the millisecond the stored form keeps).

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/time.hpp"
#include "fuzz_target.hpp"

namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years a stored time stamp can name.
constexpr std::int64_t k_first_second = -62167219200;
constexpr std::int64_t k_last_second = 253402300799;

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return;
    const nt::Rfc3339Forms forms{.space_separator = (data[0] & 1) != 0,
                                 .leap_second = (data[0] & 2) != 0};
    const auto text = nt::fuzz::as_text(data + 1, size - 1);

    if (auto instant = nt::parse_rfc3339_instant(text, forms)) {
        NT_FUZZ_CHECK(instant->nanos >= 0 && instant->nanos <= 999'999'999);
        auto lenient = nt::parse_rfc3339_instant(text, {.space_separator = true, .leap_second = true});
        NT_FUZZ_CHECK(lenient && *lenient == *instant);
        if (instant->seconds >= k_first_second && instant->seconds <= k_last_second) {
            const auto stored = nt::format_instant_timestamp(*instant);
            NT_FUZZ_CHECK(stored.size() == 24);
            auto back = nt::parse_rfc3339_instant(stored);
            NT_FUZZ_CHECK(back && back->seconds == instant->seconds &&
                          back->nanos == instant->nanos / 1'000'000 * 1'000'000);
        }
    }

    if (auto point = nt::parse_timestamp_text(text))
        NT_FUZZ_CHECK(nt::format_timestamp_text(*point) == text);

    if (auto point = nt::parse_rfc3339_utc(text)) {
        const auto written = nt::format_datetime_utc(*point);
        auto back = nt::parse_rfc3339_utc(written);
        NT_FUZZ_CHECK(back && *back == *point);
    }
}
