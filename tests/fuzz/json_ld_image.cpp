// json_ld_image on any JSON text that parses (nesting past 512 levels is left out while
// parsing, as the page reader does). The answer, when there is one, is a string member of
// the value, found under an "image" member.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "web/metadata.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto text = nt::fuzz::as_text(data, size);
    const nlohmann::json::parser_callback_t keep_shallow =
        [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 512; };
    const nlohmann::json value = nlohmann::json::parse(text, keep_shallow, false);
    if (value.is_discarded())
        return;
    const auto image = nt::web::json_ld_image(value);
    // An answer can only come from an "image" member somewhere in the value.
    NT_FUZZ_CHECK(!image || value.dump().find("\"image\"") != std::string::npos);
}
