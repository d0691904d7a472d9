#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nt {

// The number that exactly `width` ASCII digits at pos spell out (the fields of a date text);
// false when the text ends sooner or another character stands there.
bool read_fixed_digits(std::string_view text, std::size_t pos, std::size_t width, int& value);

// Stored time stamps: "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, always 24 characters, so that
// comparing the texts compares the times.
std::string now_timestamp_text();
// Milliseconds are cut toward the earlier millisecond (also before 1970), never rounded,
// so the order of texts stays the order of times.
std::string format_timestamp_text(std::chrono::system_clock::time_point t);
// Reads exactly the form format_timestamp_text writes (a real calendar date, hours 00-23,
// minutes and seconds 00-59); anything else gives nothing.
std::optional<std::chrono::system_clock::time_point> parse_timestamp_text(std::string_view text);

// A moment as whole seconds since 1970-01-01T00:00:00Z plus nanoseconds, so that any
// four-digit year fits.
struct Instant {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;  // 0 .. 999999999

    friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The forms an RFC 3339 reader takes besides the strict one.
struct Rfc3339Forms {
    bool space_separator = false;  // "2024-06-01 12:00:00Z"
    bool leap_second = false;      // ":60", read as the first second of the next minute
};

// An RFC 3339 date-time ("YYYY-MM-DDTHH:MM:SS" with "T" or "t", an optional fraction of any
// length, then "Z", "z" or a numeric offset "+HH:MM" / "-HH:MM") as the same instant in UTC.
// Digits of the fraction past nanoseconds are dropped. Anything else gives nothing.
std::optional<Instant> parse_rfc3339_instant(std::string_view text, Rfc3339Forms forms = {});

// The stored time-stamp form of an Instant (milliseconds cut, never rounded). The moment
// must lie in the years 0000 to 9999.
std::string format_instant_timestamp(Instant at);

// The strict form of parse_rfc3339_instant as a time point; a time outside what a time point
// holds gives nothing.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339_utc(std::string_view text);

// A point in time as "YYYY-MM-DDTHH:MM:SS", then a fraction only when there are sub-second
// digits (3, 6 or 9 digits: the fewest that hold the value exactly), then "Z".
std::string format_datetime_utc(std::chrono::system_clock::time_point t);

}  // namespace nt
