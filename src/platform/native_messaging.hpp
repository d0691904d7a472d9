#pragma once

// The browsers' registration of the native-messaging host "app.noral.tac": one manifest per
// browser profile root naming `noraltac-host` beside the running program. Chromium-family
// browsers read theirs under the XDG configuration folder, Firefox under ~/.mozilla.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace nt::platform {

inline constexpr std::string_view k_native_host_name = "app.noral.tac";
inline constexpr std::string_view k_native_host_program = "noraltac-host";
inline constexpr std::string_view k_native_manifest_file = "app.noral.tac.json";
// The add-on identifier of the Firefox extension.
inline constexpr std::string_view k_firefox_extension_id = "noraltac@noral.app";
inline constexpr std::string_view k_no_app_folder = "cannot find the app's folder";

struct NativeHostPlaces {
    // The folder of the running program; none when it cannot be told.
    std::optional<std::filesystem::path> program_folder;
    // ${XDG_CONFIG_HOME:-~/.config}
    std::filesystem::path config_home;
    std::filesystem::path home;
};

// From /proc/self/exe, XDG_CONFIG_HOME and HOME.
NativeHostPlaces current_native_host_places();

struct ManifestPlace {
    std::filesystem::path file;
    bool firefox = false;
};
// Chrome, Chromium, Edge, Brave, then Firefox.
std::vector<ManifestPlace> native_manifest_places(const NativeHostPlaces& places);

// Pretty JSON, members in name order, one line feed at the end.
std::string native_host_manifest(bool firefox, std::string_view host_path);

enum class RegistrationFailure { registration, host_missing };
struct RegistrationError {
    RegistrationFailure kind = RegistrationFailure::registration;
    // The reason, or for host_missing the path where the host was expected.
    std::string text;
};

// Writes every manifest whose bytes differ (under a temporary name, then renamed), making
// the folders; nothing when the host program is not an executable file.
std::expected<void, RegistrationError> register_native_host(const NativeHostPlaces& places);
// Removes the manifests that name this installation's host; others stay.
TextResult<void> unregister_native_host(const NativeHostPlaces& places);

// NORALTAC_REGISTER_HOST=1, or else no NORALTAC_DATA_DIR.
bool host_registration_wanted();

}  // namespace nt::platform
