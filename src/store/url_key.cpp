#include "store/url_key.hpp"

namespace nt::store {

std::optional<std::string> compute_url_key(std::string_view) {
    return std::nullopt;
}

bool is_tracking_query_param(std::string_view) {
    return false;
}

}  // namespace nt::store
