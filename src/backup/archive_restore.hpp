#pragma once

// What a restore from a bucket archive puts back besides the library: the feed cache and the
// offline copies the archive carries. The offline copies are swapped in by renames only, so
// that a failure at any step moves what already moved back where it came from and leaves the
// live folder as it was; the replaced copies stay in a hidden ".old-restore-" folder of the
// live folder, which the offline sweep clears a day later.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "feeds/feed_cache_state.hpp"

namespace nt::backup {

// The restore folder of one call: "archive-staging/restore-<uuid v4>" in the data folder.
inline constexpr std::string_view k_restore_folder_prefix = "restore-";
std::filesystem::path new_archive_restore_folder(const std::filesystem::path& staging);

inline constexpr std::string_view k_unpacked_folder = "unpacked";
inline constexpr std::string_view k_opened_archive_name = "archive.zip";

inline constexpr std::string_view k_feeds_left_out_line = "The feed cache of the archive was left out: ";
inline constexpr std::string_view k_offline_left_out_line =
    "The offline copies of the archive could not be put back: ";

// The names of a folder's entries that do not begin with "."; entries that cannot be read
// are skipped. The names are kept as the file system has them, so that a name which is not
// valid text can still be moved.
std::expected<std::vector<std::filesystem::path>, std::error_code> visible_entry_names(
    const std::filesystem::path& folder);

// Creates `to` (with its ancestors), then renames each named entry of `from` onto the same
// name in `to`, appending each moved name to `moved`; stops at the first failure.
std::error_code move_named_entries(const std::vector<std::filesystem::path>& names,
                                   const std::filesystem::path& from, const std::filesystem::path& to,
                                   std::vector<std::filesystem::path>& moved);

// Renames the recorded entries back from `moved_to` into `came_from`, last first; failures
// are ignored.
void move_entries_back(const std::vector<std::filesystem::path>& moved,
                       const std::filesystem::path& came_from, const std::filesystem::path& moved_to);

// Makes the visible entries of `source` (none when it is not a folder) the visible entries of
// the data folder's "offline" folder.
std::error_code swap_in_offline_copies(const std::filesystem::path& data_folder,
                                       const std::filesystem::path& source);

// The swap of the unpacked "offline" folder, tried a second time a second later; false (and
// one line on standard error) when both fail.
bool put_back_offline_copies(const std::filesystem::path& data_folder,
                             const std::filesystem::path& unpacked);

// Renames the file onto feeds.db in the data folder, the old file's logs and index deleted
// first.
std::error_code replace_feed_cache_file(const std::filesystem::path& data_folder,
                                        const std::filesystem::path& source);

// The unpacked "feeds.db" (when there is one) into the running cache when `cache` is given,
// else in place of feeds.db on disk; either way only after the file passed the feed cache's
// hardened check. False, with one line on standard error, when it was left out.
bool restore_feed_cache_from_archive(const std::shared_ptr<feeds::FeedCache>& cache,
                                     const std::filesystem::path& data_folder,
                                     const std::filesystem::path& unpacked);

}  // namespace nt::backup
