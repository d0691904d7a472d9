// The preview refresh commands and the run behind them, on a real library file, with a fetch
// that stands in for the network (outcomes and pages chosen per host, delays on the
// runtime's timers), and the link checker the run hands its failed links to, with a probe
// of its own.

#include <gtest/gtest.h>

#include <latch>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands_fixture.hpp"
#include "core/runtime_asio.hpp"
#include "web/linkcheck/checker.hpp"
#include "web/refresh/refresher.hpp"

namespace nt::commands {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using web::PageFetchOutcome;

struct Fetch {
    std::string host;
    std::string url;
    Clock::time_point start;
    Clock::time_point end;
};

// The stand-in web: every page is read and gives a picture and a site name unless its host
// is listed with another outcome.
struct FakeWeb {
    std::mutex mutex;
    std::map<std::string, PageFetchOutcome> outcomes;
    std::map<std::string, std::chrono::milliseconds> delays;
    // Hosts read this many times before their listed outcome applies.
    std::map<std::string, int> reads_first;
    std::chrono::milliseconds delay = 30ms;
    // A host's fetch answers only once this holds for its number (1 for its first fetch),
    // polled on the runtime's timers for 20 s at most.
    std::map<std::string, std::function<bool(int)>> holds;
    std::map<std::string, int> started;
    std::vector<Fetch> fetches;
    std::map<std::string, int> host_in_flight;
    int most_per_host = 0;
    int in_flight = 0;
    int most_in_flight = 0;
};

web::PreviewFetch fake_fetch(std::shared_ptr<FakeWeb> net) {
    return [net](std::string link) -> boost::asio::awaitable<web::FetchedMetadata> {
        const auto parsed = url::parse_url(link);
        const std::string host = parsed ? std::string(parsed->host()) : std::string();
        std::chrono::milliseconds delay;
        int nth = 0;
        std::function<bool(int)> hold;
        Fetch fetch{host, link, Clock::now(), {}};
        {
            std::lock_guard lock(net->mutex);
            ++net->in_flight;
            net->most_in_flight = std::max(net->most_in_flight, net->in_flight);
            const std::string site = web::refresh_group_key({0, link});
            net->most_per_host = std::max(net->most_per_host, ++net->host_in_flight[site]);
            auto d = net->delays.find(host);
            delay = d == net->delays.end() ? net->delay : d->second;
            nth = ++net->started[host];
            if (auto h = net->holds.find(host); h != net->holds.end())
                hold = h->second;
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
        for (const auto until = Clock::now() + 20s; hold && !hold(nth) && Clock::now() < until;) {
            timer.expires_after(5ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        web::FetchedMetadata out;
        out.metadata = web::metadata_with_favicon_service(link);
        std::lock_guard lock(net->mutex);
        --net->in_flight;
        --net->host_in_flight[web::refresh_group_key({0, link})];
        fetch.end = Clock::now();
        net->fetches.push_back(fetch);
        if (auto r = net->reads_first.find(host); r != net->reads_first.end() && r->second > 0) {
            --r->second;
        } else if (auto o = net->outcomes.find(host); o != net->outcomes.end()) {
            out.outcome = o->second;
            if (out.outcome != PageFetchOutcome::read)
                co_return out;
        }
        out.outcome = PageFetchOutcome::read;
        out.metadata.image_url = "https://" + host + "/picture.png";
        out.metadata.site_name = "Site " + host;
        out.metadata.title = "Title of " + host;
        co_return out;
    };
}

class PreviewCommands : public testing::CommandsFixture {
  protected:
    void SetUp() override {
        CommandsFixture::SetUp();
        limits.link_check_wait = 20ms;
        refresher = std::make_shared<web::Refresher>(fake_fetch(net), limits);
        states->manage(refresher);
        web::LinkCheckSettings settings = web::LINK_CHECK_SETTINGS;
        settings.host_gap = 10ms;
        settings.hold_wait = 10ms;
        checker = std::make_shared<web::Checker>(
            settings, [this](url::Url address) -> boost::asio::awaitable<web::CheckOutcome> {
                {
                    std::lock_guard lock(mutex);
                    checked.push_back(address.href());
                }
                web::CheckOutcome o;
                o.kind = web::CheckOutcome::Kind::answer;
                o.status = 404;
                o.final_address = address;
                co_return o;
            });
        states->manage(checker);
        services->set_event_sink([this](std::string_view event, std::string_view payload) {
            std::lock_guard lock(mutex);
            if (event == "preview-refresh")
                events.push_back(nlohmann::json::parse(payload));
            else if (event == "bookmark-changed")
                changed_ids.push_back(nlohmann::json::parse(payload)["id"].get<std::int64_t>());
            changed.notify_all();
        });
    }
    void TearDown() override {
        runtime.stop_and_join();
        // The refresh and the check leave jobs on the pool whose ends post to the runtime:
        // they finish here, while the runtime object still exists. Once both pool threads
        // hold a marker, every job queued before them has run.
        auto both = std::make_shared<std::latch>(2);
        auto release = std::make_shared<std::latch>(1);
        for (int i = 0; i < 2; ++i)
            pool.post([both, release] {
                both->count_down();
                release->wait();
            });
        both->wait();
        release->count_down();
        CommandsFixture::TearDown();
    }

    // The first final "preview-refresh" event from `from` on.
    nlohmann::json wait_end(std::size_t from = 0) {
        std::unique_lock lock(mutex);
        nlohmann::json last;
        const bool ended = changed.wait_for(lock, 20s, [&] {
            for (std::size_t i = from; i < events.size(); ++i)
                if (events[i]["state"] != "running") {
                    last = events[i];
                    return true;
                }
            return false;
        });
        EXPECT_TRUE(ended) << "no final preview-refresh event";
        return last;
    }
    std::size_t event_count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    std::int64_t number(std::string_view query) {
        auto connection = db->connection.lock();
        auto n = (*connection)->query_row(query, [](const db::Row& r) { return r.get<std::int64_t>(0); });
        EXPECT_TRUE(n) << query;
        return n.value_or(-1);
    }
    std::string ids_json(std::vector<std::int64_t> ids) { return nlohmann::json(ids).dump(); }
    // Waits until the fake web has started `n` fetches.
    void wait_fetches_started(std::size_t n) {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(net->mutex);
                if (net->fetches.size() + static_cast<std::size_t>(net->in_flight) >= n)
                    return;
            }
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "fetches did not start";
    }

    web::RefreshLimits limits;
    std::shared_ptr<FakeWeb> net = std::make_shared<FakeWeb>();
    std::shared_ptr<web::Refresher> refresher;
    std::shared_ptr<web::Checker> checker;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<nlohmann::json> events;
    std::vector<std::int64_t> changed_ids;
    std::vector<std::string> checked;
};

TEST_F(PreviewCommands, TargetsOfScopesAndIdsAndTheCounts) {
    EXPECT_EQ(ok("get_preview_counts"), nlohmann::json::parse(R"({"missing":0,"all":0})"));
    const auto full = add("https://full.test/", "full");
    const auto no_site = add("https://nosite.test/", "no site");
    const auto empty_picture = add("https://emptypic.test/", "empty picture");
    const auto trashed = add("https://trashed.test/", "trashed");
    sql("UPDATE bookmarks SET image_url = 'https://p/1', site_name = 'S' WHERE id = " + std::to_string(full));
    sql("UPDATE bookmarks SET image_url = 'https://p/2' WHERE id = " + std::to_string(no_site));
    sql("UPDATE bookmarks SET image_url = '', site_name = 'S' WHERE id = " + std::to_string(empty_picture));
    sql("UPDATE bookmarks SET deleted_at = '2026-01-01T00:00:00.000Z' WHERE id = " + std::to_string(trashed));
    EXPECT_EQ(ok("get_preview_counts"), nlohmann::json::parse(R"({"missing":2,"all":3})"));

    {
        auto connection = db->connection.lock();
        const auto ids_of = [&](const web::RefreshRequest& request) {
            std::vector<std::int64_t> out;
            const auto targets = web::select_refresh_targets(**connection, request);
            EXPECT_TRUE(targets);
            for (const auto& t : *targets)
                out.push_back(t.id);
            return out;
        };
        EXPECT_EQ(ids_of(updates::Scope::missing), (std::vector<std::int64_t>{empty_picture, no_site}));
        EXPECT_EQ(ids_of(updates::Scope::all), (std::vector<std::int64_t>{empty_picture, no_site, full}));
        // The order asked, each once; unknown and trashed ids drop out.
        EXPECT_EQ(ids_of(std::vector<std::int64_t>{no_site, full, no_site, 999, trashed}),
                  (std::vector<std::int64_t>{no_site, full}));
    }

    // A long list, as an import's new bookmarks, read a slice at a time under the lock: the
    // same targets as in one read, repeats across the slices and trashed ids among them.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
        "INSERT INTO bookmarks (uid, url, title, domain, source, created_at, updated_at) "
        "SELECT printf('00000000-0000-7000-8000-%012d', i), 'https://a.example/' || i, 'T' || i, "
        "'a.example', 'app', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z' FROM n");
    std::vector<std::int64_t> many;
    for (int i = 0; i < 5000; ++i)
        many.push_back(i % 7 == 3 ? trashed : i % 5 == 0 ? full : 1 + (i * 7919) % 4100);
    const auto one_read = [&] {
        auto c = db->connection.lock();
        return web::select_refresh_targets(**c, many);
    }();
    const auto sliced = web::select_refresh_targets(*db, many);
    ASSERT_TRUE(one_read);
    ASSERT_TRUE(sliced) << sliced.error();
    ASSERT_GT(one_read->size(), 2000u);
    ASSERT_EQ(sliced->size(), one_read->size());
    for (std::size_t i = 0; i < sliced->size(); ++i)
        EXPECT_EQ((*sliced)[i].id, (*one_read)[i].id) << i;
}

TEST_F(PreviewCommands, GroupKeysJoinLeadingWwwLabelsAndKeepHostlessTargetsApart) {
    const std::vector<std::pair<web::RefreshTarget, std::string>> cases = {
        {{1, "https://Example.COM/a"}, "example.com"},
        {{2, "  http://www.example.com/b "}, "example.com"},
        {{3, "https://www.www.example.com/"}, "example.com"},
        {{4, "https://wwwx.example.com/"}, "wwwx.example.com"},
        {{5, "not a link"}, "#5"},
        {{6, "mailto:a@b.test"}, "#6"},
    };
    for (const auto& [target, key] : cases)
        EXPECT_EQ(web::refresh_group_key(target), key) << target.url;

    web::RefreshQueue queue;
    std::vector<web::RefreshTarget> targets;
    for (const auto& c : cases)
        targets.push_back(c.first);
    targets.push_back({1, "https://again.test/"});
    EXPECT_EQ(web::add_refresh_targets(queue, targets), 6u);
    EXPECT_EQ(queue.order, (std::deque<std::string>{"example.com", "wwwx.example.com", "#5", "#6"}));
    EXPECT_EQ(queue.groups["example.com"].size(), 3u);
    EXPECT_EQ(web::add_refresh_targets(queue, {{5, "not a link"}, {7, "still no link"}}), 1u);
    EXPECT_EQ(queue.order.back(), "#7");
}

TEST_F(PreviewCommands, StoringChangesOnlyWhatIsNewAndOnlyTheFetchedAddress) {
    const auto typed = add("https://typed.test/", "Typed by the person");
    const auto bare = add("https://bare.test/", "https://bare.test/");
    sql("UPDATE bookmarks SET description = 'Own words' WHERE id = " + std::to_string(typed));
    {
    auto connection = db->connection.lock();
    web::PageMetadata page;
    page.title = "Page title";
    page.description = "Page description";
    page.image_url = "https://typed.test/p.png";
    page.site_name = "Typed";
    auto stored = web::store_refreshed_preview(**connection, typed, "https://typed.test/", page);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->title, "Typed by the person");
    EXPECT_EQ((*stored)->description, "Own words");
    EXPECT_EQ((*stored)->image_url, "https://typed.test/p.png");
    EXPECT_EQ((*stored)->revision, 2);
    // The same page again: nothing new, nothing written.
    stored = web::store_refreshed_preview(**connection, typed, "https://typed.test/", page);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
    // An address edited while the page was fetched: left alone.
    stored = web::store_refreshed_preview(**connection, bare, "https://old-address.test/", page);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
    stored = web::store_refreshed_preview(**connection, bare, "https://bare.test/", page);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->title, "Page title");
    EXPECT_EQ((*stored)->description, "Page description");
    }
    EXPECT_EQ(number("SELECT revision FROM bookmarks WHERE id = " + std::to_string(typed)), 2);
    EXPECT_EQ(number("SELECT revision FROM bookmarks WHERE id = " + std::to_string(bare)), 2);
}

TEST_F(PreviewCommands, StartArgumentsAndTheEmptyRun) {
    EXPECT_EQ(failed("start_preview_refresh", R"({"scope":null,"ids":null})"),
              error("invalid_request", "Choose the bookmarks to refresh"));
    EXPECT_EQ(failed("start_preview_refresh", R"({"scope":"some","ids":null})"),
              "invalid args `scope` for command `start_preview_refresh`: unknown variant `some`, "
              "expected `missing` or `all`");
    EXPECT_EQ(ok("get_preview_refresh"),
              nlohmann::json::parse(R"({"started_at":null,"state":"idle","done":0,"total":0,"updated":0,)"
                                    R"("unchanged":0,"failed":0,"check_ids":[]})"));
    const auto first = ok("start_preview_refresh", R"({"scope":null,"ids":[]})");
    EXPECT_EQ(first["state"], "running");
    EXPECT_EQ(first["total"], 0);
    const auto last = wait_end();
    EXPECT_EQ(last["state"], "done");
    EXPECT_EQ(last["started_at"], first["started_at"]);
    EXPECT_EQ(last["check_ids"], nlohmann::json::array());
    EXPECT_TRUE(checked.empty());
}

TEST_F(PreviewCommands, SitesTakeTurnsOneFetchPerSiteThreeInAllAndFailuresGoToTheLinkCheck) {
    std::vector<std::int64_t> same;
    for (int i = 0; i < 6; ++i)
        same.push_back(add("https://" + std::string(i % 2 ? "www." : "") + "same.test/" + std::to_string(i), "s"));
    const auto other = add("https://other.test/", "o");
    const auto gone = add("https://gone.test/", "g");
    const auto refused = add("https://refused.test/", "r");
    const auto no_name = add("https://noname.test/", "n");
    for (int i = 0; i < 4; ++i)
        add("https://h" + std::to_string(i) + ".test/", "h");
    net->outcomes["gone.test"] = PageFetchOutcome::not_page;
    net->outcomes["refused.test"] = PageFetchOutcome::refused;
    net->outcomes["noname.test"] = PageFetchOutcome::not_fetched;

    const auto first = ok("start_preview_refresh", R"({"scope":"missing","ids":null})");
    EXPECT_EQ(first["total"], 14);
    // A second start while the run goes on answers its status and adds nothing.
    const auto again = ok("start_preview_refresh", R"({"scope":"all","ids":null})");
    EXPECT_EQ(again["started_at"], first["started_at"]);
    EXPECT_EQ(again["total"], 14);
    const auto last = wait_end();
    EXPECT_EQ(last["state"], "done");
    EXPECT_EQ(last["done"], 14);
    EXPECT_EQ(last["total"], 14);
    EXPECT_EQ(last["updated"], 11);
    EXPECT_EQ(last["unchanged"], 1);
    EXPECT_EQ(last["failed"], 2);
    EXPECT_EQ(last["check_ids"], nlohmann::json::parse(ids_json({refused, gone})) ) << last;
    EXPECT_EQ(ok("get_preview_refresh"), last);

    EXPECT_EQ(net->most_per_host, 1);
    EXPECT_EQ(net->most_in_flight, 3);
    // The other site's bookmark did not wait for the six of the first.
    Clock::time_point other_start{}, last_same_start{};
    for (const Fetch& f : net->fetches) {
        if (f.host == "other.test")
            other_start = f.start;
        if (f.host.ends_with("same.test"))
            last_same_start = std::max(last_same_start, f.start);
    }
    EXPECT_LT(other_start, last_same_start);
    EXPECT_EQ(number("SELECT count(*) FROM bookmarks WHERE site_name IS NOT NULL"), 11);
    EXPECT_EQ(number("SELECT revision FROM bookmarks WHERE id = " + std::to_string(no_name)), 1);
    EXPECT_EQ(number("SELECT revision FROM bookmarks WHERE id = " + std::to_string(other)), 2);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(changed_ids.size(), 11u);
    }
    // The failed links are checked once the run has ended.
    for (int i = 0; i < 500 && number("SELECT count(*) FROM link_checks") < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(number("SELECT count(*) FROM link_checks WHERE bookmark_id IN (" + std::to_string(gone) + "," +
                     std::to_string(refused) + ") AND outcome = 'gone'"),
              2);
}

TEST_F(PreviewCommands, FailedLinksWaitForARunningLinkCheckInsteadOfBeingDropped) {
    std::vector<std::int64_t> links;
    for (int i = 0; i < 30; ++i)
        links.push_back(add("https://same-host.test/" + std::to_string(i), "l"));
    const auto broken = add("https://broken.test/", "b");
    net->outcomes["broken.test"] = PageFetchOutcome::not_page;
    // A whole-library check of one host, spaced 10 ms: it still runs when the refresh ends.
    ok("start_link_check", R"({"ids":null,"resume":false})");
    ASSERT_TRUE(checker->is_running());
    ok("start_preview_refresh", ids_json({broken}).insert(0, R"({"scope":null,"ids":)").append("}"));
    EXPECT_EQ(wait_end()["check_ids"], nlohmann::json::parse(ids_json({broken})));
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(mutex);
            if (std::count(checked.begin(), checked.end(), "https://broken.test/") == 2)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex);
    // Once in the whole-library check, once more in the check made for the refresh.
    EXPECT_EQ(std::count(checked.begin(), checked.end(), "https://broken.test/"), 2);
}

TEST_F(PreviewCommands, StopLetsRunningFetchesFinishAndHandsNothingOn) {
    for (int i = 0; i < 9; ++i)
        add("https://s" + std::to_string(i) + ".test/", "s");
    net->outcomes["s8.test"] = PageFetchOutcome::not_page;
    net->delay = 150ms;
    ok("start_preview_refresh", R"({"scope":"all","ids":null})");
    wait_fetches_started(3);
    EXPECT_EQ(ok("stop_preview_refresh"), nullptr);
    const auto last = wait_end();
    EXPECT_EQ(last["state"], "stopped");
    // Newest first: s8, s7 and s6 were running.
    EXPECT_EQ(last["done"], 3);
    EXPECT_EQ(last["updated"], 2);
    EXPECT_EQ(last["failed"], 1);
    EXPECT_EQ(last["check_ids"], nlohmann::json::array());
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(checked.empty());
}

TEST_F(PreviewCommands, FiveTimeoutsOnThreeSitesEndOfflineWhenTheProbeFailsToo) {
    // The first site works, which makes it the probe address; it times out from then on.
    add("https://good.test/", "g");
    for (int i = 0; i < 12; ++i)
        add("https://t" + std::to_string(i % 3) + ".test/" + std::to_string(i), "t");
    for (const char* host : {"t0.test", "t1.test", "t2.test", "good.test"})
        net->outcomes[host] = PageFetchOutcome::timeout;
    net->reads_first["good.test"] = 1;
    net->delays["good.test"] = 1ms;
    // The time-outs come well after the good site's answer, so that the streak begins after
    // it even on a loaded machine.
    net->delay = 300ms;
    // Scope order is newest first; the ids put the good site first.
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 1; id <= 13; ++id)
        ids.push_back(id);
    ok("start_preview_refresh", ids_json(ids).insert(0, R"({"scope":null,"ids":)").append("}"));
    const auto last = wait_end();
    EXPECT_EQ(last["state"], "offline");
    EXPECT_EQ(last["done"], 6);
    EXPECT_EQ(last["updated"], 1);
    // The streak of five is not counted against the bookmarks.
    EXPECT_EQ(last["failed"], 0);
    EXPECT_EQ(last["check_ids"], nlohmann::json::array());
    std::lock_guard lock(net->mutex);
    EXPECT_EQ(std::count_if(net->fetches.begin(), net->fetches.end(),
                            [](const Fetch& f) { return f.host == "good.test"; }),
              2);
}

TEST_F(PreviewCommands, AnAnswerThatWasUnderWayWhenTheNetworkWentDoesNotEndTheStreak) {
    // slow.test's page was asked for first and answers after n0's first failure; the
    // network is gone by then, which the probe of slow.test shows.
    add("https://slow.test/", "s");
    for (int i = 0; i < 9; ++i)
        add("https://n" + std::to_string(i % 3) + ".test/" + std::to_string(i), "n");
    for (const char* host : {"n0.test", "n1.test", "n2.test", "slow.test"})
        net->outcomes[host] = PageFetchOutcome::network;
    net->reads_first["slow.test"] = 1;
    net->delays["slow.test"] = 300ms;
    net->delays["n0.test"] = 1ms;
    net->delays["n1.test"] = 900ms;
    net->delays["n2.test"] = 900ms;
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 1; id <= 10; ++id)
        ids.push_back(id);
    ok("start_preview_refresh", ids_json(ids).insert(0, R"({"scope":null,"ids":)").append("}"));
    const auto last = wait_end();
    EXPECT_EQ(last["state"], "offline");
    EXPECT_EQ(last["updated"], 1);
    // Every failure came after the network went: none is the bookmarks' fault.
    EXPECT_EQ(last["failed"], 0);
    EXPECT_EQ(last["check_ids"], nlohmann::json::array());
}

TEST_F(PreviewCommands, APageStoredWhileTheProbeRunsIsCountedWhenTheRunGoesOffline) {
    // late.test's page is read once the probe of good.test has begun, and stored while the
    // probe still runs; the probe then finds the network gone.
    // The newest are asked for first.
    for (int i = 0; i < 9; ++i)
        add("https://n" + std::to_string(i % 3) + ".test/" + std::to_string(i), "n");
    const auto late = add("https://late.test/", "l");
    add("https://good.test/", "g");
    for (const char* host : {"n0.test", "n1.test", "n2.test", "good.test"})
        net->outcomes[host] = PageFetchOutcome::network;
    net->reads_first["good.test"] = 1;
    for (const char* host : {"good.test", "n0.test", "n1.test", "n2.test"})
        net->delays[host] = 1ms;
    // The failures come once good.test's answer is counted, so that it is the probe.
    for (const char* host : {"n0.test", "n1.test", "n2.test"})
        net->holds[host] = [this](int) {
            std::lock_guard lock(mutex);
            return std::any_of(events.begin(), events.end(),
                               [](const nlohmann::json& e) { return e["updated"] == 1; });
        };
    net->holds["late.test"] = [this](int) {
        std::lock_guard lock(net->mutex);
        return net->started["good.test"] >= 2;
    };
    net->holds["good.test"] = [this, late](int nth) {
        std::lock_guard lock(mutex);
        return nth < 2 || std::count(changed_ids.begin(), changed_ids.end(), late) > 0;
    };
    ok("start_preview_refresh", R"({"scope":"all","ids":null})");
    const auto last = wait_end();
    EXPECT_EQ(last["state"], "offline");
    EXPECT_EQ(last["failed"], 0);
    // Both pages are in the library, and both count.
    EXPECT_EQ(last["updated"], 2);
    EXPECT_EQ(number("SELECT count(*) FROM bookmarks WHERE site_name IS NOT NULL"), 2);
}

TEST_F(PreviewCommands, TimeoutsOnTwoSitesOnlyGoOnAndAreFailures) {
    for (int i = 0; i < 8; ++i)
        add("https://u" + std::to_string(i % 2) + ".test/" + std::to_string(i), "u");
    net->outcomes["u0.test"] = PageFetchOutcome::timeout;
    net->outcomes["u1.test"] = PageFetchOutcome::network;
    net->delay = 5ms;
    ok("start_preview_refresh", R"({"scope":"all","ids":null})");
    const auto last = wait_end();
    EXPECT_EQ(last["state"], "done");
    EXPECT_EQ(last["failed"], 8);
    EXPECT_EQ(last["check_ids"].size(), 8u);
}

TEST_F(PreviewCommands, NoSuccessYetMeansOfflineWithoutAProbe) {
    for (int i = 0; i < 9; ++i)
        add("https://v" + std::to_string(i % 3) + ".test/" + std::to_string(i), "v");
    for (const char* host : {"v0.test", "v1.test", "v2.test"})
        net->outcomes[host] = PageFetchOutcome::network;
    ok("start_preview_refresh", R"({"scope":"all","ids":null})");
    const auto last = wait_end();
    EXPECT_EQ(last["state"], "offline");
    EXPECT_EQ(last["failed"], 0);
    EXPECT_EQ(last["done"], 5);
    std::lock_guard lock(net->mutex);
    // No probe: every fetch was a target's.
    EXPECT_LE(net->fetches.size(), 8u);
}

TEST_F(PreviewCommands, ImportedIdsJoinTheRunningRunOnlyOnce) {
    std::vector<std::int64_t> first_ids;
    for (int i = 0; i < 4; ++i)
        first_ids.push_back(add("https://one.test/" + std::to_string(i), "one"));
    const auto extra = add("https://two.test/", "two");
    net->delay = 60ms;
    ok("start_preview_refresh", R"({"scope":"all","ids":null})");
    const auto joined = web::start_preview_refresh_job(app(), db, std::vector<std::int64_t>{extra, first_ids[0]}, true);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->state, web::RefreshState::running);
    const auto last = wait_end();
    // `extra` was selected by the scope already: nothing is queued twice.
    EXPECT_EQ(last["total"], 5);
    EXPECT_EQ(last["done"], 5);

    // Ids that arrive while a run goes on and are new to it raise its total.
    const std::size_t from = event_count();
    const auto late = add("https://three.test/", "three");
    ok("start_preview_refresh", ids_json(first_ids).insert(0, R"({"scope":null,"ids":)").append("}"));
    ASSERT_TRUE(web::start_preview_refresh_job(app(), db, std::vector<std::int64_t>{late}, true));
    const auto second = wait_end(from);
    EXPECT_EQ(second["total"], 5);
    EXPECT_EQ(second["done"], 5);
    std::lock_guard lock(net->mutex);
    EXPECT_EQ(std::count_if(net->fetches.begin(), net->fetches.end(),
                            [](const Fetch& f) { return f.host == "three.test"; }),
              1);
}

TEST_F(PreviewCommands, AResetSilencesTheRun) {
    for (int i = 0; i < 6; ++i)
        add("https://r" + std::to_string(i) + ".test/", "r");
    net->delay = 100ms;
    ok("start_preview_refresh", R"({"scope":"all","ids":null})");
    wait_fetches_started(3);
    {
        // As a replacing restore does it, under the library lock.
        auto connection = db->connection.lock();
        refresher->reset();
    }
    const std::size_t from = event_count();
    for (int i = 0; i < 200 && refresher->is_running(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(refresher->is_running());
    EXPECT_EQ(event_count(), from);
    EXPECT_EQ(number("SELECT count(*) FROM bookmarks WHERE revision > 1"), 0);
    EXPECT_EQ(ok("get_preview_refresh")["state"], "idle");
    std::lock_guard lock(mutex);
    EXPECT_TRUE(changed_ids.empty());
}

TEST_F(PreviewCommands, RefreshOfOneBookmark) {
    EXPECT_EQ(failed("refresh_preview", R"({"id":12345})"), error("not_found", "Query returned no rows"));
    // A name of this machine: the guard refuses it, so only the revision moves.
    const auto local = add("http://localhost/page", "http://localhost/page");
    const auto logged = run("refresh_preview", R"({"id":)" + std::to_string(local) + "}");
    ASSERT_TRUE(logged.back().answer.resolved) << logged.back().answer.json;
    const auto bookmark = nlohmann::json::parse(logged.back().answer.json);
    EXPECT_EQ(bookmark["id"], local);
    EXPECT_EQ(bookmark["revision"], 2);
    EXPECT_EQ(bookmark["favicon_url"], nullptr);
    std::lock_guard lock(mutex);
    EXPECT_EQ(changed_ids, (std::vector<std::int64_t>{local}));
}

}  // namespace
}  // namespace nt::commands
