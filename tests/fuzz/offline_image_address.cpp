// parse_offline_image_address on any text. An accepted address is the prefix, 1 to 3
// digits, a dot and the extension of its kind; its file name is the rest after the prefix,
// and a name made from its number and kind reads back with the same kind.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_target.hpp"
#include "web/offline/offline_store.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    namespace offline = nt::web::offline;
    const std::string_view text = nt::fuzz::as_text(data, size);
    const auto parsed = offline::parse_offline_image_address(text);
    if (!parsed)
        return;
    NT_FUZZ_CHECK(text.starts_with(offline::k_offline_image_prefix));
    NT_FUZZ_CHECK(parsed->file_name == text.substr(offline::k_offline_image_prefix.size()));
    const auto dot = parsed->file_name.find('.');
    NT_FUZZ_CHECK(dot >= 1 && dot <= 3);
    NT_FUZZ_CHECK(parsed->file_name.substr(dot + 1) == offline::image_kind_extension(parsed->kind));
    const auto number = std::stoull(parsed->file_name.substr(0, dot));
    const std::string again = std::string(offline::k_offline_image_prefix) +
                              offline::offline_image_file_name(number, parsed->kind);
    const auto reread = offline::parse_offline_image_address(again);
    NT_FUZZ_CHECK(number > 999 || (reread && reread->kind == parsed->kind));
}
