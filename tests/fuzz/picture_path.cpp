// parse_picture_path and parse_cached_picture_name on any text. A picture address names
// an id of 1 to 18 digits or a feed uid of 1 to 64 letters, digits, '-' and '_', and the
// same address with a query added names the same picture; a cache name's key is 64
// hexadecimal digits and its extension one of the six the folder holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_target.hpp"
#include "web/thumbs/picture_answer.hpp"
#include "web/thumbs/picture_sweep.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::web::thumbs;
    const std::string_view text = nt::fuzz::as_text(data, size);
    const auto ref = parse_picture_path(text);
    if (ref) {
        if (const auto* feed = std::get_if<FeedIcon>(&*ref)) {
            NT_FUZZ_CHECK(is_valid_feed_uid(feed->uid));
        } else {
            const std::int64_t id = std::visit(
                [](const auto& r) -> std::int64_t {
                    if constexpr (std::is_same_v<std::decay_t<decltype(r)>, FeedIcon>)
                        return 0;
                    else
                        return r.id;
                },
                *ref);
            NT_FUZZ_CHECK(id >= 0 && id <= 999'999'999'999'999'999);
        }
        if (text.find_first_of("?#") == std::string_view::npos)
            NT_FUZZ_CHECK(parse_picture_path(std::string(text) + "?v=0123abcd") == ref);
    }
    const auto name = parse_cached_picture_name(text);
    if (name) {
        NT_FUZZ_CHECK(name->key.size() == 64);
        for (const char c : name->key)
            NT_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        NT_FUZZ_CHECK(text == name->key + "." + name->extension);
    }
}
