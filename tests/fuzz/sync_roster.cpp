// The stored roster text of a synced library. What reads must write back to a text that
// reads as the same roster, and that text is the writer's own form.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.hpp"
#include "sync/protocol.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto roster = nt::sync::parse_json_Roster(text);
    if (!roster) {
        NT_FUZZ_CHECK(!roster.error().message.empty());
        return;
    }
    const std::string written = nt::sync::roster_json_text(*roster);
    auto again = nt::sync::parse_json_Roster(written);
    NT_FUZZ_CHECK(again.has_value());
    NT_FUZZ_CHECK(*again == *roster);
    NT_FUZZ_CHECK(nt::sync::roster_json_text(*again) == written);
}
