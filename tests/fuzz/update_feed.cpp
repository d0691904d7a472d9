// The update feed's body as the server sends it, read for a Linux x86_64 AppImage build.

#include <cstddef>
#include <cstdint>

#include "updates/update_settings.hpp"
#include "updates/updater.hpp"
#include "updates/version.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::updates;
    static const UpdateSettings settings = [] {
        UpdateSettings s;
        s.feed_address = "https://updates.example.org/feed.json";
        s.running_version = "2.29.0";
        s.processor_name = "x86_64";
        return s;
    }();
    const auto body = nt::fuzz::as_text(data, size);
    auto update = read_update_feed(200, body, settings);
    if (update && *update) {
        // An update is offered only for a higher version than the running one.
        const auto offered = parse_version((*update)->version);
        NT_FUZZ_CHECK(offered.has_value());
        NT_FUZZ_CHECK(compare_versions(*offered, *parse_version(settings.running_version)) > 0);
    }
    static_cast<void>(parse_version(body));
}
