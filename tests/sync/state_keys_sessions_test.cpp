#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sync/baseline.hpp"
#include "sync/crypto.hpp"
#include "sync/library.hpp"
#include "sync/session.hpp"
#include "sync/store.hpp"
#include "sync_library_support.hpp"

namespace nt::sync {
namespace {

using db::testing::scalar_int;
using db::testing::TempFolder;
using namespace nt::sync::testing;

SyncId id_of(const std::string& text) {
    return *parse_replica_id(text);
}

Bytes32 hex32(const char* hex) {
    Bytes32 out{};
    for (std::size_t i = 0; i < 32; ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return out;
}

std::string hex_of(const std::array<std::uint8_t, 32>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// ---- library sync state ----

constexpr const char* k_key_text = "AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICE=";
constexpr const char* k_hub = "0b6e2d5c-1f3a-4c8e-9d70-112233445566";

TEST(LibrarySyncStateRows, LoadEdgeCases) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> rows;
        std::string error;  // empty: loads
        bool has_key;
    };
    const std::string roster = R"({"hub":")" + std::string(k_hub) + R"(","devices":[]})";
    const std::vector<Case> cases = {
        {"empty", {}, "", false},
        {"key without epoch", {{"library_key", k_key_text}}, "", false},
        {"epoch without key", {{"key_epoch", "3"}}, "", false},
        {"both key rows", {{"library_key", k_key_text}, {"key_epoch", "+4294967295"}}, "", true},
        {"epoch 0", {{"library_key", k_key_text}, {"key_epoch", "0"}}, "", true},
        {"epoch too large", {{"library_key", k_key_text}, {"key_epoch", "4294967296"}},
         "damaged sync data: sync_meta key_epoch", false},
        {"epoch lone sign", {{"library_key", k_key_text}, {"key_epoch", "+"}},
         "damaged sync data: sync_meta key_epoch", false},
        {"key without padding", {{"library_key", std::string(k_key_text, 43)}, {"key_epoch", "1"}},
         "damaged sync data: sync_meta library_key", false},
        {"key of 33 bytes", {{"library_key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"}, {"key_epoch", "1"}},
         "damaged sync data: sync_meta library_key", false},
        {"hub not a uuid", {{"hub", "hub"}, {"roster", roster}}, "damaged sync data: sync_meta hub", false},
        {"roster not a roster", {{"hub", k_hub}, {"roster", "{\"hub\":1}"}},
         "damaged sync data: sync_meta roster", false},
        {"roster with hub twice",
         {{"roster", R"({"hub":")" + std::string(k_hub) + R"(","hub":")" + std::string(k_hub) + R"(","devices":[]})"}},
         "damaged sync data: sync_meta roster", false},
        {"hub and roster", {{"hub", k_hub}, {"roster", roster}}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        auto con = open_real_library(folder.file(""));
        for (const auto& [key, value] : c.rows)
            ASSERT_TRUE(write_sync_meta_value(con, key, value));
        auto loaded = load_library_sync_state(con);
        if (!c.error.empty()) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(loaded->library_key.has_value(), c.has_key);
    }
}

TEST(LibrarySyncStateRows, SaveDeletesTheKeyRowsAndKeepsTheRest) {
    TempFolder folder;
    auto con = open_real_library(folder.file(""));
    ASSERT_TRUE(install_sync_replica(con, id_of(k_hub)));
    ASSERT_TRUE(write_sync_meta_value(con, "library_key", k_key_text));
    ASSERT_TRUE(write_sync_meta_value(con, "key_epoch", "7"));
    auto loaded = load_library_sync_state(con);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->library_key);
    EXPECT_EQ(loaded->library_key->epoch, 7u);
    loaded->hub = id_of(k_hub);
    loaded->roster = Roster{id_of(k_hub), {}};
    upsert_roster_entry(loaded->roster->devices, id_of(k_hub), hex32("0000000000000000000000000000000000000000000000000000000000000001"));
    ASSERT_TRUE(save_library_sync_state(con, *loaded));
    EXPECT_EQ(scalar_int(con, "SELECT count(*) FROM sync_meta WHERE key IN ('library_key', 'key_epoch')"), 0);
    EXPECT_EQ(scalar_int(con, "SELECT count(*) FROM sync_meta WHERE key IN ('replica', 'hlc')"), 2);
    EXPECT_EQ(scalar_int(con, "PRAGMA secure_delete"), 0);
    auto again = load_library_sync_state(con);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->library_key);
    EXPECT_EQ(again->hub, loaded->hub);
    EXPECT_EQ(again->roster, loaded->roster);
    EXPECT_EQ(*read_sync_meta_value(con, "roster"),
              std::optional<std::string>(R"({"hub":"0b6e2d5c-1f3a-4c8e-9d70-112233445566","devices":[{"id":"0b6e2d5c-1f3a-4c8e-9d70-112233445566","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE="}]})"));

    // The deleted key is nowhere in the file once the WAL is checkpointed.
    ASSERT_TRUE(con.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    std::ifstream in(folder.file("noraltac.db"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find(k_key_text), std::string::npos);

    // Absent values delete their rows; a failing write leaves every row as it was.
    ASSERT_TRUE(write_sync_meta_value(con, "library_key", k_key_text));
    ASSERT_TRUE(con.exec_batch("CREATE TEMP TRIGGER no_hub BEFORE INSERT ON sync_meta WHEN new.key = 'hub' BEGIN SELECT RAISE(ABORT, 'no'); END; DELETE FROM sync_meta WHERE key = 'hub'"));
    LibrarySyncState fresh;
    fresh.hub = id_of(k_hub);
    EXPECT_FALSE(save_library_sync_state(con, fresh));
    EXPECT_EQ(scalar_int(con, "SELECT count(*) FROM sync_meta WHERE key = 'library_key'"), 1);
    ASSERT_TRUE(con.exec_batch("DROP TRIGGER no_hub"));
    ASSERT_TRUE(save_library_sync_state(con, LibrarySyncState{}));
    EXPECT_EQ(scalar_int(con, "SELECT count(*) FROM sync_meta WHERE key IN ('hub', 'roster', 'library_key')"), 0);
}

// ---- change store ----

TEST(SyncChangeStore, ClocksTombstonesAndVector) {
    TempFolder folder;
    auto con = open_real_library(folder.file(""));
    ASSERT_TRUE(install_sync_replica(con, id_of(k_hub)));
    const StoredClock a{100, 1, 5}, b{200, 1, 6}, c{50, 1, 7};

    // Field clocks: own row, else the creation clock, else none.
    ASSERT_TRUE(put_field_clock(con, 2, 9, -1, a));
    ASSERT_TRUE(put_field_clock(con, 2, 9, 3, b));
    EXPECT_EQ(*load_field_clock(con, 2, 9, 3), std::optional<StoredClock>(b));
    EXPECT_EQ(*load_field_clock(con, 2, 9, 4), std::optional<StoredClock>(a));
    EXPECT_EQ(*load_field_clock(con, 2, 9, -1), std::optional<StoredClock>(a));
    EXPECT_EQ(*load_field_clock(con, 2, 10, 0), std::nullopt);

    struct Pick {
        std::vector<std::pair<std::int64_t, StoredClock>> fields;
        std::optional<StoredClock> record;
        std::int64_t rows;
    };
    const std::vector<Pick> picks = {
        {{{0, a}, {1, a}, {2, a}, {3, b}}, a, 2},
        {{{0, a}, {1, a}, {2, b}, {3, b}}, b, 3},
        {{{0, c}, {1, StoredClock{50, 1, 8}}}, StoredClock{50, 1, 8}, 2},
        {{}, std::nullopt, 0},
    };
    for (const auto& p : picks) {
        EXPECT_EQ(pick_record_clock(p.fields), p.record);
        ASSERT_TRUE(replace_record_clocks(con, 0, 1, p.fields));
        EXPECT_EQ(scalar_int(con, "SELECT count(*) FROM sync_clock WHERE entity = 0 AND row = 1"), p.rows);
    }

    // Tombstones: kind and dates stay, clock and merged_into are replaced (also by none).
    const SyncId uid = id_of("11111111-0000-4000-8000-000000000001");
    const SyncId into = id_of("22222222-0000-4000-8000-000000000002");
    ASSERT_TRUE(put_sync_tombstone(con, k_tag_spec, uid, a, into, "2024-01-01T00:00:00.000Z"));
    ASSERT_TRUE(put_sync_tombstone(con, k_bookmark_spec, uid, b, std::nullopt, "2025-01-01T00:00:00.000Z"));
    auto t = load_sync_tombstone(con, uid);
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->clock, std::optional<StoredClock>(b));
    EXPECT_EQ((*t)->merged_into, std::nullopt);
    EXPECT_EQ(scalar_int(con, "SELECT count(*) FROM tombstones WHERE kind = 'tag' AND deleted_at = '2024-01-01T00:00:00.000Z'"), 1);
    ASSERT_TRUE(con.exec_batch("UPDATE tombstones SET origin = NULL"));
    EXPECT_EQ((*load_sync_tombstone(con, uid))->clock, std::nullopt);
    ASSERT_TRUE(con.exec_batch("UPDATE tombstones SET merged_into = 'nope'"));
    auto damaged = load_sync_tombstone(con, uid);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().message().starts_with("damaged sync data: uid nope: "));

    // The vector: raised, never lowered; unknown replicas added; huge counters left out.
    const SyncId other = id_of("33333333-0000-4000-8000-000000000003");
    const SyncId huge = id_of("44444444-0000-4000-8000-000000000004");
    ASSERT_TRUE(merge_into_sync_vector(con, VersionVector{{other, 9}, {huge, std::uint64_t{1} << 62}}));
    ASSERT_TRUE(merge_into_sync_vector(con, VersionVector{{other, 3}, {huge, ~std::uint64_t{0}}}));
    auto vector = load_sync_vector(con);
    ASSERT_TRUE(vector);
    EXPECT_EQ(*vector, (VersionVector{{id_of(k_hub), 0}, {other, 9}}));
    ASSERT_TRUE(merge_into_sync_vector(con, VersionVector{{huge, k_max_vector_counter}}));
    EXPECT_EQ(vector_counter_of(*load_sync_vector(con), huge), k_max_vector_counter);

    auto origins = load_sync_origins(con);
    ASSERT_TRUE(origins);
    const auto before = scalar_int(con, "SELECT count(*) FROM sync_origins");
    origins->origin_of.clear();
    origins->replica_of.clear();
    EXPECT_EQ(*origin_id_for_replica(con, *origins, other), 2);
    EXPECT_EQ(scalar_int(con, "SELECT count(*) FROM sync_origins"), before);
    ASSERT_TRUE(con.exec_batch("UPDATE sync_origins SET origin = 'bad' WHERE id = 2"));
    EXPECT_TRUE(load_sync_origins(con).error().message().starts_with("damaged sync data: uid bad: "));
    EXPECT_TRUE(load_sync_vector(con).error().message().starts_with("damaged sync data: uid bad: "));

    // Links: adding an existing one or removing a missing one changes nothing.
    const auto bm = add_bookmark(con, 1);
    const auto tag = add_tag(con, 1, "t");
    ASSERT_TRUE(set_bookmark_tag_link(con, bm, tag, true));
    ASSERT_TRUE(set_bookmark_tag_link(con, bm, tag, true));
    EXPECT_TRUE(*bookmark_tag_link_exists(con, bm, tag));
    ASSERT_TRUE(set_bookmark_tag_link(con, bm, tag, false));
    ASSERT_TRUE(set_bookmark_tag_link(con, bm, tag, false));
    EXPECT_FALSE(*bookmark_tag_link_exists(con, bm, tag));
}

// ---- pairing keys ----

TEST(PairingKeys, Rfc7748Vectors) {
    // Section 5.2, the first X25519 vector.
    auto pair = ephemeral_key_from_private_for_test(
        hex32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"));
    auto s = x25519_shared_secret(std::move(pair),
        hex32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
    ASSERT_TRUE(s);
    EXPECT_EQ(hex_of(s->bytes()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    // Section 6.1: both public keys and the shared secret from either side.
    auto alice = ephemeral_key_from_private_for_test(
        hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    auto bob = ephemeral_key_from_private_for_test(
        hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(hex_of(alice.public_key()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex_of(bob.public_key()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const Bytes32 alice_pub = alice.public_key(), bob_pub = bob.public_key();
    auto k1 = x25519_shared_secret(std::move(alice), bob_pub);
    auto k2 = x25519_shared_secret(std::move(bob), alice_pub);
    ASSERT_TRUE(k1 && k2);
    EXPECT_EQ(hex_of(k1->bytes()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(hex_of(k2->bytes()), hex_of(k1->bytes()));
}

TEST(PairingKeys, RefusalsAndTheRandomSource) {
    // Small-order points: zero, one, and a point of order 8.
    for (const char* small : {"0000000000000000000000000000000000000000000000000000000000000000",
                              "0100000000000000000000000000000000000000000000000000000000000000",
                              "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
        auto pair = generate_x25519_ephemeral_key();
        ASSERT_TRUE(pair);
        auto s = x25519_shared_secret(std::move(*pair), hex32(small));
        ASSERT_FALSE(s) << small;
        EXPECT_EQ(s.error(), CryptoFailure::agreement_refused);
    }
    auto failing = generate_x25519_ephemeral_key([](void*, std::size_t) { return false; });
    ASSERT_FALSE(failing);
    EXPECT_EQ(crypto_failure_text(failing.error()), "the system random source failed");

    auto a = generate_x25519_ephemeral_key();
    auto b = generate_x25519_ephemeral_key();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->public_key(), b->public_key());
    const Bytes32 b_pub = b->public_key();
    ASSERT_TRUE(x25519_shared_secret(std::move(*a), b_pub));
    // The private half went with the first agreement.
    EXPECT_EQ(x25519_shared_secret(std::move(*a), b_pub).error(), CryptoFailure::key_used_up);
}

TEST(PairingKeys, ReplayGuard) {
    ReplayCounterMap map;
    const SyncId x = id_of("00000000-0000-0000-0000-000000000001");
    const SyncId y = id_of("00000000-0000-0000-0000-000000000002");
    EXPECT_TRUE(raise_counter_if_newer(map, x, y, 0));
    EXPECT_FALSE(raise_counter_if_newer(map, x, y, 0));
    EXPECT_TRUE(raise_counter_if_newer(map, x, y, 5));
    EXPECT_FALSE(raise_counter_if_newer(map, x, y, 4));
    EXPECT_FALSE(raise_counter_if_newer(map, x, y, 5));
    EXPECT_TRUE(raise_counter_if_newer(map, y, x, 1));
    EXPECT_TRUE(raise_counter_if_newer(map, x, x, 1));
    EXPECT_EQ(map.at({x, y}), 5u);
}

// ---- peer filters ----

TEST(SessionPeerFilters, EdgeCases) {
    const DeviceId own = id_of("00000000-0000-0000-0000-000000000001");
    const DeviceId d2 = id_of("00000000-0000-0000-0000-000000000002");
    const DeviceId d10 = id_of("00000000-0000-0000-0000-000000000010");
    const DeviceId lo = id_of("7fffffff-ffff-ffff-ffff-ffffffffffff");
    const DeviceId hi = id_of("80000000-0000-0000-0000-000000000000");

    EXPECT_TRUE(collect_peer_ids_not_settled({}).empty());
    EXPECT_TRUE(collect_idle_peer_ids({}, 1'000'000).empty());
    EXPECT_TRUE(collect_devices_needing_peer_session({}).empty());

    PeerMap peers;
    peers[hi] = PeerSession{0, k_no_hold, 0};
    peers[lo] = PeerSession{1, k_no_hold, 0};
    peers[d10] = PeerSession{k_send_slot_empty, k_no_hold, 0};
    EXPECT_EQ(collect_peer_ids_not_settled(peers), (std::vector<DeviceId>{lo, hi}));

    struct Hold {
        std::uint8_t hold;
        std::uint64_t time;
        bool idle;
    };
    const std::vector<Hold> holds = {
        {2, 940'000, true},    {2, 940'001, false},  {0, 0, false},
        {1, 0, false},         {0xFF, 0, false},
        {2, 2'000'000, true},  // ahead of now: the clock was set back
        {2, ~std::uint64_t{0}, true},
    };
    for (const auto& h : holds) {
        PeerMap one{{d2, PeerSession{k_send_slot_empty, h.hold, h.time}}};
        EXPECT_EQ(collect_idle_peer_ids(one, 1'000'000).size(), h.idle ? 1u : 0u)
            << int(h.hold) << " " << h.time;
    }

    SessionState s;
    s.device.own = own;
    s.device.online = {own, d2, d10, lo, hi};
    const auto info = [](DeviceId id, DeviceStatus st) { return DeviceInfo{id, "", {}, st, 0}; };
    s.device.devices = {{own, info(own, DeviceStatus::active)},
                        {d2, info(d2, DeviceStatus::active)},
                        {d10, info(d10, DeviceStatus::active)},
                        {lo, info(lo, DeviceStatus::pending)}};
    // hi is missing from the device list; lo is pending.
    s.peers[d10] = PeerSession{};  // a default record does not stop it
    EXPECT_EQ(collect_devices_needing_peer_session(s), (std::vector<DeviceId>{d2, d10}));
    for (std::uint8_t hold : {0, 1, 2}) {
        s.peers[d2] = PeerSession{0, hold, 0};
        EXPECT_FALSE(needs_peer_session(s, d2)) << int(hold);
    }
    s.device.devices[lo].status = DeviceStatus::revoked;
    EXPECT_FALSE(needs_peer_session(s, lo));
    EXPECT_FALSE(needs_peer_session(s, own));
}

}  // namespace
}  // namespace nt::sync
