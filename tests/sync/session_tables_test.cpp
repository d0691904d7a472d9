#include "sync/session_tables.hpp"

#include <gtest/gtest.h>

namespace nt::sync {
namespace {

DeviceId id(std::uint8_t b) {
    DeviceId d{};
    d.fill(b);
    return d;
}

TEST(SyncSessionTablesTest, AttemptsGoAfterFiveMinutes) {
    const std::uint64_t now = 10'000'000;
    PairingAttempts attempts = {{now - 300'000, std::nullopt}, {now - 299'999, id(1)},
                                {now - 1, std::nullopt}, {now + 5, id(2)}};
    prune_entries_older_than_5min(attempts, now);
    EXPECT_EQ(attempts, (PairingAttempts{{now - 299'999, id(1)}, {now - 1, std::nullopt}, {now + 5, id(2)}}));
    PairingAttempts early = {{0, std::nullopt}, {100, id(1)}};
    prune_entries_older_than_5min(early, 200);
    EXPECT_EQ(early.size(), 2u);
}

TEST(SyncSessionTablesTest, RemovingAPeersAttemptsKeepsTheRestInOrder) {
    PairingAttempts attempts = {{1, id(1)}, {2, std::nullopt}, {3, id(2)}, {4, id(1)}, {5, std::nullopt}};
    remove_queue_entries_for_device(attempts, id(1));
    EXPECT_EQ(attempts, (PairingAttempts{{2, std::nullopt}, {3, id(2)}, {5, std::nullopt}}));
}

TEST(SyncSessionTablesTest, RosterEntriesCompareByPlace) {
    Bytes32 k{};
    std::vector<RosterEntry> a = {{id(1), k}, {id(2), k}};
    std::vector<RosterEntry> b = {{id(2), k}, {id(1), k}};
    EXPECT_TRUE(roster_entries_equal(a, a, 2));
    EXPECT_FALSE(roster_entries_equal(a, b, 2));
    auto c = a;
    c[1].key[31] ^= 1;
    EXPECT_FALSE(roster_entries_equal(a, c, 2));
}

TEST(SyncSessionTablesTest, LookupsMatchExactly) {
    PeerMap peers;
    EXPECT_EQ(find_peer_session(peers, id(1)), nullptr);
    peers[id(1)].hold = 3;
    EXPECT_EQ(find_peer_session(peers, id(1))->hold, 3);
    EXPECT_EQ(find_peer_session(peers, id(2)), nullptr);
    EXPECT_EQ(remove_peer_session(peers, id(1))->hold, 3);
    EXPECT_FALSE(remove_peer_session(peers, id(1)));
    std::set<DeviceId> ids = {id(5)};
    EXPECT_TRUE(uuid_set_contains(ids, id(5)));
    EXPECT_FALSE(uuid_set_contains(ids, id(6)));
    EXPECT_TRUE(uuid_set_remove(ids, id(5)));
    EXPECT_FALSE(uuid_set_remove(ids, id(5)));
    std::map<DeviceId, DeviceInfo> devices;
    EXPECT_EQ(find_device_info(devices, id(1)), nullptr);
    devices[id(1)].name = "a";
    EXPECT_EQ(find_device_info(devices, id(1))->name, "a");
    std::map<std::uint32_t, int> keys = {{7, 70}};
    EXPECT_EQ(*library_key_for_epoch(keys, 7), 70);
    EXPECT_EQ(library_key_for_epoch(keys, 8), nullptr);
    EXPECT_EQ(library_key_for_epoch(std::map<std::uint32_t, int>{}, 0), nullptr);
}

}  // namespace
}  // namespace nt::sync
