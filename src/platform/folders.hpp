#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace nt::platform {

inline constexpr std::string_view k_library_file_name = "noraltac.db";

// The library database file. NORALTAC_DATA_DIR, when set at all (an empty value gives the
// bare file name, relative to the working folder), else the per-user data folder
// ${XDG_DATA_HOME:-~/.local/share}/noraltac; the bare file name when neither can be found.
// Computes only: nothing is created or checked.
std::filesystem::path resolve_library_db_path();

// The same rule on explicit values, for callers and tests that do not read the environment.
struct DataFolderInputs {
    const char* data_dir = nullptr;       // NORALTAC_DATA_DIR
    const char* xdg_data_home = nullptr;  // XDG_DATA_HOME
    const char* home = nullptr;           // HOME (or the password database's home)
};
std::filesystem::path resolve_library_db_path(const DataFolderInputs& inputs);

// The folder that holds the library file ("." for a bare file name).
std::filesystem::path data_folder_of(const std::filesystem::path& db_path);

// Creates a folder and every missing folder above it with mode 0700 (existing folders are
// left as they are).
std::error_code create_private_folders(const std::filesystem::path& folder);

// The person's Downloads folder as the desktop names it (XDG user folders); none when the
// system knows none or it is only the home folder.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace nt::platform
