// The feed-link rule of lists on any bytes: an accepted feed is the parser's normalised
// form of a public http or https address without credentials, and checking it again keeps it.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "core/url/public_address.hpp"
#include "core/url/url.hpp"
#include "fuzz_target.hpp"
#include "lists/text_rules.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::lists;
    const auto checked = check_list_feed_url(nt::fuzz::as_text(data, size));
    const auto* link = std::get_if<std::string>(&checked);
    if (link == nullptr)
        return;
    const auto parsed = nt::url::parse_url(*link);
    NT_FUZZ_CHECK(parsed.has_value());
    NT_FUZZ_CHECK(parsed->href() == *link);
    NT_FUZZ_CHECK(parsed->username().empty() && parsed->password().empty());
    NT_FUZZ_CHECK(nt::url::is_fetchable_url(*parsed, nt::url::is_public_address));
    const auto again = check_list_feed_url(*link);
    if (link->size() <= k_max_list_link_bytes)
        NT_FUZZ_CHECK(std::holds_alternative<std::string>(again) && std::get<std::string>(again) == *link);
}
