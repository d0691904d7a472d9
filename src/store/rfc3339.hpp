#pragma once

// Moments read from RFC 3339 texts that other code wrote (settings, browser contacts), kept
// as an Instant so that any four-digit year fits, and the differences the clocks of the
// library maintenance compute from them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace nt::store {

Instant instant_of(std::chrono::system_clock::time_point t);

// "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or an offset "+HH:MM" / "-HH:MM";
// "t", "z" and a space between date and time are accepted as well, since other code wrote
// these texts. A leap second (:60) counts as the first second of the next minute.
std::optional<Instant> parse_rfc3339(std::string_view text);

// later - earlier, cut toward zero.
std::int64_t whole_milliseconds_between(Instant later, Instant earlier);
std::int64_t whole_seconds_between(Instant later, Instant earlier);

// The moment `seconds` before `at`, or none when that lies before 0000-01-01T00:00:00Z (the
// earliest moment a stored time stamp can name) or the subtraction would overflow.
std::optional<Instant> instant_before(Instant at, std::int64_t seconds);

}  // namespace nt::store
