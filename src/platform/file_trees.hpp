#pragma once

// Removing a folder with everything in it without ever following a symbolic link: a link
// met anywhere in the tree (or given as the path itself) is unlinked and its target left
// alone, and every step below the top works relative to an open folder, so a folder
// swapped for a link while the removal runs is not walked into.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace nt::platform {

// Removes what is at `path`: a file or link is unlinked, a folder is emptied and removed.
// Nothing at the path is no error. The first failure is answered; the removal goes on past
// it as far as it can.
std::error_code remove_tree_no_follow(const std::filesystem::path& path);

// A regular file's bytes when it holds at most `cap` of them; none when it cannot be read,
// is no regular file, or is larger.
std::optional<std::string> read_file_up_to(const std::filesystem::path& path, std::uint64_t cap);

}  // namespace nt::platform
