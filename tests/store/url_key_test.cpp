#include "store/url_key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nt::store {
namespace {

struct KeyCase {
    std::string text;
    std::optional<std::string> key;
};

TEST(UrlKey, NormalisesLinks) {
    const KeyCase cases[] = {
        {"https://www.Example.com/Path/?b=2&utm_source=news&a=1#top", "example.com/Path?a=1&b=2"},
        // Scheme, trailing slashes and case of scheme and host.
        {"http://example.com", "example.com"},
        {"https://example.com/", "example.com"},
        {"HTTPS://WWW.EXAMPLE.COM//", "example.com"},
        {"https://example.com/a//", "example.com/a"},
        {"https://example.com/A/b", "example.com/A/b"},
        // Ports: the default one is dropped, others stay.
        {"https://example.com:443/a", "example.com/a"},
        {"https://example.com:8443/a/", "example.com:8443/a"},
        {"http://example.com:443/", "example.com:443"},
        {"http://example.com:80/", "example.com"},
        // User information and fragment never count.
        {"https://user:secret@example.com/a", "example.com/a"},
        {"https://user@example.com/a#frag", "example.com/a"},
        // Queries: empty, only tracking, decoding, order and repeats.
        {"https://example.com/?", "example.com"},
        {"https://example.com/?utm_campaign=x&FBCLID=y", "example.com"},
        {"https://example.com/?&&", "example.com"},
        {"https://example.com/s?q=a%20b", "example.com/s?q=a+b"},
        {"https://example.com/s?q=a+b", "example.com/s?q=a+b"},
        {"https://example.com/?b&a=", "example.com?a=&b="},
        {"https://example.com/?A=1&a=1", "example.com?A=1&a=1"},
        {"https://example.com/?a=2&a=1&a=2", "example.com?a=1&a=2&a=2"},
        {"https://example.com/?x=%C3%A9~&y=%ff", "example.com?x=%C3%A9%7E&y=%EF%BF%BD"},
        {"https://example.com/?utm=1&utm_=2", "example.com?utm=1"},
        {"https://example.com/?%75tm_source=x", "example.com"},
        // Hosts: only a leading "www." goes; IDN and IP forms are the parser's.
        {"https://www2.example.com/", "www2.example.com"},
        {"https://www./", ""},
        {"https://wwwexample.com/", "wwwexample.com"},
        {"https://bücher.example/", "xn--bcher-kva.example"},
        {"https://WWW.B\xC3\x9C"
         "CHER.example/",
         "xn--bcher-kva.example"},
        {"http://[0:0::1]:8080/x", "[::1]:8080/x"},
        {"http://0x7F.1/", "127.0.0.1"},
        // Path dots are resolved by the parser.
        {"https://example.com/a/../b/./c", "example.com/b/c"},
        // White space around the link.
        {" \t\r\nhttps://example.com/a \n", "example.com/a"},
        {"\xC2\xA0\xE3\x80\x80https://example.com/a\xE2\x80\xA8", "example.com/a"},
        // No key.
        {"ftp://example.com/", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
        {"example.com", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"not a link", std::nullopt},
        {"http://", std::nullopt},
        {"https://exa mple.com/", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compute_url_key(c.text), c.key) << c.text;
}

TEST(UrlKey, UserInformationDoesNotChangeTheKey) {
    EXPECT_EQ(compute_url_key("https://alice:pw@www.example.com/p?q=1"),
              compute_url_key("https://www.example.com/p?q=1"));
    EXPECT_EQ(compute_url_key("http://example.com/p"), compute_url_key("https://example.com/p"));
}

TEST(UrlKey, RecognisesTrackingParameters) {
    struct Case {
        std::string name;
        bool tracking;
    };
    const Case cases[] = {
        {"utm_source", true}, {"UTM_Source", true},
        {"utm_", true},       {"Utm_x_y_z_long", true},
        {"utm", false},       {"utmsource", false},
        {"xutm_a", false},    {"gclid", true},
        {"dclid", true},      {"yclid", true},
        {"msclkid", true},    {"Fbclid", true},
        {"FBCLID", true},     {"gbraid", true},
        {"wbraid", true},     {"mc_eid", true},
        {"mc_cid", true},     {"igshid", true},
        {"fbclid2", false},   {"gclid_", false},
        {"clid", false},      {"", false},
        {"q", false},         {std::string("gclid\0", 6), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_tracking_query_param(c.name), c.tracking) << c.name;
}

}  // namespace
}  // namespace nt::store
