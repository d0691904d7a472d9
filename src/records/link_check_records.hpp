#pragma once

// The link-check view's answer as JSON.

#include <string>

#include "core/json_write.hpp"
#include "store/link_checks.hpp"

namespace nt::records {

void serialize_link_check_item(json::JsonWriter& writer, const store::LinkCheckItem& item);
std::string serialize_link_check_status(const store::LinkCheckStatus& status);

}  // namespace nt::records
