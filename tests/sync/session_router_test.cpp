// Sessions on real libraries talking through the in-memory relay: pairing, convergence,
// removal with a new epoch, hub handover, and random schedules with the invariants checked at
// every step.

#include <gtest/gtest.h>

#include "session_router.hpp"
#include "store/tags.hpp"
#include "store/trash.hpp"
#include "sync_library_support.hpp"

namespace nt::sync {
namespace {

using namespace nt::sync::testing;

struct Editor {
    int next = 1;
    std::map<std::size_t, std::vector<int>> bookmarks;  // per device, the numbers it added
    std::map<std::size_t, std::vector<std::int64_t>> collections;

    void random_edit(Router& r, std::size_t i, std::mt19937_64& rng) {
        auto& c = r.devices[i]->lib->replica.c;
        switch (rng() % 10) {
            case 0:
            case 1: {
                const int n = next++ + 1000 * static_cast<int>(i);
                add_bookmark(c, n);
                bookmarks[i].push_back(n);
                break;
            }
            case 2: {
                auto st = c.execute("UPDATE bookmarks SET title = ?1 WHERE id = (SELECT id FROM bookmarks "
                                    "ORDER BY random() LIMIT 1)",
                                    "Renamed " + std::to_string(rng() % 1000));
                EXPECT_TRUE(st);
                break;
            }
            case 3: {
                const int n = next++ + 1000 * static_cast<int>(i);
                collections[i].push_back(add_collection(c, n, "Col " + std::to_string(n)));
                break;
            }
            case 4: {
                auto st = c.execute("UPDATE bookmarks SET collection_id = (SELECT id FROM collections ORDER BY "
                                    "random() LIMIT 1) WHERE id = (SELECT id FROM bookmarks ORDER BY random() "
                                    "LIMIT 1)");
                EXPECT_TRUE(st);
                break;
            }
            case 5: {
                auto st = c.execute("UPDATE bookmarks SET deleted_at = '2024-03-01T00:00:00.000Z' WHERE id = "
                                    "(SELECT id FROM bookmarks ORDER BY random() LIMIT 1)");
                EXPECT_TRUE(st);
                break;
            }
            case 6: {
                // A tag on a random bookmark: the tag row (new or shared by name) and its link.
                auto id = c.query_row("SELECT max(id) FROM bookmarks", [](const db::Row& row) {
                    return row.get<std::optional<std::int64_t>>(0);
                });
                ASSERT_TRUE(id);
                if (!*id)
                    break;
                const std::vector<std::string> names{"tag" + std::to_string(rng() % 8)};
                auto st = store::add_tag_to_bookmark(c, **id, names, "2024-03-02T00:00:00.000Z");
                EXPECT_TRUE(st) << (st ? "" : st.error().message);
                break;
            }
            case 7: {
                // Renaming, to a name no other tag holds (names are unique per library).
                auto st = c.execute("UPDATE OR IGNORE tags SET name = ?1 WHERE id = (SELECT id FROM tags "
                                    "ORDER BY random() LIMIT 1)",
                                    "renamed" + std::to_string(next++ + 1000 * static_cast<int>(i)));
                EXPECT_TRUE(st);
                break;
            }
            case 8: {
                const int n = next++ + 1000 * static_cast<int>(i);
                auto st = c.execute(
                    "INSERT INTO feeds (uid, url, title, created_at, updated_at) VALUES (?1, ?2, ?3, "
                    "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')",
                    uid_n(n, 4), "https://feeds.example.com/" + std::to_string(n), "Feed " + std::to_string(n));
                EXPECT_TRUE(st) << (st ? "" : st.error().message);
                if (rng() % 2 == 0) {
                    auto up = c.execute("UPDATE feeds SET title = ?1, updated_at = '2024-03-03T00:00:00.000Z' "
                                        "WHERE id = (SELECT id FROM feeds ORDER BY random() LIMIT 1)",
                                        "Retitled " + std::to_string(rng() % 1000));
                    EXPECT_TRUE(up);
                }
                break;
            }
            case 9: {
                auto st = store::purge_trashed_bookmarks(c, store::PurgeAll{});
                EXPECT_TRUE(st) << (st ? "" : st.error().message);
                break;
            }
        }
    }
};

std::string phase_of(const RoutedDevice& d) {
    for (auto it = d.events.rbegin(); it != d.events.rend(); ++it)
        if (std::holds_alternative<output::PhaseChanged>(*it))
            return describe(*it);
    return "none";
}

// Entries at counter 0 claim nothing; an origin a library only heard of may carry one.
VersionVector claimed(VersionVector v) {
    std::erase_if(v, [](const auto& e) { return e.second == 0; });
    return v;
}

void expect_converged(Router& r, const std::vector<std::size_t>& members) {
    const auto first = r.devices[members[0]]->lib;
    const std::string content = first->replica.content();
    const auto vector = claimed(first->replica.vector());
    for (auto i : members) {
        SCOPED_TRACE(short_id(r.devices[i]->who.id));
        EXPECT_EQ(r.devices[i]->lib->replica.content(), content);
        EXPECT_EQ(claimed(r.devices[i]->lib->replica.vector()), vector);
        EXPECT_EQ(phase_of(*r.devices[i]), "phase Online");
    }
}

TEST(SessionRouter, PairConvergeRemoveAndRekey) {
    Router r(7);
    const auto a = r.add(1), b = r.add(2), c = r.add(3);
    for (int n = 1; n <= 20; ++n)
        add_bookmark(r.devices[a]->lib->replica.c, n);
    r.connect(a);
    r.settle();
    ASSERT_EQ(r.hub, r.devices[a]->who.id);
    r.connect(b);
    r.settle();
    r.connect(c);
    r.settle();
    EXPECT_EQ(r.violations, std::vector<std::string>{});
    ASSERT_EQ(r.account[r.devices[b]->who.id].status, DeviceStatus::active);
    ASSERT_EQ(r.account[r.devices[c]->who.id].status, DeviceStatus::active);
    EXPECT_EQ(r.codes_asking.size(), 2u);
    expect_converged(r, {a, b, c});

    // Edits on every device meet.
    add_bookmark(r.devices[b]->lib->replica.c, 500);
    add_bookmark(r.devices[c]->lib->replica.c, 600);
    r.act(b, action::LocalChanges{});
    r.act(c, action::LocalChanges{});
    r.settle();
    expect_converged(r, {a, b, c});

    // The hub removes c: a new epoch, b fetches its key, c keeps nothing.
    r.act(a, action::Remove{r.devices[c]->who.id});
    r.settle();
    EXPECT_EQ(r.epoch, 1u);
    EXPECT_EQ(r.devices[b]->s->sending.epoch, 1u);
    EXPECT_EQ(r.devices[b]->s->key_ring.rbegin()->second.key, r.devices[a]->s->key_ring.at(1).key);
    EXPECT_TRUE(r.devices[c]->s->key_ring.empty());
    EXPECT_FALSE(r.devices[c]->connected);
    add_bookmark(r.devices[a]->lib->replica.c, 700);
    r.act(a, action::LocalChanges{});
    r.settle();
    expect_converged(r, {a, b});
    EXPECT_NE(r.devices[c]->lib->replica.content(), r.devices[a]->lib->replica.content());
    EXPECT_EQ(r.violations, std::vector<std::string>{});
}

TEST(SessionRouter, HubHandover) {
    Router r(11);
    const auto a = r.add(1), b = r.add(2);
    r.connect(a);
    r.settle();
    r.connect(b);
    r.settle();
    r.act(b, action::AskToBeHub{});
    r.settle();
    r.act(a, action::AnswerHubRequest{true});
    r.settle();
    EXPECT_EQ(r.hub, r.devices[b]->who.id);
    EXPECT_TRUE(r.devices[b]->s->is_hub());
    EXPECT_EQ(r.devices[b]->s->mirror.hub, r.devices[b]->who.id);
    add_bookmark(r.devices[a]->lib->replica.c, 5);
    r.act(a, action::LocalChanges{});
    r.settle();
    expect_converged(r, {a, b});
    EXPECT_EQ(r.violations, std::vector<std::string>{});
}

// Random edits and schedules over 2 to 4 devices: cuts, duplicates, a skewed spell, the hub
// away. At rest every member's library and vector match; the invariants hold at every step.
TEST(SessionRouter, RandomSchedules) {
    // NT_SESSION_SEEDS=N runs seeds 1 to N (100 take about two minutes under the sanitizers);
    // NT_SESSION_SEED=K replays seed K alone.
    const int seeds = std::getenv("NT_SESSION_SEEDS") ? std::atoi(std::getenv("NT_SESSION_SEEDS")) : 100;
    const int only = std::getenv("NT_SESSION_SEED") ? std::atoi(std::getenv("NT_SESSION_SEED")) : 0;
    int cuts = 0;
    for (int seed = only ? only : 1; seed <= (only ? only : seeds); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Router r(static_cast<std::uint64_t>(seed));
        std::mt19937_64 rng(static_cast<std::uint64_t>(seed) * 31);
        r.duplicate_chance = 0.05;
        r.cut_chance = 0.01;
        Editor ed;
        const std::size_t n = 2 + rng() % 3;
        std::vector<std::size_t> all;
        for (std::size_t i = 0; i < n; ++i)
            all.push_back(r.add(static_cast<std::uint8_t>(i + 1)));
        for (auto i : all) {
            for (int k = 0; k < 3; ++k)
                ed.random_edit(r, i, rng);
            r.connect(i);
            r.settle();
        }
        for (int round = 0; round < 12; ++round) {
            const auto i = all[rng() % n];
            switch (rng() % 5) {
                case 0:
                    r.disconnect(i);
                    for (int k = 0; k < 2; ++k)
                        ed.random_edit(r, i, rng);
                    r.settle(50 + static_cast<int>(rng() % 200));
                    r.connect(i);
                    break;
                case 1:
                    r.devices[i]->skew = 400'000;
                    r.settle(100);
                    r.devices[i]->skew = 0;
                    break;
                default:
                    for (int k = 0; k < 3; ++k)
                        ed.random_edit(r, i, rng);
                    r.act(i, action::LocalChanges{});
            }
            r.settle(static_cast<int>(rng() % 300));
        }
        for (auto i : all)
            if (!r.devices[i]->connected)
                r.connect(i);
        for (auto i : all)
            r.act(i, action::SyncNow{});
        r.settle();
        EXPECT_EQ(r.violations, std::vector<std::string>{});
        expect_converged(r, all);
        cuts += r.cuts;
    }
    // The schedules did cut connections between two frames of a sequence.
    if (!only && seeds >= 6) {
        EXPECT_GT(cuts, 0);
    }
}

}  // namespace
}  // namespace nt::sync

namespace nt::sync {
namespace {

using namespace nt::sync::testing;

// A relay that lists another key for the hub in the joiner's directory: the pairing fails
// with BadSignature, it never completes silently.
TEST(SessionRouter, SwappedHubKeyNeverPairs) {
    Router r(5);
    const auto a = r.add(1), b = r.add(2);
    r.connect(a);
    r.settle();
    r.swap_hub_key_for = std::pair{r.devices[b]->who.id, make_identity(9).pub};
    r.connect(b);
    r.settle();
    EXPECT_NE(r.account[r.devices[b]->who.id].status, DeviceStatus::active);
    EXPECT_TRUE(r.devices[b]->s->key_ring.empty());
    const auto& log = r.devices[b]->log;
    EXPECT_NE(std::find(log.begin(), log.end(), "pairing ended #01 BadSignature"), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "pairing paired #01"), log.end());
}

// A first sync past the 20,000-group buffer and the 2 MiB batches, cut once in the middle.
TEST(SessionRouter, LargeFirstSyncWithACut) {
    Router r(3);
    const auto a = r.add(1), b = r.add(2);
    auto& c = r.devices[a]->lib->replica.c;
    run(c, "BEGIN");
    for (int n = 1; n <= 30'000; ++n)
        add_bookmark(c, n);
    run(c, "COMMIT");
    r.connect(a);
    r.settle();
    r.connect(b);
    // Cut once the first groups arrived and before the round ended.
    auto received = [&] {
        for (const auto& [id, peer] : r.devices[b]->s->state.peers)
            if (peer.incoming && peer.incoming->received > 0)
                return true;
        return false;
    };
    for (int n = 0; n < 100'000 && !received(); ++n)
        r.settle(1);
    ASSERT_TRUE(received());
    EXPECT_LT(r.devices[b]->lib->replica.number("SELECT count(*) FROM bookmarks"), 30'000);
    r.disconnect(b);
    r.connect(b);
    r.settle();
    EXPECT_EQ(r.violations, std::vector<std::string>{});
    EXPECT_EQ(r.devices[b]->lib->replica.number("SELECT count(*) FROM bookmarks"), 30'000);
    EXPECT_EQ(claimed(r.devices[b]->lib->replica.vector()), claimed(r.devices[a]->lib->replica.vector()));
}

}  // namespace
}  // namespace nt::sync
