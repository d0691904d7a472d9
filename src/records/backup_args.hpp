#pragma once

// The arguments that name a library copy to restore and a library place to show.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/result.hpp"

namespace nt::records {

// Which library copy restore_backup restores, tagged by "from".
struct BackupSource {
    // A copy from the list of library copies, by file name.
    struct Listed {
        std::string file_name;
        friend bool operator==(const Listed&, const Listed&) = default;
    };
    // The file picked last with pick_backup.
    struct Picked {
        friend bool operator==(const Picked&, const Picked&) = default;
    };
    std::variant<Listed, Picked> from;

    friend bool operator==(const BackupSource&, const BackupSource&) = default;
};

// {"from":"listed","file_name":..} or {"from":"picked"} (other keys skipped), or the array
// ["listed", file_name] / ["picked"].
json::ReadResult<BackupSource> read_BackupSource(const nlohmann::json& value);
// The argument `source` of restore_backup.
TextResult<BackupSource> deserialize_restore_backup_source_arg(const json::CommandArgs& args);

// What reveal_library_place shows: the data folder, the folder of library copies, or the
// copy named by the library status.
enum class Place : std::uint8_t { data, backups, backup };

std::string_view place_name(Place place);
json::ReadResult<Place> read_Place(const nlohmann::json& value);
// The argument `place` of reveal_library_place.
TextResult<Place> deserialize_reveal_library_place_arg(const json::CommandArgs& args);

}  // namespace nt::records
