// Form bodies and query strings: any bytes give pairs of valid UTF-8, and writing the pairs
// and reading them again gives the same pairs.

#include <cstddef>
#include <cstdint>

#include "core/url/form_urlencoded.hpp"
#include "core/utf8.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto pairs = nt::url::form_urlencoded_parse(nt::fuzz::as_text(data, size));
    for (const auto& [name, value] : pairs) {
        NT_FUZZ_CHECK(nt::utf8::is_valid(name));
        NT_FUZZ_CHECK(nt::utf8::is_valid(value));
    }
    const auto written = nt::url::form_urlencoded_serialize(pairs);
    NT_FUZZ_CHECK(nt::url::form_urlencoded_parse(written) == pairs);
}
