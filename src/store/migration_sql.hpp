#pragma once

#include <string>
#include <string_view>

namespace nt::store {

inline constexpr int k_library_schema_version = 15;

// The SQL batch of migration step 1..15 (may be empty; hooks run after it).
std::string_view migration_step_sql(int step);

// Trigger texts the hooks of later steps install.
std::string search_and_sort_triggers_with_pause_sql();
// The sync capture triggers that later steps replace or add.
std::string bookmarks_update_capture_trigger_sql(int watched_fields);
std::string collections_update_capture_trigger_sql();
std::string feeds_capture_triggers_sql();

}  // namespace nt::store
