#include "sync/relay_process.hpp"

#include <gtest/gtest.h>

namespace nt::sync::testing {
namespace {

// The harness the connection tests use: the relay comes back on its port with its state.
TEST(RelayProcess, RestartKeepsPortsAndAccountState) {
    nt::test::TempDir dir;
    RelayProcess relay(dir.path(), {.tokens = {{"token-1", "acct"}}});
    const int port = relay.port();
    EXPECT_NE(port, 0);
    relay.fault({{"kind", "refuse"}, {"status", 401}});
    relay.restart();
    EXPECT_EQ(relay.port(), port);
    EXPECT_EQ(relay.url(), "ws://127.0.0.1:" + std::to_string(port) + "/v1/sync");
    EXPECT_TRUE(relay.state()["online"].empty());
    EXPECT_THROW(relay.fault({{"kind", "no-such-fault"}}), std::runtime_error);
}

}  // namespace
}  // namespace nt::sync::testing
