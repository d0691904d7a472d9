#pragma once

// The desktop's entries for the application: the handler of "noraltac:" links and of
// list files, the list files' media type, and the start at login.
//
// Folders follow the XDG base directories: ${XDG_DATA_HOME:-~/.local/share} for the
// handler and the media type, ${XDG_CONFIG_HOME:-~/.config}/autostart for the login
// start.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/result.hpp"

namespace nt::platform {

inline constexpr std::string_view k_list_media_type = "application/vnd.noral.list+json";
inline constexpr std::string_view k_desktop_file_name = "noraltac.desktop";
inline constexpr std::string_view k_mime_package_file_name = "noraltac.xml";

struct DesktopPlaces {
    // <data>/applications/noraltac.desktop
    std::filesystem::path handler_entry;
    // <data>/mime, the database update-mime-database rebuilds
    std::filesystem::path mime_folder;
    // <data>/mime/packages/noraltac.xml
    std::filesystem::path mime_package;
    // <config>/autostart/noraltac.desktop
    std::filesystem::path autostart_entry;
};

// From XDG_DATA_HOME, XDG_CONFIG_HOME and HOME (or the password database's home); a
// relative XDG value is ignored, as XDG asks. Nothing when no home can be found.
std::optional<DesktopPlaces> desktop_places();

// One argument of an Exec line: bare (with "%" doubled) when it holds none of the reserved
// characters, else in double quotes with the quoting and the key file's escapes applied, so
// a path with spaces, quotes, backslashes, "$", "`" or "%" comes back unchanged to the
// program. Nothing for text that is not UTF-8 or holds control
// characters, which an Exec line cannot carry.
std::optional<std::string> quote_exec_argument(std::string_view argument);

// The entry texts, exactly as written.
TextResult<std::string> handler_entry_text(const std::filesystem::path& program);
TextResult<std::string> autostart_entry_text(const std::filesystem::path& program);
std::string_view list_mime_package_text();

// The program to start: the AppImage when running as one (the running file is then only a
// mount that goes away), else the running executable.
TextResult<std::filesystem::path> running_program_path();

// Writes the link handler and the media type (each only when its content changed) and then
// lets the desktop's caches catch up with update-desktop-database and
// update-mime-database when they are installed; their failures are ignored.
TextResult<void> install_link_handler(const std::filesystem::path& program);
TextResult<void> remove_link_handler();

// Whether the login start is set up: its entry exists and is not marked Hidden.
TextResult<bool> autostart_enabled();
// Writes the login entry for program (with "--autostart"), or removes it.
TextResult<void> set_autostart_enabled(bool enabled, const std::filesystem::path& program);

// ---- Command bodies --------------------------------------------------------------------

std::expected<bool, CommandError> get_autostart();
std::expected<void, CommandError> set_autostart(bool enabled);

}  // namespace nt::platform
