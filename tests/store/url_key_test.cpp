#include "store/url_key.hpp"

#include <gtest/gtest.h>

namespace nt::store {
namespace {

TEST(UrlKey, NotALinkHasNoKey) {
    EXPECT_FALSE(compute_url_key("not a link").has_value());
}

}  // namespace
}  // namespace nt::store
