// feed_format_label on any body, with a content type taken from the text before the first
// NUL byte when there is one: always one of the three labels; a body whose first byte
// after byte-order marks is "{" is json whatever the type says.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "feeds/discover.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto text = nt::fuzz::as_text(data, size);
    std::optional<std::string_view> type;
    std::string_view body = text;
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        type = text.substr(0, nul);
        body = text.substr(nul + 1);
    }
    const auto label = nt::feeds::feed_format_label(body, type);
    NT_FUZZ_CHECK(label == "json" || label == "atom" || label == "rss");
    std::string_view rest = body;
    while (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);
    if (rest.starts_with('{'))
        NT_FUZZ_CHECK(label == "json");
    NT_FUZZ_CHECK(nt::feeds::feed_format_label(body, type) == label);
}
