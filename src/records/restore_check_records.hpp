#pragma once

// What a check of a library JSON copy finds and what restoring it did: the problem that
// makes a copy unusable, what a readable copy holds, the summary of a restore, and the
// restore mode argument.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"

namespace nt::records {

// Which kind of entry of the copy a problem concerns.
enum class RestoreItem : std::uint8_t { file, collection, tag, bookmark };

enum class RestoreDamage : std::uint8_t {
    structure,
    bad_address,
    repeated_address,
    repeated_uid,
    bad_date,
    unknown_collection,
    bad_source,
    missing_name,
    repeated_name,
    unknown_parent,
    loop,
};

std::string_view restore_item_name(RestoreItem item);
std::string_view restore_damage_name(RestoreDamage damage);

// Why a copy cannot be restored, tagged by "problem".
struct RestoreProblem {
    // The content is not JSON at all.
    struct NotJson {
        friend bool operator==(const NotJson&, const NotJson&) = default;
    };
    // JSON, but no library copy of this application.
    struct NotOurs {
        friend bool operator==(const NotOurs&, const NotOurs&) = default;
    };
    // A format version newer than this build reads.
    struct Newer {
        std::uint32_t version = 0;
        friend bool operator==(const Newer&, const Newer&) = default;
    };
    struct Damaged {
        RestoreItem item = RestoreItem::file;
        // The entry's number within its list from 1; 0 for the file as a whole.
        std::uint32_t index = 0;
        RestoreDamage damage = RestoreDamage::structure;
        std::string detail;
        friend bool operator==(const Damaged&, const Damaged&) = default;
    };
    std::variant<NotJson, NotOurs, Newer, Damaged> value;

    friend bool operator==(const RestoreProblem&, const RestoreProblem&) = default;
};

struct RestorePreview {
    std::uint32_t bookmarks = 0;
    std::uint32_t collections = 0;
    std::uint32_t tags = 0;
    // As written in the copy.
    std::string exported_at;
    // Bookmarks in the library now, the trash included.
    std::uint32_t current = 0;
    friend bool operator==(const RestorePreview&, const RestorePreview&) = default;
};

struct RestoreSummary {
    std::uint32_t added = 0;
    std::uint32_t in_inbox = 0;
    std::uint32_t in_trash = 0;
    std::uint32_t existing = 0;
    // Collections the restore created, in creation order.
    std::vector<std::string> collections;
    std::uint32_t tags = 0;
    // The copy of the library made before a replace.
    std::optional<std::string> backup;
    friend bool operator==(const RestoreSummary&, const RestoreSummary&) = default;
};

// Compact objects in their declared key order.
void serialize_RestoreProblem(json::JsonWriter& writer, const RestoreProblem& problem);
void serialize_RestorePreview(json::JsonWriter& writer, const RestorePreview& preview);
void serialize_RestoreSummary(json::JsonWriter& writer, const RestoreSummary& summary);

enum class RestoreMode : std::uint8_t { merge, replace };

std::string_view restore_mode_name(RestoreMode mode);
json::ReadResult<RestoreMode> read_RestoreMode(const nlohmann::json& value);
// The argument `mode` of restore_library.
TextResult<RestoreMode> deserialize_restore_library_mode_arg(const json::CommandArgs& args);

}  // namespace nt::records
