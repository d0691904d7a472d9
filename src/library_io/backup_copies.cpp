/*
 * Reads library copies straight from the file system and keeps no state between calls. Listing and
 * summary each walk the folder and filter by the same file name pattern, but only the listing
 * stats and opens each copy through read_backup_copy_entry. backup_copy_path goes the other way,
 * from a name back to a path, and applies that same pattern before it looks at the disk.
 */
#include "library_io/backup_copies.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "store/library_copies.hpp"
#include "store/library_inspection.hpp"

namespace nt::library_io {

namespace fs = std::filesystem;

namespace {

bool copy_file_name(std::string_view name) {
    return name.size() > 8 && name.starts_with("noraltac.") && name.ends_with(".db");
}

records::BackupKind kind_of(std::string_view name) {
    if (name.starts_with(store::k_automatic_copy_prefix))
        return records::BackupKind::automatic;
    if (name.starts_with(store::k_before_restore_prefix))
        return records::BackupKind::before_restore;
    // Reached only when neither store prefix matched; a name such as "noraltac.before-v3.db" then
    // counts as before_update.
    if (name.starts_with("noraltac.before-v"))
        return records::BackupKind::before_update;
    return records::BackupKind::other;
}

}  // namespace

std::optional<records::BackupCopy> read_backup_copy_entry(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || !utf8::is_valid(name))
        return std::nullopt;
    struct stat st {};
    // stat follows a symbolic link, so size, time and file type are those of its target.
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    records::BackupCopy copy;
    copy.file_name = name;
    copy.kind = kind_of(name);
    if (const auto at = store::automatic_copy_time(name)) {
        copy.created_at = format_timestamp_text(*at);
    } else {
        using namespace std::chrono;
        // Whole seconds and nanoseconds are added before the cast to the clock's own tick: 5 s and
        // 250000000 ns give 5.25 s after the epoch.
        const auto modified = system_clock::time_point(
            duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                  nanoseconds(st.st_mtim.tv_nsec)));
        copy.created_at = format_timestamp_text(modified);
    }
    copy.bytes = static_cast<std::uint64_t>(st.st_size);
    // Only regular files are opened: a FIFO would hold the listing.
    if (S_ISREG(st.st_mode)) {
        // A failed open or count still returns the entry, just without a bookmark count.
        if (auto opened = store::open_outside_library_copy(path))
            if (auto counted = store::count_live_bookmarks(*opened))
                copy.bookmarks = *counted;
    }
    return copy;
}

std::vector<records::BackupCopy> list_backup_copies(const fs::path& backups_folder) {
    std::vector<records::BackupCopy> copies;
    std::error_code ec;
    fs::directory_iterator it(backups_folder, ec);
    if (ec)
        return copies;
    // A failed increment turns the iterator into the end iterator, so the entries read so far are
    // still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        // The name is repaired only for this test; the raw name goes on to read_backup_copy_entry,
        // which rejects invalid UTF-8.
        if (!copy_file_name(utf8::to_valid(it->path().filename().string())))
            continue;
        if (auto entry = read_backup_copy_entry(it->path()))
            copies.push_back(std::move(*entry));
    }
    // The order compares the time stamps as text, so it relies on format_timestamp_text giving
    // text that sorts by time. Equal stamps keep the folder's order.
    std::stable_sort(copies.begin(), copies.end(),
                     [](const records::BackupCopy& a, const records::BackupCopy& b) {
                         return a.created_at > b.created_at;
                     });
    return copies;
}

std::optional<fs::path> backup_copy_path(const fs::path& backups_folder, std::string_view file_name) {
    const std::string name(file_name);
    // A bare name: no folder part, no "." or "..", no trailing separator.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
        name.find('\0') != std::string::npos || !utf8::is_valid(name))
        return std::nullopt;
    if (fs::path(name).filename().string() != name || !copy_file_name(name))
        return std::nullopt;
    const fs::path path = backups_folder / name;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a symbolic link gives none even if its target
    // is a regular file. A missing file gives none too.
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
        return std::nullopt;
    return path;
}

BackupFolderFigures summarize_backup_folder(const fs::path& folder) {
    BackupFolderFigures figures;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return figures;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string name = utf8::to_valid(it->path().filename().string());
        if (!copy_file_name(name))
            continue;
        ++figures.copies;
        std::error_code size_error;
        const auto size = it->file_size(size_error);
        // A copy whose size cannot be read still counts: sizes 100, 100 and one failure give 3
        // copies and 200 bytes.
        if (!size_error)
            figures.bytes += size;
        // Only a time held in the name counts here; the modification time is no fallback, so
        // newest_automatic can stay empty while copies is above zero.
        if (const auto at = store::automatic_copy_time(name))
            if (!figures.newest_automatic || *at > *figures.newest_automatic)
                figures.newest_automatic = *at;
    }
    return figures;
}

}  // namespace nt::library_io
