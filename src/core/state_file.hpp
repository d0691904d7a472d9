#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nt {

// durable: a temporary left over by an interrupted write is removed first and the new one
// is created exclusively. quick: the temporary is created or truncated in place. Both
// flush the new content to disk before the rename and flush the folder after it, so the
// state file's name always holds one complete version, also across a power loss.
enum class WriteMode { durable, quick };

// secret: the temporary (and so the state file) is created 0600, and set to 0600 before any
// byte is written when it already existed. normal: created 0644 (less the umask).
enum class FileAccess { normal, secret };

// Replaces the state file at path with bytes through "<name>.json.tmp" in the same folder.
// Missing folders above the file are created 0700. Answers the system error of the first
// step that failed; the state file then still holds its previous version, complete, or is
// absent when it never existed. A failure of the final folder flush is answered too: the new
// version is then in place but may not survive a power loss.
std::expected<void, std::error_code> write_json_file(const std::filesystem::path& path,
                                                     std::string_view bytes,
                                                     WriteMode mode = WriteMode::durable,
                                                     FileAccess access = FileAccess::normal);

// Nothing when the file does not exist; its whole content when it reads as well-formed
// UTF-8; otherwise the system error (ill-formed UTF-8 answers EILSEQ,
// std::errc::illegal_byte_sequence). The file is never changed.
std::expected<std::optional<std::string>, std::error_code> read_text_if_present(
    const std::filesystem::path& path);

// Moves the state file to "<name>.json.damaged", replacing an older one; a failure is
// ignored.
void set_aside_damaged(const std::filesystem::path& path);

struct SetAsideFile {
    // The set-aside file's name, with ill-formed UTF-8 replaced by U+FFFD.
    std::string name;
    // Its last modification time; nothing when the file's details cannot be read.
    std::optional<std::chrono::system_clock::time_point> modified;
};

// For each state file path in order, an entry when its set-aside file exists.
std::vector<SetAsideFile> list_set_aside_files(std::span<const std::filesystem::path> paths);

// The names beside a state file: its last extension replaced by "json.tmp" or
// "json.damaged".
std::filesystem::path state_temp_path(const std::filesystem::path& path);
std::filesystem::path state_set_aside_path(const std::filesystem::path& path);

}  // namespace nt
