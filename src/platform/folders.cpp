#include "platform/folders.hpp"

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace nt::platform {

namespace {

const char* home_from_passwd() {
    const passwd* pw = getpwuid(getuid());
    return pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : nullptr;
}

}  // namespace

std::filesystem::path resolve_library_db_path(const DataFolderInputs& in) {
    if (in.data_dir)
        return std::filesystem::path(in.data_dir) / k_library_file_name;
    // XDG asks that a relative XDG_DATA_HOME be ignored.
    if (in.xdg_data_home && in.xdg_data_home[0] == '/')
        return std::filesystem::path(in.xdg_data_home) / "noraltac" / k_library_file_name;
    if (in.home && *in.home)
        return std::filesystem::path(in.home) / ".local" / "share" / "noraltac" /
               k_library_file_name;
    return std::filesystem::path(k_library_file_name);
}

std::filesystem::path resolve_library_db_path() {
    DataFolderInputs in;
    in.data_dir = std::getenv("NORALTAC_DATA_DIR");
    in.xdg_data_home = std::getenv("XDG_DATA_HOME");
    in.home = std::getenv("HOME");
    if (!in.home || !*in.home)
        in.home = home_from_passwd();
    return resolve_library_db_path(in);
}

std::filesystem::path data_folder_of(const std::filesystem::path& db_path) {
    const auto parent = db_path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::error_code create_private_folders(const std::filesystem::path& folder) {
    if (folder.empty())
        return {};
    std::vector<std::filesystem::path> missing;
    for (auto p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return std::make_error_code(std::errc::not_a_directory);
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return {errno, std::system_category()};
    }
    return {};
}

std::optional<std::filesystem::path> downloads_folder() {
    const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (folder == nullptr || *folder == '\0')
        return std::nullopt;
    std::filesystem::path path(folder);
    // GLib falls back to the home folder when no Downloads folder is configured.
    if (const gchar* home = g_get_home_dir(); home != nullptr && path == std::filesystem::path(home))
        return std::nullopt;
    return path;
}

}  // namespace nt::platform
