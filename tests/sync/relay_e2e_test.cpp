// Three real libraries, a client each, talking through the test relay over WebSocket and TLS:
// the hub's bookmarks (NT_E2E_BOOKMARKS, 30,000 in the long run) reach two new devices that pair with it (codes read from the
// events, then Approve); random edits on all three meet while the relay cuts connections in
// the middle of batches, restarts, duplicates, delays and interleaves frames; removing the
// third device through a relay that lies about it (keeps it active and online, names it the
// hub) leaves it reading nothing written after its removal, however it keeps asking; once the
// relay carries the removal out, the device stops with 4003 and the other two go on under
// the new epoch.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "relay_e2e_client.hpp"
#include "relay_process.hpp"
#include "store/trash.hpp"

namespace nt::sync {
namespace {

using namespace nt::sync::testing;
using namespace std::chrono_literals;

constexpr const char* k_token = "token-e2e";
constexpr const char* k_account = "acct-e2e";

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

std::string uuid_text(const DeviceId& id) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(hex[id[i] >> 4]);
        out.push_back(hex[id[i] & 15]);
    }
    return out;
}

// Entries at counter 0 claim nothing; an origin a library only heard of may carry one.
VersionVector claimed(VersionVector v) {
    std::erase_if(v, [](const auto& e) { return e.second == 0; });
    return v;
}

using Snapshot = std::pair<std::string, VersionVector>;

Snapshot snapshot(RelayE2eClient& c) {
    return c.with_library([](Replica& r) { return Snapshot{r.content(), claimed(r.vector())}; });
}

// A random edit of the kinds people make; each client numbers its new records apart.
void random_edit(RelayE2eClient& c, int& next, int base, std::mt19937_64& rng) {
    c.with_library([&](Replica& r) {
        auto& db = r.c;
        switch (rng() % 6) {
            case 0:
            case 1:
                add_bookmark(db, base + next++);
                break;
            case 2:
                EXPECT_TRUE(db.execute("UPDATE bookmarks SET title = ?1 WHERE id = (SELECT id FROM bookmarks "
                                       "ORDER BY random() LIMIT 1)",
                                       "Renamed " + std::to_string(rng() % 1000)));
                break;
            case 3:
            {
                const int n = base + next++;
                add_collection(db, n, "Col " + std::to_string(n));
            }
                EXPECT_TRUE(db.execute("UPDATE bookmarks SET collection_id = (SELECT max(id) FROM collections) "
                                       "WHERE id = (SELECT id FROM bookmarks ORDER BY random() LIMIT 1)"));
                break;
            case 4:
                EXPECT_TRUE(db.execute("UPDATE bookmarks SET deleted_at = '2024-03-01T00:00:00.000Z' WHERE id = "
                                       "(SELECT id FROM bookmarks ORDER BY random() LIMIT 1)"));
                break;
            case 5: {
                auto st = store::purge_trashed_bookmarks(db, store::PurgeAll{});
                EXPECT_TRUE(st) << (st ? "" : st.error().message);
                break;
            }
        }
    });
}

class RelayE2e : public ::testing::Test {
  protected:
    nt::test::TempDir dir;
    std::unique_ptr<RelayProcess> relay;
    std::vector<std::unique_ptr<RelayE2eClient>> clients;
    std::set<DeviceId> approved;

    void SetUp() override {
        // Over TLS from the test CA, which the clients take as their one extra anchor.
        nt::test::TestCertificates certs;
        ASSERT_TRUE(nt::test::make_test_certificates(dir.path(), certs));
        relay = std::make_unique<RelayProcess>(dir.path(),
                                               RelayOptions{.tokens = {{k_token, k_account}}, .tls = certs});
        const auto tls = build_relay_tls_config(certs.ca);
        for (std::uint8_t n = 1; n <= 3; ++n)
            clients.push_back(std::make_unique<RelayE2eClient>(n, relay->url(), k_token, k_account, tls));
    }
    void TearDown() override {
        for (auto& c : clients)
            c->stop();
    }

    std::string id(std::size_t i) const { return uuid_text(clients[i]->id()); }

    // Approves each asking device whose code the hub shows alike, as the person would.
    void approve_matching_codes(std::size_t hub) {
        std::map<DeviceId, std::string> asking;
        for (auto& c : clients)
            for (const auto& e : c->events())
                if (auto* p = std::get_if<PairingEvent>(&e))
                    if (p->kind == PairingEvent::Kind::CodeShown && p->role == PairingRole::Asking)
                        asking[c->id()] = p->code;
        for (const auto& e : clients[hub]->events())
            if (auto* p = std::get_if<PairingEvent>(&e))
                if (p->kind == PairingEvent::Kind::CodeShown && p->role != PairingRole::Asking &&
                    asking.contains(p->device) && asking[p->device] == p->code && !approved.contains(p->device)) {
                    approved.insert(p->device);
                    clients[hub]->act(action::Approve{p->device});
                }
    }

    // Client i connected again since its event `from` and is Online: after a relay restart
    // its phase reads Online (or Syncing, then Online) from the old connection until the close
    // reaches it.
    bool back_online(std::size_t i, std::size_t from) {
        const auto events = clients[i]->events();
        for (std::size_t k = from; k < events.size(); ++k)
            if (std::holds_alternative<output::PhaseChanged>(events[k]) && describe(events[k]) == "phase Connecting")
                return clients[i]->phase() == "phase Online";
        return false;
    }

    bool converged(const std::vector<std::size_t>& members) {
        for (auto i : members)
            if (clients[i]->phase() != "phase Online")
                return false;
        const auto first = snapshot(*clients[members[0]]);
        for (auto i : members)
            if (snapshot(*clients[i]) != first)
                return false;
        return true;
    }

    void expect_converged(const std::vector<std::size_t>& members, std::chrono::seconds limit) {
        const bool ok = wait_for([&] { return converged(members); }, limit);
        EXPECT_TRUE(ok);
        if (ok)
            return;
        for (auto i : members) {
            const auto s = snapshot(*clients[i]);
            const auto peers = clients[i]->with_session([](SyncSession& session) {
                std::string out;
                for (const auto& [peer_id, p] : session.state.peers) {
                    out += " peer " + short_id(peer_id) + " hello " + std::to_string(p.hello_sent) + "/" +
                           std::to_string(p.hello_received) + " hold " + std::to_string(p.hold);
                    if (p.exchange)
                        out += " out{delivered " + std::to_string(p.exchange->delivered) + " remaining " +
                               std::to_string(p.exchange->remaining) + " queued " +
                               std::to_string(p.exchange->queue.size()) + " end " +
                               std::to_string(p.exchange->end_reached) + "}";
                    if (p.incoming)
                        out += " in{received " + std::to_string(p.incoming->received) + " expected " +
                               std::to_string(p.incoming->expected) + " held " + std::to_string(p.incoming->held) +
                               " failed " + std::to_string(p.incoming->failed) + "}";
                }
                return out;
            });
            ADD_FAILURE() << id(i) << " " << clients[i]->phase() << ", " << s.first.size() << " bytes of content, "
                          << s.second.size() << " vector entries," << peers;
        }
    }
};

TEST_F(RelayE2e, PairSyncUnderFaultsAndRemoveTheThird) {
    // NT_E2E_BOOKMARKS sizes the first sync: the long run takes 30,000, the default keeps the
    // sanitizer build's run short.
    const int k_first_sync = std::getenv("NT_E2E_BOOKMARKS") ? std::atoi(std::getenv("NT_E2E_BOOKMARKS")) : 5'000;
    clients[0]->with_library([&](Replica& r) { add_many_bookmarks(r.c, 1, k_first_sync); });
    clients[0]->start();
    ASSERT_TRUE(wait_for([&] { return clients[0]->phase() == "phase Online"; }, 30s)) << clients[0]->phase();
    EXPECT_EQ(relay->state()["accounts"][k_account]["hub"], id(0));

    // Two new devices pair with the hub, one after the other, and take its bookmarks. (An
    // offer while the hub runs another's pairing is answered busy and made again 30 s later,
    // which the session tests follow on their clock; here that would only be a wait.)
    for (std::size_t joining = 1; joining < 3; ++joining) {
        clients[joining]->start();
        ASSERT_TRUE(wait_for(
            [&] {
                approve_matching_codes(0);
                return approved.size() == joining;
            },
            60s));
        ASSERT_TRUE(wait_for(
            [&] { return clients[0]->with_session([](SyncSession& s) { return !s.incoming_pairing; }); }, 30s));
    }
    {
        SCOPED_TRACE("first sync");
        expect_converged({0, 1, 2}, 300s);
    }
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_EQ(relay->state()["accounts"][k_account]["devices"][id(i)]["status"], "active");

    // Random edits everywhere while the relay misbehaves.
    std::mt19937_64 rng(20261216);
    std::vector<int> next(3, 1);
    relay->fault({{"kind", "duplicate"}, {"chance", 0.05}});
    relay->fault({{"kind", "delay"}, {"min_ms", 0}, {"max_ms", 15}});
    int restarts = 0, cuts = 0, duplicates = 0;
    const auto count_faults = [&] {
        const auto done = relay->state()["faults_done"];
        cuts += done["cuts"].get<int>();
        duplicates += done["duplicates"].get<int>();
    };
    for (int round = 0; round < 12; ++round) {
        // Frames go between the hub and each member, so every cut has the hub on one end.
        const std::size_t member = 1 + rng() % 2;
        const bool to_hub = rng() % 2;
        const std::size_t from = to_hub ? member : 0, to = to_hub ? 0 : member;
        relay->fault({{"kind", "cut"},
                      {"from", id(from)},
                      {"to", id(to)},
                      {"after", 1 + rng() % 4},
                      {"side", rng() % 2 ? "sender" : "receiver"}});
        if (round % 4 == 1)
            relay->fault({{"kind", "interleave"}, {"window_ms", 30}});
        if (round % 4 == 2)
            relay->fault({{"kind", "interleave"}, {"window_ms", 0}});
        for (std::size_t i = 0; i < 3; ++i) {
            for (int k = 0; k < 4; ++k)
                random_edit(*clients[i], next[i], 100'000 * static_cast<int>(i + 1), rng);
            clients[i]->act(action::LocalChanges{});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
        if (round % 5 == 4) {
            count_faults();
            relay->restart();
            ++restarts;
            relay->fault({{"kind", "duplicate"}, {"chance", 0.05}});
            relay->fault({{"kind", "delay"}, {"min_ms", 0}, {"max_ms", 15}});
        }
    }
    count_faults();
    relay->fault({{"kind", "clear"}});
    for (auto& c : clients)
        c->act(action::SyncNow{});
    {
        SCOPED_TRACE("after the faults");
        expect_converged({0, 1, 2}, 180s);
    }
    // The faults did take effect: connections cut mid-batch, frames twice, restarts.
    EXPECT_GT(restarts, 0);
    EXPECT_GT(cuts, 3);
    EXPECT_GT(duplicates, 0);
    for (auto& c : clients)
        EXPECT_GE(c->close_codes().size(), 2u);

    // The hub removes the third device through a lying relay: it takes the removal and does
    // nothing, keeps the device active and online, and names it the hub to the other two.
    // The removed device keeps asking for changes; what the others write from now on never
    // reaches it, neither new bookmarks nor new titles.
    relay->fault({{"kind", "shelter"}, {"device", id(2)}});
    clients[0]->act(action::Remove{clients[2]->id()});
    ASSERT_TRUE(wait_for([&] { return relay->state()["accounts"][k_account]["epoch"] == 1; }, 60s));
    EXPECT_EQ(relay->state()["accounts"][k_account]["devices"][id(2)]["status"], "active");
    const auto written_after = [](Replica& r) {
        return r.number("SELECT count(*) FROM bookmarks WHERE title LIKE 'After removal %' OR url LIKE "
                        "'https://example.com/9_____'");
    };
    for (int round = 0; round < 8; ++round) {
        for (std::size_t i = 0; i < 2; ++i) {
            clients[i]->with_library([&](Replica& r) {
                add_bookmark(r.c, 900'000 + 100 * static_cast<int>(i) + round);
                EXPECT_TRUE(r.c.execute("UPDATE bookmarks SET title = ?1 WHERE id = (SELECT id FROM bookmarks "
                                        "ORDER BY random() LIMIT 1)",
                                        "After removal " + std::to_string(round)));
            });
            clients[i]->act(action::LocalChanges{});
        }
        clients[2]->act(action::SyncNow{});
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 300));
    }
    // Each side's own new bookmarks, 900,000 + round on the hub and 900,100 + round on the
    // member, counted apart: written_after on the member reaches 16 from its own writes alone.
    const auto bookmarks_from = [](const char* pattern) {
        return [pattern](Replica& r) {
            return r.number(std::string("SELECT count(*) FROM bookmarks WHERE url LIKE '") + pattern + "'");
        };
    };
    ASSERT_TRUE(wait_for(
        [&] {
            return clients[1]->with_library(bookmarks_from("https://example.com/9000__")) == 8 &&
                   clients[0]->with_library(bookmarks_from("https://example.com/9001__")) == 8;
        },
        60s))
        << "the member takes what the hub writes, and the hub what the member writes";
    EXPECT_FALSE(clients[2]->stopped().has_value());
    EXPECT_EQ(clients[2]->with_library(written_after), 0);
    EXPECT_EQ(clients[2]->with_session([](SyncSession& s) { return s.key_ring.contains(1); }), false);

    // The relay tells the truth again (restarted, it reads its state afresh); the hub removes
    // the device once more, and this time the relay carries it out: the device stops revoked
    // with 4003, the others move to the next epoch and go on.
    relay->fault({{"kind", "clear"}});
    const std::size_t hub_events = clients[0]->events().size();
    relay->restart();
    ASSERT_TRUE(wait_for([&] { return back_online(0, hub_events); }, 60s));
    clients[0]->act(action::Remove{clients[2]->id()});
    ASSERT_TRUE(wait_for([&] { return clients[2]->stopped().has_value(); }, 60s));
    EXPECT_EQ(clients[2]->stopped(), std::optional<StopReason>(StopReason::Revoked));
    ASSERT_FALSE(clients[2]->close_codes().empty());
    EXPECT_EQ(clients[2]->close_codes().back(), std::optional<std::uint16_t>(4003));
    ASSERT_TRUE(wait_for([&] { return relay->state()["accounts"][k_account]["epoch"] == 2; }, 60s));
    ASSERT_TRUE(wait_for([&] { return clients[1]->with_session([](SyncSession& s) { return s.sending.epoch; }) == 2; },
                         60s));
    for (std::size_t i = 0; i < 2; ++i) {
        for (int k = 0; k < 4; ++k)
            random_edit(*clients[i], next[i], 100'000 * static_cast<int>(i + 1), rng);
        clients[i]->act(action::LocalChanges{});
    }
    {
        SCOPED_TRACE("after the removal");
        expect_converged({0, 1}, 120s);
    }
    EXPECT_NE(snapshot(*clients[2]).first, snapshot(*clients[0]).first);
    EXPECT_EQ(clients[2]->with_library(written_after), 0);
}

}  // namespace
}  // namespace nt::sync
