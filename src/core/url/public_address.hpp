#pragma once

// Which addresses the application may fetch on its own: the judgement of one IP address
// and of a whole URL, without any lookup. It sits in core so that both the library store
// (checking picture addresses of a restored library) and the web fetchers share it.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/url/url.hpp"

struct sockaddr;

namespace nt::url {

struct IpAddress {
    // IPv4 keeps its four octets in bytes[0..3].
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        IpAddress ip;
        ip.bytes = {a, b, c, d};
        return ip;
    }
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An address test: stateless, passed by reference.
using AddressCheck = bool (*)(const IpAddress&);

// Dotted IPv4 or IPv6 text (brackets allowed around IPv6), as inet_pton reads them.
std::optional<IpAddress> parse_ip_address(std::string_view text);
// The address of an AF_INET or AF_INET6 socket address.
std::optional<IpAddress> ip_address_of(const sockaddr* address);

// Whether the address is one of the public Internet.
bool is_public_address(const IpAddress& address);

// The whole-URL test, run before the first request and at every redirect hop: only http and
// https, a host that is no name of this machine or its local network, and an IP literal that
// passes `check`. Host names pass here; their addresses are tested when they are looked up.
bool is_fetchable_url(const Url& url, AddressCheck check);
// The text parsed as an absolute URL (false when it does not parse), tested with
// is_public_address.
bool is_fetchable_url_text(std::string_view text);

}  // namespace nt::url
