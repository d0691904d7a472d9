// is_fetchable_url_text on any bytes. A fetchable address is http or https with a host that
// is no local name, and its literal IP host, if any, is public; the judgement is the same
// for the address's own serialisation.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "core/url/public_address.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto text = nt::fuzz::as_text(data, size);
    const bool fetchable = nt::url::is_fetchable_url_text(text);
    if (!fetchable)
        return;
    const auto u = nt::url::parse_url(text);
    NT_FUZZ_CHECK(u.has_value());
    NT_FUZZ_CHECK(u->scheme() == "http" || u->scheme() == "https");
    NT_FUZZ_CHECK(nt::url::is_fetchable_url_text(u->href()));
    std::string host = nt::ascii_lowercase(u->host());
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    NT_FUZZ_CHECK(host != "localhost" && !host.ends_with(".local") && !host.ends_with(".localhost"));
    if (u->host_kind() == nt::url::HostKind::ipv4 || u->host_kind() == nt::url::HostKind::ipv6) {
        const auto ip = nt::url::parse_ip_address(u->host());
        NT_FUZZ_CHECK(ip && nt::url::is_public_address(*ip));
    }
}
