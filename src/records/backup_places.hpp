#pragma once

// The backup places list as the front end sees it: one row per folder or bucket, the reply
// of the backup place commands and the payload of "backup-folder".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json_write.hpp"
#include "records/backup_folder_state.hpp"
#include "records/backup_values.hpp"
#include "records/bucket_entry.hpp"

namespace nt::records {

inline constexpr std::string_view k_backup_folder_event = "backup-folder";

enum class PlaceKind : std::uint8_t { folder, bucket };

std::string_view place_kind_name(PlaceKind kind);

struct BackupPlace {
    std::string id;
    PlaceKind kind = PlaceKind::folder;
    // A folder's path shown as text, or a short text naming a bucket.
    std::string path;
    std::optional<UtcTime> last_copy_at;
    // Folders: always none.
    std::optional<std::uint64_t> size;
    bool unreachable = false;
    std::optional<BucketProblem> problem;
    std::optional<bool> sealed;
    std::optional<UtcTime> checked_at;

    friend bool operator==(const BackupPlace&, const BackupPlace&) = default;
};

// How a bucket place is shown: "<bucket>/<prefix> \u00b7 <host>", the host followed by ":" and
// the port when the endpoint names one other than its scheme's default, or the whole
// endpoint text when it is no address or has no host.
std::string bucket_place_label(const BucketSettings& settings);
// What makes two bucket places the same bucket: "<scheme>://<host>[:<port>]|<bucket>|<prefix>"
// of normalised settings, scheme and host as the URL standard gives them (lower case, the
// default port dropped); an endpoint that is no absolute address stands whole, its ASCII
// letters lowered. Path, region, key id, flags and secret are no part of it.
std::string bucket_place_key(const BucketSettings& settings);

// A folder shows its path (characters that cannot be shown as U+FFFD); a bucket its label.
BackupPlace destination_to_place_row(const Destination& destination);

void serialize_BackupPlace(json::JsonWriter& writer, const BackupPlace& place);
// The compact array of rows, in the order of the state.
std::string serialize_backup_places(std::span<const BackupPlace> places);

}  // namespace nt::records
