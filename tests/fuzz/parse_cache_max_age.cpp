// The cache-control header of a feed answer. A maximum age never passes a day, comes only
// from a max-age directive, and no-cache or no-store anywhere take it away.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "feeds/fetch.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto text = nt::fuzz::as_text(data, size);
    const auto age = nt::feeds::parse_cache_max_age(text);
    if (age) {
        NT_FUZZ_CHECK(*age <= 86400);
        NT_FUZZ_CHECK(nt::ascii_lowercase(text).find("max-age=") != std::string::npos);
    }
    NT_FUZZ_CHECK(!nt::feeds::parse_cache_max_age(std::string(text) + ", no-cache"));
    NT_FUZZ_CHECK(!nt::feeds::parse_cache_max_age("No-Store," + std::string(text)));
    // Letter case does not matter.
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    NT_FUZZ_CHECK(nt::feeds::parse_cache_max_age(upper) == age);
}
