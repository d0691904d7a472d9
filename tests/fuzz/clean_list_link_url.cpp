// The link rule of lists on any bytes: an accepted link is a web link with a host, without
// credentials, at most 2,048 bytes as given, and cleaning it again keeps it as it is.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "core/text.hpp"
#include "core/url/url.hpp"
#include "fuzz_target.hpp"
#include "lists/text_rules.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::lists;
    const std::string_view text = nt::fuzz::as_text(data, size);
    const auto checked = clean_list_link_url(text);
    if (nt::trim_white_space(text).size() > k_max_list_link_bytes)
        NT_FUZZ_CHECK(std::holds_alternative<LinkRefusal>(checked));
    const auto* link = std::get_if<std::string>(&checked);
    if (link == nullptr)
        return;
    const auto parsed = nt::url::parse_url(*link);
    NT_FUZZ_CHECK(parsed.has_value());
    NT_FUZZ_CHECK(parsed->scheme() == "http" || parsed->scheme() == "https");
    NT_FUZZ_CHECK(!parsed->host().empty());
    NT_FUZZ_CHECK(parsed->username().empty() && parsed->password().empty());
    const auto again = clean_list_link_url(*link);
    if (link->size() <= k_max_list_link_bytes)
        NT_FUZZ_CHECK(std::holds_alternative<std::string>(again) && std::get<std::string>(again) == *link);
}
