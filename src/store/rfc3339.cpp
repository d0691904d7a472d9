#include "store/rfc3339.hpp"

namespace nt::store {

namespace {

using namespace std::chrono;

constexpr std::int64_t k_nanos_per_second = 1'000'000'000;
// 0000-01-01T00:00:00Z in seconds since 1970.
constexpr std::int64_t k_earliest_stamp_seconds =
    static_cast<std::int64_t>(sys_days{year{0} / January / 1}.time_since_epoch().count()) * 86400;

// Brings both parts of a difference to the same sign, so that cutting each part toward
// zero cuts the whole toward zero.
void same_sign(std::int64_t& seconds, std::int64_t& nanos) {
    if (seconds > 0 && nanos < 0) {
        seconds -= 1;
        nanos += k_nanos_per_second;
    } else if (seconds < 0 && nanos > 0) {
        seconds += 1;
        nanos -= k_nanos_per_second;
    }
}

}  // namespace

Instant instant_of(system_clock::time_point t) {
    const auto whole = floor<seconds>(t);
    const auto rest = duration_cast<nanoseconds>(t - whole);
    return {whole.time_since_epoch().count(), static_cast<std::int32_t>(rest.count())};
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
    return parse_rfc3339_instant(text, {.space_separator = true, .leap_second = true});
}

std::int64_t whole_milliseconds_between(Instant later, Instant earlier) {
    std::int64_t seconds = later.seconds - earlier.seconds;
    std::int64_t nanos = std::int64_t{later.nanos} - earlier.nanos;
    same_sign(seconds, nanos);
    return seconds * 1000 + nanos / 1'000'000;
}

std::int64_t whole_seconds_between(Instant later, Instant earlier) {
    std::int64_t seconds = later.seconds - earlier.seconds;
    std::int64_t nanos = std::int64_t{later.nanos} - earlier.nanos;
    same_sign(seconds, nanos);
    return seconds;
}

std::optional<Instant> instant_before(Instant at, std::int64_t seconds) {
    if (seconds < 0)
        return std::nullopt;
    // at.seconds - seconds >= earliest, written so that it cannot overflow.
    if (at.seconds < k_earliest_stamp_seconds || seconds > at.seconds - k_earliest_stamp_seconds)
        return std::nullopt;
    return Instant{at.seconds - seconds, at.nanos};
}

}  // namespace nt::store
