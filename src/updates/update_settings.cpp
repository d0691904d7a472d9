#include "updates/update_settings.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/system_facts.hpp"

namespace nt::updates {

namespace {

// Set by the build: the maker's web host ("https://host"), its update signing key and the
// program's version. An empty host or key leaves the updater unconfigured, and every check
// then fails with that reason instead of asking a server nobody runs.
#ifndef NT_UPDATE_WEB_HOST
#define NT_UPDATE_WEB_HOST ""
#endif
#ifndef NT_UPDATE_PUBLIC_KEY
#define NT_UPDATE_PUBLIC_KEY ""
#endif
#ifndef NT_APP_VERSION
#error "NT_APP_VERSION comes from the project version in CMakeLists.txt"
#endif

constexpr std::string_view k_web_host = NT_UPDATE_WEB_HOST;
constexpr std::string_view k_public_key = NT_UPDATE_PUBLIC_KEY;
constexpr std::string_view k_feed_path = "/tac/updates/latest.json";
constexpr std::string_view k_changelog_path = "/tac/changelog/";

}  // namespace

std::optional<std::filesystem::path> running_appimage() {
    const char* value = std::getenv("APPIMAGE");
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    std::error_code ec;
    std::filesystem::path path(value);
    if (!path.is_absolute() || !std::filesystem::is_regular_file(path, ec))
        return std::nullopt;
    return path;
}

UpdateSettings built_in_update_settings() {
    UpdateSettings s;
    if (!k_web_host.empty()) {
        s.feed_address = std::string(k_web_host) + std::string(k_feed_path);
        s.changelog_address = std::string(k_web_host) + std::string(k_changelog_path);
    }
    s.public_key = std::string(k_public_key);
    s.running_version = NT_APP_VERSION;
    s.processor_name = std::string(platform::build_architecture());
    s.appimage_path = running_appimage();
    return s;
}

std::string_view update_channel_name(UpdateChannel channel) {
    switch (channel) {
        case UpdateChannel::self:
            return "self";
        case UpdateChannel::store:
            return "store";
        case UpdateChannel::none:
            return "none";
    }
    return "none";
}

UpdateChannel current_update_channel() {
    return running_appimage() ? UpdateChannel::self : UpdateChannel::none;
}

}  // namespace nt::updates
