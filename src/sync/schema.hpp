#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace nt::sync {

// Entity numbers as stored in sync_clock.entity.
inline constexpr int k_entity_collection = 0;
inline constexpr int k_entity_tag = 1;
inline constexpr int k_entity_bookmark = 2;
inline constexpr int k_entity_link = 3;
inline constexpr int k_entity_feed = 4;

// One synced table: its columns in field order (the field number is the place in the list).
struct EntitySpec {
    std::string_view table;
    std::string_view kind;  // tombstone kind
    std::span<const std::string_view> columns;
    std::span<const std::string_view> wire_names;
    std::span<const int> required;
    int entity;
};

extern const EntitySpec k_collection_spec;
extern const EntitySpec k_tag_spec;
extern const EntitySpec k_bookmark_spec;
extern const EntitySpec k_feed_spec;
// In the order every walk over all entities uses: collection, tag, bookmark, feed.
extern const std::array<const EntitySpec*, 4> k_entity_specs;

// The three values of one fresh stamp (hlc, origin, counter), in the order they must be
// evaluated; every call gives the next clock and counter of the own origin.
std::string_view sync_stamp_values_sql();

// The engine's part of the library schema: a table section, then a capture section that
// starts at the first line beginning "-- Capture.".
std::string_view sync_schema_text();

struct SchemaSections {
    std::string_view tables;
    std::string_view capture;
};
SchemaSections split_sync_schema_text(std::string_view text);

// Capture trigger texts, shared by the schema text and the later library migrations that
// replace a trigger when its table gains synced columns.
std::string capture_insert_trigger_sql(std::string_view trigger, std::string_view table,
                                       int entity);
// Watches `columns` (field numbers are their places in the list).
std::string capture_update_trigger_sql(std::string_view trigger, std::string_view table, int entity,
                                       std::span<const std::string_view> columns);
// Writes (or re-stamps) the record's tombstone. A bookmark keeps its trash time.
std::string capture_delete_trigger_sql(std::string_view trigger, std::string_view table,
                                       std::string_view kind, bool keeps_deleted_at);

}  // namespace nt::sync
