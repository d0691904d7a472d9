#include "account/service_settings.hpp"

#include <utility>

namespace nt::account {

AccountService account_service_with(std::optional<std::string> base_address,
                                    std::optional<std::string> publishable_key,
                                    std::optional<std::string> ca_file) {
    AccountService service = account_service_from_build();
    if (base_address) {
        service.base_address = std::move(*base_address);
        while (!service.base_address.empty() && service.base_address.back() == '/')
            service.base_address.pop_back();
    }
    if (publishable_key)
        service.publishable_key = std::move(*publishable_key);
    if (ca_file)
        service.ca_file = std::move(*ca_file);
    return service;
}

}  // namespace nt::account
