#include "core/url/domain.hpp"

#include "core/url/url.hpp"

namespace nt::url {

std::string domain_of_url(std::string_view text) {
    const auto parsed = parse_url(text);
    if (!parsed || !parsed->has_host())
        return {};
    // Special hosts are lower case already; opaque hosts of other schemes keep the case
    // they were written in.
    std::string host(parsed->host());
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (host.starts_with("www."))
        host.erase(0, 4);
    return host;
}

}  // namespace nt::url
