#include "core/url/public_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace nt::url {

namespace {

bool public_ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    if (a == 0 || a == 10 || a == 127 || a >= 224)
        return false;
    if (a == 100 && (b & 0xC0) == 64)
        return false;
    if (a == 169 && b == 254)
        return false;
    if (a == 172 && (b & 0xF0) == 16)
        return false;
    if (a == 192 && b == 0 && c == 0)
        return false;
    if (a == 192 && b == 168)
        return false;
    if (a == 198 && (b & 0xFE) == 18)
        return false;
    return true;
}

bool public_ipv4_at(const std::array<std::uint8_t, 16>& bytes, std::size_t at, bool inverted) {
    const std::uint8_t x = inverted ? 0xFF : 0;
    return public_ipv4(bytes[at] ^ x, bytes[at + 1] ^ x, bytes[at + 2] ^ x);
}

bool all_zero(const std::array<std::uint8_t, 16>& bytes, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

bool public_ipv6(const std::array<std::uint8_t, 16>& a) {
    const unsigned first = (unsigned(a[0]) << 8) | a[1];
    // IPv4-mapped ::ffff:a.b.c.d.
    if (all_zero(a, 0, 10) && a[10] == 0xFF && a[11] == 0xFF)
        return public_ipv4_at(a, 12, false);
    // NAT64, well-known prefix 64:ff9b::/96.
    static constexpr std::uint8_t nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(a.data(), nat64, 12) == 0)
        return public_ipv4_at(a, 12, false);
    // The local-use NAT64 prefix 64:ff9b:1::/48 translates to whatever the local network
    // chooses, private ranges included.
    if (first == 0x0064 && a[2] == 0xff && a[3] == 0x9b && a[4] == 0 && a[5] == 1)
        return false;
    // 6to4 (2002::/16) carries an IPv4 address in bits 16 to 47 and Teredo (2001::/32) its
    // client's in the last 32 bits, inverted: both reach that IPv4 host through a relay.
    if (first == 0x2002)
        return public_ipv4_at(a, 2, false);
    if (first == 0x2001 && a[2] == 0 && a[3] == 0)
        return public_ipv4_at(a, 12, true);
    if (all_zero(a, 0, 16))
        return false;
    if (first >= 0xfc00 && first <= 0xfdff)
        return false;
    if (all_zero(a, 0, 15) && a[15] == 1)
        return false;
    if (first >= 0xfe80 && first <= 0xfeff)
        return false;
    if (first >= 0xff00)
        return false;
    // The rest of ::/96, the old IPv4-compatible form among it.
    if (all_zero(a, 0, 12))
        return false;
    return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool ends_with_lower(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (text.size() > 64)
        return std::nullopt;
    const std::string s(text);
    IpAddress ip;
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1)
        return ip;
    ip.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1)
        return ip;
    return std::nullopt;
}

std::optional<IpAddress> ip_address_of(const sockaddr* address) {
    if (address == nullptr)
        return std::nullopt;
    IpAddress ip;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
        return ip;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
        return ip;
    }
    return std::nullopt;
}

bool is_public_address(const IpAddress& address) {
    return address.v6 ? public_ipv6(address.bytes)
                      : public_ipv4(address.bytes[0], address.bytes[1], address.bytes[2]);
}

bool is_fetchable_url(const Url& url, AddressCheck check) {
    if (url.scheme() != "http" && url.scheme() != "https")
        return false;
    switch (url.host_kind()) {
        case HostKind::ipv4:
        case HostKind::ipv6: {
            const auto ip = parse_ip_address(url.host());
            return ip && check(*ip);
        }
        case HostKind::domain: {
            std::string_view host = url.host();
            while (!host.empty() && host.back() == '.')
                host.remove_suffix(1);
            std::string name;
            name.reserve(host.size());
            for (const char c : host)
                name.push_back(ascii_lower(c));
            if (name == "localhost" || ends_with_lower(name, ".localhost") ||
                ends_with_lower(name, ".local"))
                return false;
            // An empty name (only dots) names nothing fetchable either.
            return !name.empty();
        }
        default:
            return false;
    }
}

bool is_fetchable_url_text(std::string_view text) {
    const auto url = parse_url(text);
    return url && is_fetchable_url(*url, &is_public_address);
}

}  // namespace nt::url
