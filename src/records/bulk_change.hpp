#pragma once

// The argument `change` of bulk_update: one edit applied to every listed bookmark, tagged by
// "action" with the action's fields beside it: {"action":"move","collection_id":3}. Also read
// from an array, the action's name first, then every field of the action in order.

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/result.hpp"
#include "store/bookmark_writes.hpp"

namespace nt::records {

json::ReadResult<store::BulkChange> deserialize_BulkChange_from_value(const nlohmann::json& value);
TextResult<store::BulkChange> deserialize_bulk_update_change_arg(const json::CommandArgs& args);

}  // namespace nt::records
