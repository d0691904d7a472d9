// The URL parser on any bytes, alone and against a fixed base. A parsed URL's href must be
// a fixed point: parsing it again gives the same href, and so does parsing that.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/url/url.hpp"
#include "fuzz_target.hpp"

namespace {

void check_href_stable(const nt::url::Url& parsed) {
    const std::string href = parsed.href();
    auto reparsed = nt::url::parse_url(href);
    NT_FUZZ_CHECK(reparsed.has_value());
    const std::string again = reparsed->href();
    NT_FUZZ_CHECK(again == href);
    auto third = nt::url::parse_url(again);
    NT_FUZZ_CHECK(third.has_value() && third->href() == again);
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto input = nt::fuzz::as_text(data, size);
    if (auto parsed = nt::url::parse_url(input))
        check_href_stable(*parsed);

    static const std::optional<nt::url::Url> base =
        nt::url::parse_url("https://user:pw@example.org:8080/a/b/c?q=1#frag");
    if (auto relative = nt::url::parse_url(input, &*base))
        check_href_stable(*relative);
}
