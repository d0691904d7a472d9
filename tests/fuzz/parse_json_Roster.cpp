// A stored roster text: it reads or is refused with a text; what reads is written and read back
// as the same roster.

#include "fuzz_target.hpp"
#include "sync/protocol.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::sync;
    auto roster = parse_json_Roster(nt::fuzz::as_text(data, size));
    if (!roster) {
        NT_FUZZ_CHECK(!roster.error().message.empty());
        return;
    }
    auto again = parse_json_Roster(roster_json_text(*roster));
    NT_FUZZ_CHECK(again.has_value() && *again == *roster);
}
