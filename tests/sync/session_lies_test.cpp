// Sessions on real libraries behind a relay that lies: it drops, swaps and repeats frames,
// names hubs and epochs of its own choosing and hands on what a removed device sends. What a
// device must keep: no lost frame goes unnoticed, and nothing reaches a removed device.

#include <gtest/gtest.h>

#include <limits>

#include "session_router.hpp"
#include "sync_library_support.hpp"

namespace nt::sync {
namespace {

using namespace nt::sync::testing;

// Entries at counter 0 claim nothing.
VersionVector claimed(VersionVector v) {
    std::erase_if(v, [](const auto& e) { return e.second == 0; });
    return v;
}

std::int64_t count_rows(db::Connection& c, const std::string& table) {
    return *c.query_row("SELECT count(*) FROM " + table, [](const db::Row& row) { return row.get<std::int64_t>(0); });
}

bool is_changes_before_last(const std::optional<SyncMessage>& m) {
    const auto* c = m ? std::get_if<session::Changes>(&*m) : nullptr;
    return c && !c->last && !c->groups.empty();
}

// A joiner's first sync of a 3,001-bookmark hub, in several `changes` messages, while the
// relay drops one of them, or swaps two (the earlier then comes second and is refused as a
// repeat), or repeats one: the joiner notices, asks again and ends with every bookmark.
TEST(SessionLies, LostOrSwappedChangesAreFetchedAgain) {
    const struct {
        const char* name;
        Router::Lie lie;
    } cases[] = {{"drop", Router::Lie::Drop}, {"swap", Router::Lie::Swap}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Router r(41);
        r.limits_divisor = 10;
        r.describe_outputs = false;
        const auto a = r.add(1), b = r.add(2);
        add_many_bookmarks(r.devices[a]->lib->replica.c, 1, 3001);
        r.connect(a);
        r.settle();
        int seen = 0;
        r.lie = [&](std::size_t to, std::size_t from, const std::vector<std::uint8_t>& frame) {
            if (to != b || from != a || !is_changes_before_last(r.peek(to, from, frame)))
                return Router::Lie::Pass;
            return ++seen == 2 ? k.lie : Router::Lie::Pass;
        };
        r.connect(b);
        r.settle();
        ASSERT_EQ(r.lies_told, 1);
        auto& hub = r.devices[a]->lib->replica;
        auto& joiner = r.devices[b]->lib->replica;
        EXPECT_EQ(count_rows(joiner.c, "bookmarks"), 3001);
        EXPECT_EQ(joiner.content(), hub.content());
        EXPECT_EQ(claimed(joiner.vector()), claimed(hub.vector()));
        EXPECT_EQ(r.violations, std::vector<std::string>{});
    }
}

// A relay that names the last epoch there is: the hub would wrap to epoch 0 and replace the
// key every device holds for it. The epoch is refused; the keys and the epoch stay.
TEST(SessionLies, EpochAtTheTopOfTheRangeIsRefused) {
    Router r(5);
    const auto a = r.add(1), b = r.add(2);
    r.connect(a);
    r.settle();
    r.connect(b);
    r.settle();
    const auto keys_a = r.devices[a]->s->key_ring;
    ASSERT_EQ(keys_a.size(), 1u);
    const Bytes32 key0 = keys_a.at(0).key;
    constexpr auto top = std::numeric_limits<std::uint32_t>::max();
    for (auto i : {a, b})
        r.tell(i, control::Account{r.devices[a]->who.id, top});
    r.settle();
    for (auto i : {a, b}) {
        SCOPED_TRACE(i);
        const auto& s = *r.devices[i]->s;
        EXPECT_EQ(s.current_epoch, 0u);
        ASSERT_EQ(s.key_ring.size(), 1u);
        EXPECT_EQ(s.key_ring.at(0).key, key0);
        EXPECT_EQ(s.sending.epoch, 0u);
    }
    add_bookmark(r.devices[a]->lib->replica.c, 9);
    r.act(a, action::LocalChanges{});
    r.settle();
    EXPECT_EQ(r.devices[b]->lib->replica.content(), r.devices[a]->lib->replica.content());
}


bool in_roster(const SyncSession& s, const DeviceId& id) {
    return s.mirror.roster && std::any_of(s.mirror.roster->devices.begin(), s.mirror.roster->devices.end(),
                                          [&](const RosterEntry& e) { return e.id == id; });
}

bool has_bookmark(db::Connection& c, int n) {
    return *c.query_row("SELECT count(*) FROM bookmarks WHERE url = ?1",
                        [](const db::Row& row) { return row.get<std::int64_t>(0); },
                        "https://example.com/" + std::to_string(n)) > 0;
}

bool saw_untrusted_hub(const RoutedDevice& d, const DeviceId& hub) {
    for (const auto& e : d.events)
        if (const auto* err = std::get_if<output::Error>(&e))
            if (err->kind == SessionErrorKind::UntrustedHub && err->device == hub)
                return true;
    return false;
}

// Three devices in step; the hub a removes c. The relay keeps c active and online, and names
// c the hub of the new epoch to b and to c (so c's session answers as a hub would). b must
// neither take a key from c nor send it anything: a bookmark b adds after the removal never
// reaches c. b asks a, the hub its roster names, for the new epoch's key and goes on with a
// both ways. Once with the hub's signed removal notice delivered, once with the relay
// dropping it (then only the roster's hub is trusted, and c is not it).
TEST(SessionLies, RemovedDeviceNamedHubByTheRelayReadsNothing) {
    for (const bool drop_notice : {false, true}) {
        SCOPED_TRACE(drop_notice ? "notice dropped" : "notice delivered");
        Router r(23);
        const auto a = r.add(1), b = r.add(2), c = r.add(3);
        for (int n = 1; n <= 50; ++n)
            add_bookmark(r.devices[a]->lib->replica.c, n);
        r.connect(a);
        r.settle();
        r.connect(b);
        r.settle();
        r.connect(c);
        r.settle();
        ASSERT_EQ(r.devices[c]->lib->replica.content(), r.devices[a]->lib->replica.content());
        const DeviceId cid = r.devices[c]->who.id;

        r.ignore_revoke_of = cid;
        r.text_lie = [&](std::size_t to, Control& m) {
            if (auto* acc = std::get_if<control::Account>(&m); acc && (to == b || to == c))
                acc->hub = cid;
            return true;
        };
        if (drop_notice)
            r.lie = [&](std::size_t to, std::size_t from, const std::vector<std::uint8_t>& frame) {
                const auto m = r.peek(to, from, frame);
                return to == b && m && std::holds_alternative<Roster>(*m) ? Router::Lie::Drop : Router::Lie::Pass;
            };
        r.act(a, action::Remove{cid});
        r.settle();
        add_bookmark(r.devices[b]->lib->replica.c, 51);
        r.act(b, action::LocalChanges{});
        r.settle();
        add_bookmark(r.devices[b]->lib->replica.c, 52);
        r.act(b, action::SyncNow{});
        r.settle();
        add_bookmark(r.devices[a]->lib->replica.c, 53);
        r.act(a, action::LocalChanges{});
        r.settle();

        EXPECT_TRUE(r.devices[c]->connected);
        EXPECT_FALSE(has_bookmark(r.devices[c]->lib->replica.c, 51));
        EXPECT_FALSE(has_bookmark(r.devices[c]->lib->replica.c, 52));
        for (const auto& [epoch, entry] : r.devices[b]->s->key_ring)
            for (const auto& [e2, held] : r.devices[c]->s->key_ring)
                EXPECT_TRUE(epoch == 0 || entry.key != held.key) << "b took c's key of epoch " << epoch;
        EXPECT_TRUE(saw_untrusted_hub(*r.devices[b], cid));
        EXPECT_FALSE(has_bookmark(r.devices[c]->lib->replica.c, 53));
        const auto& hub_ring = r.devices[a]->s->key_ring;
        ASSERT_FALSE(hub_ring.empty());
        const auto& [newest, hub_key] = *hub_ring.rbegin();
        EXPECT_GT(newest, 0u);
        const auto& member_ring = r.devices[b]->s->key_ring;
        EXPECT_TRUE(member_ring.contains(newest) && member_ring.at(newest).key == hub_key.key)
            << "b holds no key of the hub's epoch " << newest;
        EXPECT_TRUE(has_bookmark(r.devices[b]->lib->replica.c, 53)) << "the member takes what the hub writes";
        EXPECT_TRUE(has_bookmark(r.devices[a]->lib->replica.c, 51));
        EXPECT_TRUE(has_bookmark(r.devices[a]->lib->replica.c, 52));
        if (!drop_notice) {
            ASSERT_TRUE(r.devices[b]->s->mirror.roster);
            EXPECT_FALSE(in_roster(*r.devices[b]->s, cid));
        }
    }
}

// A member (or the relay with a member's library key) seals a roster "from the hub" that
// lists its own key as the hub's: unsigned, signed by itself, or the hub's older signed one
// replayed. None is taken; the roster the hub signed stays.
TEST(SessionLies, ForgedOrOlderRosterIsRefused) {
    Router r(29);
    const auto a = r.add(1), b = r.add(2), c = r.add(3);
    r.connect(a);
    r.settle();
    r.connect(b);
    r.settle();
    r.connect(c);
    r.settle();
    const auto& bs = *r.devices[b]->s;
    ASSERT_TRUE(bs.mirror.roster);
    ASSERT_TRUE(bs.mirror.roster->sig);
    const Roster signed_roster = *bs.mirror.roster;
    const DeviceId aid = r.devices[a]->who.id, bid = r.devices[b]->who.id, cid = r.devices[c]->who.id;
    const Bytes32 ckey = r.devices[c]->who.keys->public_key();

    Roster forged = signed_roster;
    forged.version += 5;
    for (auto& e : forged.devices)
        if (e.id == aid)
            e.key = ckey;
    Roster unsigned_forged = forged;
    unsigned_forged.sig.reset();
    unsigned_forged.by.reset();
    Roster self_signed = forged;
    self_signed.by = cid;
    self_signed.sig = ed25519_sign(*r.devices[c]->who.keys, roster_transcript(self_signed));
    Roster as_hub = forged;
    as_hub.by = aid;
    as_hub.sig = ed25519_sign(*r.devices[c]->who.keys, roster_transcript(as_hub));

    const struct {
        const char* name;
        Roster roster;
    } cases[] = {{"unsigned", unsigned_forged}, {"signed by the member", self_signed}, {"member's signature as the hub's", as_hub}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto& key = bs.key_ring.rbegin()->second.key;
        r.inject_frame(b, a, Router::forge_frame(key, bs.key_ring.rbegin()->first, aid, bid, k.roster));
        r.settle();
        EXPECT_EQ(*r.devices[b]->s->mirror.roster, signed_roster);
    }

    // The hub removes c; the roster it signed before, which still lists c, comes again.
    r.act(a, action::Remove{cid});
    r.settle();
    ASSERT_FALSE(in_roster(*r.devices[b]->s, cid));
    const Roster removed = *r.devices[b]->s->mirror.roster;
    const auto& key = r.devices[b]->s->key_ring.rbegin()->second.key;
    r.inject_frame(b, a, Router::forge_frame(key, r.devices[b]->s->key_ring.rbegin()->first, aid, bid, signed_roster));
    r.settle();
    EXPECT_EQ(*r.devices[b]->s->mirror.roster, removed);
    EXPECT_EQ(r.violations, std::vector<std::string>{});
}


// Collections named apart only by letter case on two devices, made before either heard of
// the other's, with a bookmark in each: the library holds one name once whatever its case, so
// they are joined into one collection holding both bookmarks, on both devices.
TEST(SessionLies, CollectionNamesThatDifferOnlyInCaseAreJoined) {
    Router r(31);
    const auto a = r.add(1), b = r.add(2);
    r.connect(a);
    r.settle();
    r.connect(b);
    r.settle();
    auto& ca = r.devices[a]->lib->replica.c;
    auto& cb = r.devices[b]->lib->replica.c;
    const auto work = add_collection(ca, 1, "Work");
    const auto lower = add_collection(cb, 2, "work");
    const auto ba = add_bookmark(ca, 10), bb = add_bookmark(cb, 20);
    run(ca, "UPDATE bookmarks SET collection_id = " + std::to_string(work) + " WHERE id = " + std::to_string(ba));
    run(cb, "UPDATE bookmarks SET collection_id = " + std::to_string(lower) + " WHERE id = " + std::to_string(bb));
    r.act(a, action::LocalChanges{});
    r.act(b, action::LocalChanges{});
    r.settle();
    for (auto* c : {&ca, &cb}) {
        EXPECT_EQ(count_rows(*c, "collections"), 1);
        EXPECT_EQ(*c->query_row("SELECT count(DISTINCT collection_id) FROM bookmarks WHERE collection_id IS NOT NULL",
                                [](const db::Row& row) { return row.get<std::int64_t>(0); }),
                  1);
    }
    EXPECT_EQ(r.devices[a]->lib->replica.content(), r.devices[b]->lib->replica.content());
    EXPECT_EQ(r.violations, std::vector<std::string>{});
}


// A collection group whose required name can never be used (a number), with a bookmark in
// that collection, from a device the receiver has not heard before: the collection is
// refused, the bookmark's place in it with it, and the batch still raises the vector, so the
// delta is not sent again at every exchange.
TEST(SessionLies, RefusedCollectionTakesItsDependantsAlong) {
    Router r(37);
    const auto a = r.add(1), b = r.add(2);
    r.connect(a);
    r.settle();
    r.connect(b);
    r.settle();
    Replica other(9, Replica::FromCopy{});
    const auto col = add_collection(other.c, 77, "Doomed");
    const auto bm = add_bookmark(other.c, 78);
    run(other.c, "UPDATE bookmarks SET collection_id = " + std::to_string(col) + " WHERE id = " + std::to_string(bm));
    session::Changes m;
    m.groups = other.changes();
    m.covers = other.vector();
    m.last = true;
    bool named = false;
    for (auto& g : m.groups)
        if (g.entity == EntityKind::collection)
            for (auto& f : g.fields)
                if (f.field == "name") {
                    f.value = SyncValue(std::uint64_t{42});
                    named = true;
                }
    ASSERT_TRUE(named);
    const auto& bs = *r.devices[b]->s;
    r.inject_frame(b, a, Router::forge_frame(bs.key_ring.rbegin()->second.key, bs.key_ring.rbegin()->first,
                                             r.devices[a]->who.id, r.devices[b]->who.id, m));
    r.settle();
    auto& cb = r.devices[b]->lib->replica;
    EXPECT_EQ(count_rows(cb.c, "collections"), 0);
    EXPECT_TRUE(has_bookmark(cb.c, 78));
    EXPECT_EQ(vector_counter_of(cb.vector(), other.id), vector_counter_of(other.vector(), other.id));
}


std::string title_of(db::Connection& c, int n) {
    return *c.query_row("SELECT title FROM bookmarks WHERE url = ?1",
                        [](const db::Row& row) { return row.get<std::string>(0); },
                        "https://example.com/" + std::to_string(n));
}

// The greatest clock value a library holds: stored, given to a field or to a tombstone.
std::uint64_t greatest_clock(db::Connection& c) {
    return static_cast<std::uint64_t>(*c.query_row(
        "SELECT max(coalesce((SELECT max(hlc) FROM sync_clock), 0), coalesce((SELECT max(hlc) FROM tombstones), 0), "
        "(SELECT CAST(value AS INTEGER) FROM sync_meta WHERE key = 'hlc'))",
        [](const db::Row& row) { return row.get<std::int64_t>(0); }));
}

std::uint64_t bound_now() { return (now_unix_millis() + k_clock_drift_limit_ms) << 16; }

// An edit made while a's clock ran 10 years ahead reaches b: b takes its value under a clock
// of its own, and no clock b holds goes past its wall time plus the drift limit. Later edits
// on either device win over it on both, and the two stay alike.
TEST(SessionLies, ClockYearsAheadIsBounded) {
    Router r(43);
    const auto a = r.add(1), b = r.add(2);
    add_bookmark(r.devices[a]->lib->replica.c, 1);
    r.connect(a);
    r.settle();
    r.connect(b);
    r.settle();
    auto& ca = r.devices[a]->lib->replica.c;
    auto& cb = r.devices[b]->lib->replica.c;
    constexpr std::int64_t ten_years = 10LL * 365 * 24 * 3600 * 1000;
    ASSERT_TRUE(run_sync_control(ca, "wall", static_cast<std::int64_t>(now_unix_millis()) + ten_years));
    run(ca, "UPDATE bookmarks SET title = 'Ahead' WHERE url = 'https://example.com/1'");
    ASSERT_TRUE(run_sync_control(ca, "wall", -1));
    r.act(a, action::LocalChanges{});
    r.settle();
    EXPECT_EQ(title_of(cb, 1), "Ahead");
    EXPECT_LE(greatest_clock(cb), bound_now());

    const struct {
        std::size_t device;
        const char* title;
    } edits[] = {{b, "Later"}, {a, "Latest"}};
    for (const auto& e : edits) {
        SCOPED_TRACE(e.title);
        run(r.devices[e.device]->lib->replica.c,
            std::string("UPDATE bookmarks SET title = '") + e.title + "' WHERE url = 'https://example.com/1'");
        r.act(e.device, action::LocalChanges{});
        r.settle();
        EXPECT_EQ(title_of(ca, 1), e.title);
        EXPECT_EQ(title_of(cb, 1), e.title);
        EXPECT_EQ(r.devices[a]->lib->replica.content(), r.devices[b]->lib->replica.content());
        EXPECT_LE(greatest_clock(cb), bound_now());
    }
}

}  // namespace
}  // namespace nt::sync
