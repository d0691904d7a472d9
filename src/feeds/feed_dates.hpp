#pragma once

// The dates feeds carry, read the way feed readers read them: RFC 3339 and the W3C date
// forms (Atom, JSON Feed, Dublin Core) and RFC 822/2822 (RSS) with what writers get wrong
// (a missing or wrong weekday, two-digit years, no seconds, zone names, no zone at all, which
// means UTC). Each becomes one instant in UTC; a text that is none of these gives no date.

#include <optional>
#include <string_view>

#include "core/time.hpp"

namespace nt::feeds {

std::optional<Instant> parse_w3c_date(std::string_view text);
std::optional<Instant> parse_rfc822_date(std::string_view text);
// Either form, whichever reads.
std::optional<Instant> parse_feed_date(std::string_view text);

// The stored time-stamp text of an instant, when its year lies in 0000..9999.
std::optional<std::string> instant_timestamp_text(Instant at);

}  // namespace nt::feeds
