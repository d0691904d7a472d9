#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nt {

// Stored time stamps: "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, always 24 characters, so that
// comparing the texts compares the times.
std::string now_timestamp_text();
// Milliseconds are cut toward the earlier millisecond (also before 1970), never rounded,
// so the order of texts stays the order of times.
std::string format_timestamp_text(std::chrono::system_clock::time_point t);
// Reads exactly the form format_timestamp_text writes (a real calendar date, hours 00-23,
// minutes and seconds 00-59); anything else gives nothing.
std::optional<std::chrono::system_clock::time_point> parse_timestamp_text(std::string_view text);

// An RFC 3339 date-time ("YYYY-MM-DDTHH:MM:SS", an optional fraction of any length, then "Z"
// or a numeric offset "+HH:MM" / "-HH:MM") as the same instant in UTC. Digits of the
// fraction past nanoseconds are dropped. Anything else, or a time outside what a time point
// holds, gives nothing.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339_utc(std::string_view text);

// A point in time as "YYYY-MM-DDTHH:MM:SS", then a fraction only when there are sub-second
// digits (3, 6 or 9 digits: the fewest that hold the value exactly), then "Z".
std::string format_datetime_utc(std::chrono::system_clock::time_point t);

}  // namespace nt
