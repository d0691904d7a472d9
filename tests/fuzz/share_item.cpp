// A shared link's queue file: any bytes give a link or a reason that names what was wrong;
// an accepted link's time is the instant its text gives.

#include <cstddef>
#include <cstdint>

#include "capture/share_queue.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nt::fuzz::as_text(data, size);
    auto link = nt::capture::read_shared_link_file(text);
    if (!link) {
        const std::string& reason = link.error();
        NT_FUZZ_CHECK(reason.starts_with("not a share: ") || reason.starts_with("created_at "));
        return;
    }
    const auto again = nt::parse_rfc3339_instant(link->created_at);
    NT_FUZZ_CHECK(again.has_value() && *again == link->created);
}
