#include "core/url/public_address.hpp"

#include <gtest/gtest.h>

namespace nt::url {
namespace {

bool public_text(const char* text) {
    const auto ip = parse_ip_address(text);
    EXPECT_TRUE(ip.has_value()) << text;
    return ip && is_public_address(*ip);
}

TEST(AddressGuard, RangeEdgesOfTheAddressTest) {
    const struct {
        const char* address;
        bool is_public;
    } cases[] = {
        {"100.63.255.255", true}, {"100.128.0.0", true}, {"100.64.0.0", false},
        {"100.127.255.255", false}, {"172.15.255.255", true}, {"172.32.0.0", true},
        {"172.16.0.0", false}, {"172.31.255.255", false}, {"169.254.0.0", false},
        {"169.253.255.255", true}, {"169.255.0.0", true}, {"192.0.0.255", false},
        {"192.0.1.0", true}, {"192.0.2.1", true}, {"192.167.255.255", true},
        {"198.18.0.0", false}, {"198.19.255.255", false}, {"198.17.255.255", true},
        {"198.20.0.0", true}, {"223.255.255.255", true}, {"224.0.0.0", false},
        {"255.255.255.255", false}, {"0.0.0.0", false}, {"0.255.255.255", false},
        {"10.0.0.1", false}, {"127.0.0.1", false}, {"192.168.1.1", false},
        // Documentation ranges and the old 6to4 relay range count as public.
        {"198.51.100.7", true}, {"203.0.113.10", true}, {"192.88.99.1", true},
        {"::ffff:8.8.8.8", true}, {"::ffff:10.0.0.1", false}, {"::fffe:8.8.8.8", true},
        {"::ffff:0:8.8.8.8", true}, {"64:ff9b::8.8.8.8", true}, {"64:ff9b::127.0.0.1", false},
        {"64:ff9b::192.168.1.1", false},
        // The local-use NAT64 prefix leads wherever the local network wants.
        {"64:ff9b:1::a00:1", false}, {"64:ff9b:1::808:808", false},
        {"::8.8.8.8", false}, {"::2", false}, {"::1:0:0:1", true}, {"::", false}, {"::1", false},
        {"fbff::1", true}, {"fe7f::1", true}, {"fc00::1", false}, {"fdff::1", false},
        {"fe80::1", false}, {"febf::1", false}, {"fec0::1", false}, {"feff::1", false},
        {"ff02::1", false}, {"2001:db8::10", true}, {"100::1", true},
        // 6to4 carries its IPv4 host in bits 16 to 47.
        {"2002:808:808::1", true}, {"2002:7f00:1::1", false}, {"2002:c0a8:101::", false},
        // Teredo carries the client's IPv4 address inverted in its last 32 bits.
        {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},  // client 8.8.8.8
        {"2001:0:4136:e378:8000:63bf:80ff:fffe", false},  // client 127.0.0.1
        {"2001:0:4136:e378:8000:63bf:f5ff:fffe", false},  // client 10.0.0.1
    };
    for (const auto& c : cases)
        EXPECT_EQ(public_text(c.address), c.is_public) << c.address;
}

TEST(AddressGuard, WholeAddresses) {
    const struct {
        const char* text;
        bool fetchable;
    } cases[] = {
        {"https://example.com/", true},
        {"http://local/", true},
        {"http://localhost.example/", true},
        {"http://LOCALHOST./", false},
        {"http://localhost/", false},
        {"http://printer.local/", false},
        {"http://printer.local./", false},
        {"http://app.localhost/", false},
        {"http://a.localhost:8080/x", false},
        {"http://.local/", false},
        {"ftp://example.com/", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
        {"", false},
        {"http://203.0.113.10/", true},
        {"http://[2001:db8::10]/", true},
        // The bypass forms of the loopback and the local network, all as literal addresses.
        {"http://2130706433/", false},
        {"http://0x7f.1/", false},
        {"http://0177.0.0.1/", false},
        {"http://127.1/", false},
        {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90"
         "\xEF\xBC\x8E\xEF\xBC\x91/",
         false},
        {"http://[::ffff:127.0.0.1]/", false},
        {"http://[::ffff:7f00:1]/", false},
        {"http://[64:ff9b::7f00:1]/", false},
        {"http://[::127.0.0.1]/", false},
        {"http://[::]/", false},
        {"http://0.0.0.0/", false},
        {"http://169.254.169.254/latest/", false},
        {"http://100.64.0.1/", false},
        {"http://[fe80::1]/", false},
        {"http://[fd00::1]/", false},
        {"http://localhost./", false},
        {"http://LOCALHOST/", false},
        {"http://a.localhost/", false},
        {"http://printer.local./", false},
        // A backslash ends the host in a web address: this names the host "x", and only that
        // serialisation ever reaches the client.
        {"http://x\\@127.0.0.1/", true},
        {"http://x@127.0.0.1/", false},
        {"http://10.0.0.1/", false},
        {"http://[::1]/", false},
        // Passes here; its address is judged when it is looked up.
        {"http://ip6-localhost/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_fetchable_url_text(c.text), c.fetchable) << c.text;
}

TEST(AddressGuard, TheGivenTestDecidesLiteralHosts) {
    const auto u = parse_url("http://203.0.113.10/");
    ASSERT_TRUE(u);
    EXPECT_FALSE(is_fetchable_url(*u, [](const IpAddress&) { return false; }));
    const auto local = parse_url("http://127.0.0.1/");
    EXPECT_TRUE(is_fetchable_url(*local, [](const IpAddress&) { return true; }));
}

}  // namespace
}  // namespace nt::url
