// The web-link check of every typed or received address: any bytes give an answer, an
// accepted link is the trimmed input itself, short enough, http or https with a host, and
// its parsed form is a link that passes again and serialises the same.

#include <cstddef>
#include <cstdint>

#include "core/text.hpp"
#include "core/url/http_link.hpp"
#include "core/url/url.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nt::fuzz::as_text(data, size);
    const auto checked = nt::url::check_http_link(text);
    const std::string_view trimmed = nt::trim_white_space(text);
    if (!checked) {
        const bool parses = nt::url::parse_url(trimmed).has_value();
        NT_FUZZ_CHECK(parses == (checked.error() == nt::url::HttpLinkProblem::unsupported));
        return;
    }
    NT_FUZZ_CHECK(checked->text == trimmed);
    NT_FUZZ_CHECK(checked->text.size() <= nt::url::k_max_http_link_bytes);
    const auto scheme = checked->parsed.scheme();
    NT_FUZZ_CHECK(scheme == "http" || scheme == "https");
    NT_FUZZ_CHECK(!checked->parsed.host().empty());
    const std::string href = checked->parsed.href();
    // Percent-encoding may lengthen the serialisation past the limit; below it, what is
    // handed on is a link that passes the same check and stays as it is.
    if (href.size() <= nt::url::k_max_http_link_bytes) {
        const auto again = nt::url::check_http_link(href);
        NT_FUZZ_CHECK(again.has_value());
        NT_FUZZ_CHECK(again->text == href);
        NT_FUZZ_CHECK(again->parsed.href() == href);
    }
}
