#pragma once

#include <optional>
#include <string>

#include "account/session.hpp"

namespace nt::account {

// The build's settings with another service's address, key or certificate authority, each
// where given (test runs against a stand-in).
AccountService account_service_with(std::optional<std::string> base_address,
                                    std::optional<std::string> publishable_key,
                                    std::optional<std::string> ca_file);

}  // namespace nt::account
