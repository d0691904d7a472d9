#pragma once

// Offline copies on disk and in the library: the folder of each copy beside the library
// file, the names and addresses of its saved images, and putting a finished copy in place
// (an earlier copy stays until the new one is installed, and comes back when a step
// fails), reading a copy back and deleting copies.
//
// Every function that takes the connection runs on a blocking-pool thread while the caller
// holds the library lock, file work included.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "records/offline_records.hpp"
#include "store/bookmark_rows.hpp"

namespace nt::web::offline {

namespace fs = std::filesystem;

template <typename T>
using OfflineResult = std::expected<T, CommandError>;

enum class OfflineImageKind : std::uint8_t { png, jpeg, gif, webp, avif };

std::string_view image_kind_extension(OfflineImageKind kind);
std::string_view image_kind_media_type(OfflineImageKind kind);

// "NN.ext": the 1-based position with at least two digits.
std::string offline_image_file_name(std::uint64_t position_from_one, OfflineImageKind kind);

inline constexpr std::string_view k_offline_image_prefix = "noral-offline:";

struct OfflineImageAddress {
    std::string file_name;
    OfflineImageKind kind;
};

// "noral-offline:" then 1 to 3 digits, a dot and exactly png, jpg, gif, webp or avif.
std::optional<OfflineImageAddress> parse_offline_image_address(std::string_view text);

// The offline folder itself is store::offline_folder_of_library (the purge needs it too).
// The entries of a folder, read in full before anything in it is changed (removing while
// reading may hide entries); none when it cannot be listed.
std::vector<fs::path> list_folder(const fs::path& folder);

fs::path copy_folder_path(const fs::path& offline_folder, std::int64_t bookmark_id);

// The folder of a bookmark that exists (in the trash or not).
OfflineResult<fs::path> offline_folder_for_existing_bookmark(db::Connection& connection,
                                                             std::int64_t bookmark_id);

// A staging folder on its way to being installed. Dropped while it still holds its path,
// it removes that folder with everything in it.
class StagedOfflineCopy {
  public:
    StagedOfflineCopy() = default;
    explicit StagedOfflineCopy(fs::path folder) : path_(std::move(folder)) {}
    StagedOfflineCopy(StagedOfflineCopy&& other) noexcept;
    StagedOfflineCopy& operator=(StagedOfflineCopy&& other) noexcept;
    StagedOfflineCopy(const StagedOfflineCopy&) = delete;
    StagedOfflineCopy& operator=(const StagedOfflineCopy&) = delete;
    ~StagedOfflineCopy();

    const std::optional<fs::path>& path() const { return path_; }
    // Disarms the removal.
    std::optional<fs::path> take_path() { return std::exchange(path_, std::nullopt); }

    std::int64_t bytes = 0;
    std::int64_t images = 0;

  private:
    std::optional<fs::path> path_;
};

// For tests: the install step that is made to fail as if the system had refused it.
enum class InstallStep : std::uint8_t { none, set_aside, move_in, write_row };

OfflineResult<records::OfflineCopy> install_offline_copy(db::Connection& connection,
                                                         const fs::path& offline_folder,
                                                         std::int64_t bookmark_id,
                                                         const records::OfflineArticle& article,
                                                         StagedOfflineCopy& staged,
                                                         InstallStep fail_at = InstallStep::none);

struct InstalledOfflineCopy {
    records::OfflineCopy copy;
    // None when the bookmark row is gone.
    std::optional<store::Bookmark> bookmark;
};

OfflineResult<InstalledOfflineCopy> install_offline_copy_and_reload_bookmark(
    db::Connection& connection, const fs::path& offline_folder, std::int64_t bookmark_id,
    const records::OfflineArticle& article, StagedOfflineCopy& staged);

// Whether a row was deleted; the folder goes either way (failures ignored).
db::DbResult<bool> delete_offline_copy(db::Connection& connection, const fs::path& offline_folder,
                                       std::int64_t bookmark_id);
// Every row, then every folder in the offline folder (temporary ones too); plain files stay.
db::DbResult<std::int64_t> delete_all_offline_copies(db::Connection& connection,
                                                     const fs::path& offline_folder);

// What a copy is read back with: at most this much of each part; the rest counts as
// unreadable.
struct OfflineLoadLimits {
    std::uint64_t max_html_bytes = 16 * 1024 * 1024;
    std::uint64_t max_json_bytes = 16 * 1024 * 1024;
    std::uint64_t max_images = 80;
    std::uint64_t max_image_bytes = 5'242'880;
    std::uint64_t max_total_image_bytes = 41'943'040;
};
inline constexpr OfflineLoadLimits OFFLINE_LOAD_LIMITS{};

struct LoadedOfflineCopy {
    records::OfflineCopy row;
    std::string html;
    std::string json;
    std::map<std::string, std::string> images;
};

db::DbResult<records::OfflineCopy> read_offline_copy_row(const db::Row& row);

// None when there is no row, or article.html / article.json cannot be read.
db::DbResult<std::optional<LoadedOfflineCopy>> load_offline_copy(
    db::Connection& connection, const fs::path& offline_folder, std::int64_t bookmark_id,
    const OfflineLoadLimits& limits = OFFLINE_LOAD_LIMITS);

// Every copy and the bytes they take, trashed bookmarks included.
db::DbResult<records::OfflineStats> offline_copy_totals(db::Connection& connection);

}  // namespace nt::web::offline
