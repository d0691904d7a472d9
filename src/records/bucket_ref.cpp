#include "records/bucket_ref.hpp"

#include <nlohmann/json.hpp>

namespace nt::records::detail {

bool is_json_object(const nlohmann::json& value) {
    return value.is_object();
}

}  // namespace nt::records::detail
