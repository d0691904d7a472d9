#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nt::updates {

// Everything the updater is built from. A release build takes built_in_update_settings();
// tests build their own (their own feed, key and certificate authority).
struct UpdateSettings {
    // The https address of the update feed.
    std::string feed_address;
    // The base64 text of the minisign public key file that update signatures are checked
    // with.
    std::string public_key;
    // A release is accepted only when its signature names the version the feed announces.
    bool require_signed_version = true;
    // The changelog page; a status links to its entry at "#" and the version.
    std::string changelog_address;
    // The version of the running program.
    std::string running_version;
    // Connecting and the longest silence of a transfer; the feed request as a whole too.
    std::chrono::seconds request_timeout{30};
    // The feed key naming this build is "<system>-<processor>-<installer kind>"; the feed may
    // also name a build by "<system>-<processor>" alone.
    std::string system_name = "linux";
    std::string processor_name;
    std::string installer_kind = "appimage";
    // The AppImage this process runs from; none when it runs from an ordinary installation.
    std::optional<std::filesystem::path> appimage_path;
    // Trusted certificates instead of the system's.
    std::optional<std::string> ca_file;
};

// The settings this build was made with: the maker's web host and signing key come from
// the build configuration; the AppImage path from the environment the AppImage runtime sets.
UpdateSettings built_in_update_settings();

// The AppImage this process runs from: $APPIMAGE when it names an existing regular file.
std::optional<std::filesystem::path> running_appimage();

// How this copy gets its updates, as the platform record tells the front end.
enum class UpdateChannel : std::uint8_t { self, store, none };

std::string_view update_channel_name(UpdateChannel channel);

// "self" only when the program can replace itself, that is when it runs as an AppImage;
// any other installation is updated by whoever installed it.
UpdateChannel current_update_channel();

}  // namespace nt::updates
