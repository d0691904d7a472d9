// Sessions on real libraries talking through the in-memory relay: pairing, convergence,
// removal with a new epoch, hub handover, and random schedules with the invariants checked at
// every step.

#include <gtest/gtest.h>

#include "session_router.hpp"
#include "store/collection_moves.hpp"
#include "store/tags.hpp"
#include "store/trash.hpp"
#include "sync_library_support.hpp"

namespace nt::sync {
namespace {

using namespace nt::sync::testing;

std::optional<std::int64_t> random_id(db::Connection& c, const std::string& table, std::mt19937_64& rng) {
    auto n = c.query_row("SELECT count(*) FROM " + table, [](const db::Row& row) { return row.get<std::int64_t>(0); });
    if (!n || *n == 0)
        return std::nullopt;
    auto id = c.query_row("SELECT id FROM " + table + " ORDER BY id LIMIT 1 OFFSET ?1",
                          [](const db::Row& row) { return row.get<std::int64_t>(0); },
                          static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(*n)));
    return id ? std::optional(*id) : std::nullopt;
}

struct Editor {
    int next = 1;
    std::map<std::size_t, std::vector<int>> bookmarks;  // per device, the numbers it added
    std::map<std::size_t, std::vector<std::int64_t>> collections;

    void random_edit(Router& r, std::size_t i, std::mt19937_64& rng) {
        auto& c = r.devices[i]->lib->replica.c;
        switch (rng() % 14) {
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
            case 10: {
                // A collection moved under another (or to the top), its children along; a move
                // under its own subtree is refused and changes nothing.
                const auto moved = random_id(c, "collections", rng);
                if (!moved)
                    break;
                const auto parent = rng() % 3 == 0 ? std::nullopt : random_id(c, "collections", rng);
                (void)store::move_collection_in_tree(c, *moved, parent, std::nullopt);
                break;
            }
            case 11: {
                if (const auto gone = random_id(c, "collections", rng)) {
                    auto st = store::delete_collection_lift_children(c, *gone);
                    EXPECT_TRUE(st) << (st ? "" : st.error().message);
                }
                break;
            }
            case 12:
            case 13: {
                // Into the trash and back out, as the trash commands do.
                const auto id = random_id(c, "bookmarks", rng);
                if (!id)
                    break;
                auto st = rng() % 2 ? store::move_bookmark_to_trash(c, *id)
                                    : store::restore_bookmark_from_trash(c, *id, rng() % 2 == 0);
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

    // The hub removes c: a new epoch, b fetches its key, c keeps nothing, and no frame of the
    // new epoch opens with what c held.
    r.watch_keys_of(c);
    ASSERT_FALSE(r.watched_keys.empty());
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

// Whether one of a device's events from `since` on reads as `text`.
bool saw_event(const RoutedDevice& d, const std::string& text, std::size_t since = 0) {
    for (std::size_t k = since; k < d.events.size(); ++k)
        if (describe(d.events[k]) == text)
            return true;
    return false;
}

struct ScheduleTally {
    int cuts = 0, hub_away = 0, asked_while_away = 0, joined_while_away = 0, handovers = 0, removals = 0,
        big = 0;
};

// One seed: 2 to 4 devices, some joining later, under delays, interleaved senders, duplicated
// frames, cuts (also inside a batch's frames), clock-skew spells, the hub going offline (while
// others edit, ask to be the hub and join), hub handovers and a removal; with `big`, the first
// device starts with 30,000 bookmarks, a first sync past the 20,000-group buffer and the
// 2 MiB batches for every device that joins.
void run_schedule(int seed, bool big, ScheduleTally& tally) {
    Router r(static_cast<std::uint64_t>(seed));
    // NT_SESSION_TRACE=1 prints every device's outputs when a seed fails.
    const bool trace = std::getenv("NT_SESSION_TRACE") != nullptr;
    r.describe_outputs = trace;
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed) * 31);
    r.duplicate_chance = 0.05;
    r.cut_chance = 0.01;
    Editor ed;
    const std::size_t n = 2 + rng() % 3;
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < n; ++i)
        all.push_back(r.add(static_cast<std::uint8_t>(i + 1)));
    if (big)
        add_many_bookmarks(r.devices[all[0]]->lib->replica.c, 500'000, 30'000);
    // The first two join at once; the others wait for a round that lets them in.
    std::vector<std::size_t> waiting(all.begin() + 2, all.end());
    std::set<std::size_t> removed;
    auto members = [&] {
        std::vector<std::size_t> out;
        for (auto i : all)
            if (!removed.contains(i) && std::find(waiting.begin(), waiting.end(), i) == waiting.end())
                out.push_back(i);
        return out;
    };
    auto status = [&](std::size_t i) {
        const auto it = r.account.find(r.devices[i]->who.id);
        return it == r.account.end() ? DeviceStatus::pending : it->second.status;
    };
    auto hub_index = [&] { return r.hub ? r.index_of(*r.hub) : all.size(); };
    // The person on a pending device asks again once the hub is back.
    auto retry_pending = [&] {
        for (auto i : members())
            if (r.devices[i]->connected && status(i) == DeviceStatus::pending)
                r.act(i, action::PairWithHub{});
    };
    auto join = [&] {
        if (waiting.empty())
            return false;
        const auto i = waiting.front();
        waiting.erase(waiting.begin());
        for (int k = 0; k < 3; ++k)
            ed.random_edit(r, i, rng);
        r.connect(i);
        return true;
    };
    for (auto i : members()) {
        for (int k = 0; k < 3; ++k)
            ed.random_edit(r, i, rng);
        r.connect(i);
        r.settle();
    }
    for (int round = 0; round < 12; ++round) {
        const auto present = members();
        const auto i = present[rng() % present.size()];
        switch (rng() % 9) {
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
            case 2: {
                // The hub goes away for a while: the others edit and sync among themselves, one
                // asks to become the hub, a new device may try to join; then it comes back.
                const auto h = hub_index();
                if (h >= all.size() || !r.devices[h]->connected)
                    break;
                ++tally.hub_away;
                r.disconnect(h);
                for (auto j : members()) {
                    if (j == h || !r.devices[j]->connected)
                        continue;
                    for (int k = 0; k < 2; ++k)
                        ed.random_edit(r, j, rng);
                    r.act(j, action::LocalChanges{});
                    if (status(j) == DeviceStatus::active && r.devices[j]->s->sending.present &&
                        r.devices[j]->s->phase == SessionPhase::Ready && rng() % 3 == 0) {
                        const auto since = r.devices[j]->events.size();
                        r.act(j, action::AskToBeHub{});
                        EXPECT_TRUE(saw_event(*r.devices[j], "hub failed " + short_id(*r.hub) + " Unavailable", since));
                        ++tally.asked_while_away;
                    }
                }
                if (rng() % 2 == 0 && !waiting.empty()) {
                    const auto j = waiting.front();
                    join();
                    r.settle(static_cast<int>(rng() % 100));
                    EXPECT_EQ(status(j), DeviceStatus::pending);
                    EXPECT_TRUE(saw_event(*r.devices[j], "pairing ended " + short_id(*r.hub) + " Unavailable"));
                    ++tally.joined_while_away;
                }
                r.settle(50 + static_cast<int>(rng() % 300));
                for (int k = 0; k < 2; ++k)
                    ed.random_edit(r, h, rng);
                r.connect(h);
                r.settle(static_cast<int>(rng() % 50));
                retry_pending();
                break;
            }
            case 3:
                if (join())
                    break;
                [[fallthrough]];
            case 4: {
                // Another active device asks to become the hub; the person on the hub answers.
                const auto h = hub_index();
                if (h >= all.size() || i == h || status(i) != DeviceStatus::active || !r.devices[i]->connected ||
                    !r.devices[h]->connected)
                    break;
                if (n >= 3 && removed.empty() && rng() % 4 == 0) {
                    r.watch_keys_of(i);
                    r.act(h, action::Remove{r.devices[i]->who.id});
                    removed.insert(i);
                    ++tally.removals;
                    break;
                }
                r.act(i, action::AskToBeHub{});
                r.settle(static_cast<int>(rng() % 100));
                if (r.devices[h]->s->incoming_hub_request) {
                    const bool allow = rng() % 3 != 0;
                    r.act(h, action::AnswerHubRequest{allow});
                    r.settle(static_cast<int>(rng() % 100));
                    if (allow) {
                        EXPECT_EQ(r.hub, r.devices[i]->who.id);
                        ++tally.handovers;
                    }
                }
                break;
            }
            default:
                for (int k = 0; k < 3; ++k)
                    ed.random_edit(r, i, rng);
                r.act(i, action::LocalChanges{});
        }
        r.settle(static_cast<int>(rng() % 300));
    }
    while (join())
        r.settle(static_cast<int>(rng() % 100));
    for (auto i : members())
        if (!r.devices[i]->connected)
            r.connect(i);
    r.settle();
    retry_pending();
    r.settle();
    for (auto i : members())
        r.act(i, action::SyncNow{});
    r.settle();
    EXPECT_EQ(r.violations, std::vector<std::string>{});
    const auto at_rest = members();
    for (auto i : at_rest)
        EXPECT_EQ(status(i), DeviceStatus::active) << short_id(r.devices[i]->who.id);
    expect_converged(r, at_rest);
    for (auto i : removed)
        EXPECT_TRUE(r.devices[i]->s->key_ring.empty());
    if (big) {
        for (auto i : at_rest)
            EXPECT_GE(r.devices[i]->lib->replica.number("SELECT count(*) FROM bookmarks"), 30'000);
    }
    if (trace && ::testing::Test::HasFailure())
        for (const auto& d : r.devices) {
            std::printf("---- %s\n", short_id(d->who.id).c_str());
            for (const auto& line : d->log)
                std::printf("%s\n", line.c_str());
        }
    tally.cuts += r.cuts;
    tally.big += big ? 1 : 0;
}

// Random edits and schedules; at rest every member's library and vector match and all are
// Online; the invariants hold at every step. NT_SESSION_SEEDS=N runs seeds 1 to N (12 by
// default, as a seed takes a few seconds under the sanitizers on a small busy machine; the
// long run takes 400); NT_SESSION_BIG=K gives every Kth seed the 30,000-bookmark first sync
// (over a minute each under the sanitizers, so only the long run has them);
// NT_SESSION_SEED=K replays seed K alone.
TEST(SessionRouter, RandomSchedules) {
    auto env_int = [](const char* name, int otherwise) {
        const char* v = std::getenv(name);
        return v ? std::atoi(v) : otherwise;
    };
    constexpr int k_default_seeds = 12;
    const int seeds = env_int("NT_SESSION_SEEDS", k_default_seeds);
    const int only = env_int("NT_SESSION_SEED", 0);
    const int big_every = env_int("NT_SESSION_BIG", 0);
    ScheduleTally tally;
    for (int seed = only ? only : 1; seed <= (only ? only : seeds); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        run_schedule(seed, big_every > 0 && seed % big_every == 0, tally);
    }
    // The schedules did what they say: cuts inside frame sequences, the hub away with others
    // asking and joining meanwhile, handovers, a removal and the big first sync (the first
    // dozen seeds already have every kind).
    if (!only && seeds >= k_default_seeds) {
        EXPECT_GT(tally.cuts, 0);
        EXPECT_GT(tally.hub_away, 0);
        EXPECT_GT(tally.asked_while_away, 0);
        EXPECT_GT(tally.joined_while_away, 0);
        EXPECT_GT(tally.handovers, 0);
        EXPECT_GT(tally.removals, 0);
    }
    if (!only && big_every > 0 && seeds >= big_every) {
        EXPECT_GT(tally.big, 0);
    }
    std::printf("schedules: %d cuts, hub away %d times (%d asked to be hub, %d joined meanwhile), %d handovers, "
                "%d removals, %d big first syncs\n",
                tally.cuts, tally.hub_away, tally.asked_while_away, tally.joined_while_away, tally.handovers,
                tally.removals, tally.big);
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
// NT_LARGE_FIRST_SYNC=1 (the long run) takes 30,000 bookmarks at the real limits; by default
// 3,000 go against limits a tenth of those, so that the run stays short under the sanitizers.
TEST(SessionRouter, LargeFirstSyncWithACut) {
    const bool full = std::getenv("NT_LARGE_FIRST_SYNC") != nullptr;
    const int count = full ? 30'000 : 3'000;
    Router r(3);
    r.describe_outputs = false;
    r.limits_divisor = full ? 1 : 10;
    const auto a = r.add(1), b = r.add(2);
    add_many_bookmarks(r.devices[a]->lib->replica.c, 1, count);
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
    EXPECT_LT(r.devices[b]->lib->replica.number("SELECT count(*) FROM bookmarks"), count);
    r.disconnect(b);
    r.connect(b);
    r.settle();
    EXPECT_EQ(r.violations, std::vector<std::string>{});
    EXPECT_EQ(r.devices[b]->lib->replica.number("SELECT count(*) FROM bookmarks"), count);
    EXPECT_EQ(claimed(r.devices[b]->lib->replica.vector()), claimed(r.devices[a]->lib->replica.vector()));
}

}  // namespace
}  // namespace nt::sync

namespace nt::sync {
namespace {

using namespace nt::sync::testing;

// A member starts the account over: the relay closes everyone with 4005, the starter is the
// hub of a new epoch with a fresh key, the others learn of it at their welcome and hold no key
// of the new epoch until the person joins again, pairs and syncs.
TEST(SessionRouter, StartOverAndJoinAgain) {
    Router r(13);
    const auto a = r.add(1), b = r.add(2), c = r.add(3);
    for (int n = 1; n <= 5; ++n)
        add_bookmark(r.devices[a]->lib->replica.c, n);
    for (auto i : {a, b, c}) {
        r.connect(i);
        r.settle();
    }
    expect_converged(r, {a, b, c});
    const auto old_key = r.devices[a]->s->key_ring.rbegin()->second.key;

    r.act(b, action::StartOver{"fresh-sign-in"});
    for (auto i : {a, b, c})
        EXPECT_FALSE(r.devices[i]->connected);
    for (auto i : {b, a, c})
        r.connect(i);
    r.settle();
    EXPECT_EQ(r.hub, r.devices[b]->who.id);
    EXPECT_TRUE(r.devices[b]->s->is_hub());
    ASSERT_FALSE(r.devices[b]->s->key_ring.empty());
    const auto& new_entry = *r.devices[b]->s->key_ring.rbegin();
    EXPECT_EQ(new_entry.first, 1u);
    EXPECT_NE(new_entry.second.key, old_key);
    for (auto i : {a, c}) {
        SCOPED_TRACE(short_id(r.devices[i]->who.id));
        EXPECT_TRUE(saw_event(*r.devices[i], "started-over 1 #02"));
        EXPECT_EQ(r.account[r.devices[i]->who.id].status, DeviceStatus::pending);
        EXPECT_EQ(library_key_for_epoch(r.devices[i]->s->key_ring, 1), nullptr);
    }

    // a joins again and meets b; c, not asked to, stays out.
    add_bookmark(r.devices[a]->lib->replica.c, 40);
    add_bookmark(r.devices[b]->lib->replica.c, 41);
    r.act(a, action::JoinAgain{});
    r.settle();
    EXPECT_EQ(r.account[r.devices[a]->who.id].status, DeviceStatus::active);
    r.act(a, action::SyncNow{});
    r.settle();
    expect_converged(r, {a, b});
    EXPECT_EQ(r.account[r.devices[c]->who.id].status, DeviceStatus::pending);
    EXPECT_EQ(library_key_for_epoch(r.devices[c]->s->key_ring, 1), nullptr);
    EXPECT_NE(r.devices[c]->lib->replica.content(), r.devices[a]->lib->replica.content());

    r.act(c, action::JoinAgain{});
    r.settle();
    r.act(c, action::SyncNow{});
    r.settle();
    expect_converged(r, {a, b, c});
    EXPECT_EQ(r.violations, std::vector<std::string>{});
}

}  // namespace
}  // namespace nt::sync

namespace nt::sync {
namespace {

using namespace nt::sync::testing;

// The hub approves and sends the pair_key, and the relay lists the joiner as active; then the
// key is lost: the joiner's connection drops, or the hub leaves and the joiner, told so before
// the frame arrives, drops its offer. Without a key and a roster the joiner could neither sync
// nor ask for the key; it pairs again, the person approves by the code, and the two converge.
TEST(SessionRouter, ApprovedDeviceWhoseKeyIsLostPairsAgain) {
    for (const bool hub_leaves : {false, true}) {
        SCOPED_TRACE(hub_leaves ? "the hub leaves" : "the joiner's connection drops");
        Router r(17);
        const auto a = r.add(1), b = r.add(2);
        add_bookmark(r.devices[a]->lib->replica.c, 1);
        r.connect(a);
        r.settle();
        r.connect(b);
        const auto& joiner = r.devices[b]->who.id;
        for (int n = 0; n < 10'000 && r.account[joiner].status != DeviceStatus::active; ++n)
            r.settle(1);
        ASSERT_EQ(r.account[joiner].status, DeviceStatus::active);
        ASSERT_TRUE(r.devices[b]->s->key_ring.empty());
        r.disconnect(hub_leaves ? a : b);
        r.settle(50);
        EXPECT_TRUE(r.devices[b]->s->key_ring.empty());
        r.connect(hub_leaves ? a : b);
        r.settle();
        EXPECT_EQ(r.codes_asking.size(), 1u);
        EXPECT_FALSE(r.devices[b]->s->key_ring.empty());
        add_bookmark(r.devices[b]->lib->replica.c, 2);
        r.act(b, action::LocalChanges{});
        r.settle();
        expect_converged(r, {a, b});
        EXPECT_EQ(r.violations, std::vector<std::string>{});
        // Heard from under the key, the device is an ordinary member again: its offers are refused.
        EXPECT_FALSE(r.devices[a]->s->approved_unheard.contains(joiner));
    }
}

}  // namespace
}  // namespace nt::sync
