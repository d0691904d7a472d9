#include "core/url/domain.hpp"

#include <gtest/gtest.h>

namespace nt::url {
namespace {

TEST(DomainOfUrl, HostLowerCasedWithoutWww) {
    struct Case {
        const char* text;
        const char* domain;
    };
    const Case cases[] = {
        {"https://WWW.Example.COM/path", "example.com"},
        {"http://www.example.com", "example.com"},
        {"https://wWw.example.com", "example.com"},
        {"https://www2.example.com", "www2.example.com"},
        {"https://sub.www.example.com", "sub.www.example.com"},
        {"  https://example.com:8443/x  ", "example.com"},
        {"https://[::1]/", "[::1]"},
        {"https://192.168.0.1/", "192.168.0.1"},
        {"sc://WWW.Opaque.Host/x", "opaque.host"},
        {"ftp://files.example.org/a", "files.example.org"},
        {"mailto:someone@example.com", ""},
        {"example.com", ""},
        {"file:///etc/hosts", ""},
        {"not a url", ""},
        {"", ""},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(domain_of_url(tc.text), tc.domain) << tc.text;
}

}  // namespace
}  // namespace nt::url
