// The link check commands and the run behind them, on a real library file, with a probe
// that stands in for the network (answers chosen per host, delays on the runtime's timers)
// and short spacing, so that the schedule can be watched without long waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

namespace nt::commands {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using web::CheckOutcome;

// Runs the checker against a fake network and compares the stored verdicts, the events and the
// timing of the visits. The checker calls the probe for an address; the probe waits, records a
// Visit in the shared FakeNet under its mutex and picks the answer. Results end up in link_checks
// and in "link-check" events, which the fixture's sink collects. Tests set up the network before
// they start a run, block in wait_end until an event says it is no longer running, and read the
// visits only after that.
struct Visit {
    std::string host;
    std::string url;
    Clock::time_point start;
    Clock::time_point end;
};

// What the stand-in network answers, by host; "/gone" in a path answers 404.
struct FakeNet {
    std::mutex mutex;
    // A host listed here fails on every visit, and this comes before any status queued for it.
    std::map<std::string, CheckOutcome::Kind> failing;
    // Once a host's list is used up, its answers follow the path rule again.
    std::map<std::string, std::vector<std::uint16_t>> statuses;  // consumed in order
    std::chrono::milliseconds delay = 20ms;
    std::vector<Visit> visits;
    int in_flight = 0;
    // The highest value in_flight has reached, which shows how many checks ran at once.
    int most_in_flight = 0;
};

// The final address is the one asked for, so no fake answer reports a redirect.
CheckOutcome answer(std::uint16_t status, const url::Url& at) {
    CheckOutcome o;
    o.kind = CheckOutcome::Kind::answer;
    o.status = status;
    o.final_address = at;
    return o;
}

// The address is a by-value parameter and so lives in the coroutine's frame across the wait. The
// captured net is reached through the lambda object, which therefore has to outlive each check it
// started.
web::LinkProbe fake_probe(std::shared_ptr<FakeNet> net) {
    return [net](url::Url address) -> boost::asio::awaitable<CheckOutcome> {
        const std::string host(address.host());
        Visit visit{host, address.href(), Clock::now(), {}};
        std::chrono::milliseconds delay;
        {
            // The lock ends with this block, before the wait. Held across it, the lock would keep
            // the other checks out, and the coroutine might resume on another thread than the one
            // that locked the mutex.
            std::lock_guard lock(net->mutex);
            ++net->in_flight;
            net->most_in_flight = std::max(net->most_in_flight, net->in_flight);
            delay = net->delay;
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
        // From here on nothing suspends, so the lock can be held until the answer is chosen.
        std::lock_guard lock(net->mutex);
        --net->in_flight;
        visit.end = Clock::now();
        // Visits are appended when they end, so the list is in order of completion, not of start.
        net->visits.push_back(visit);
        if (auto f = net->failing.find(host); f != net->failing.end()) {
            CheckOutcome o;
            o.kind = f->second;
            co_return o;
        }
        // Each visit takes one status off the front: with {429, 200} the first visit gets 429 and
        // the second 200.
        if (auto s = net->statuses.find(host); s != net->statuses.end() && !s->second.empty()) {
            const auto status = s->second.front();
            s->second.erase(s->second.begin());
            co_return answer(status, address);
        }
        co_return answer(address.path().find("/gone") != std::string::npos ? 404 : 200, address);
    };
}

class LinkCheckCommands : public testing::CommandsFixture {
  protected:
    // The base class goes first, as it provides states and services. The shorter waits must be set
    // before the checker is built from the settings, and the checker handed over before a test
    // sends a command.
    void SetUp() override {
        CommandsFixture::SetUp();
        settings.host_gap = 60ms;
        settings.hold_wait = 100ms;
        checker = std::make_shared<web::Checker>(settings, fake_probe(net));
        states->manage(checker);
        services->set_event_sink([this](std::string_view event, std::string_view payload) {
            // Other events are dropped, so a position in events counts link check events alone.
            if (event != "link-check")
                return;
            std::lock_guard lock(mutex);
            events.push_back(nlohmann::json::parse(payload));
            changed.notify_all();
        });
    }

    // A run still going when the test ends posts its last events from the runtime; they must
    // not reach this fixture's members once those are gone.
    void TearDown() override {
        runtime.stop_and_join();
        CommandsFixture::TearDown();
    }

    // Waits for the run's last event (written true, state not running).
    nlohmann::json wait_end(std::size_t from = 0) {
        // The search covers the events already collected from index from on, so a run that ended
        // before this call is still found. After 20 seconds without one the failure is recorded
        // and a null value returned. Passing event_count() as from skips the events of an earlier
        // run.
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
        EXPECT_TRUE(ended) << "no final link-check event";
        // The job slot empties just before the final event; wait for the checker too.
        for (int i = 0; i < 200 && checker->is_running(); ++i)
            std::this_thread::sleep_for(5ms);
        return last;
    }
    std::size_t event_count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    // Turns every result into text that can be compared: an SQL null becomes "NULL", and a failure
    // or missing row becomes "ERROR " and its message. Tests therefore check that a row exists by
    // seeing that the text does not begin with "ER".
    std::string text(std::string_view query) {
        auto connection = db->connection.lock();
        std::string out;
        auto done = (*connection)->query_row(query, [&](const db::Row& r) -> db::DbResult<std::string> {
            auto v = NT_TRY(r.get<std::optional<std::string>>(0));
            return v.value_or("NULL");
        });
        return done ? *done : "ERROR " + done.error().message;
    }
    // A failed query is recorded as a test failure here, and the -1 then fails the caller's
    // comparison as well.
    std::int64_t number(std::string_view query) {
        auto connection = db->connection.lock();
        auto n = (*connection)->query_row(query, [](const db::Row& r) { return r.get<std::int64_t>(0); });
        EXPECT_TRUE(n) << query;
        return n.value_or(-1);
    }

    // A copy, so a test's shorter waits do not touch the shared defaults.
    web::LinkCheckSettings settings = web::LINK_CHECK_SETTINGS;
    std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>();
    std::shared_ptr<web::Checker> checker;
    // Guards events, which the sink fills while the test's thread waits on changed.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<nlohmann::json> events;
};

TEST_F(LinkCheckCommands, WholeLibraryRunStoresVerdictsAndReportsThem) {
    const auto a = add("https://a.test/page", "A");
    const auto b = add("https://b.test/gone", "B");
    const auto mail = add("mailto:someone@example.com", "Mail");
    const auto nohost = add("not a link", "No host");
    EXPECT_EQ(ok("start_link_check", R"({"ids":null,"resume":false})"), nullptr);
    const auto last = wait_end();
    EXPECT_EQ(last, nlohmann::json::parse(
                        R"({"state":"idle","done":4,"total":4,"eta_seconds":null,"written":true,"error":null})"));
    // The inner query fixes the order by bookmark id, and "-" stands for a missing status, as in
    // the ":local:-" entries of the two addresses without a host.
    EXPECT_EQ(text("SELECT group_concat(bookmark_id || ':' || outcome || ':' || coalesce(status, '-'), ' ') "
                   "FROM (SELECT * FROM link_checks ORDER BY bookmark_id)"),
              std::to_string(a) + ":ok:200 " + std::to_string(b) + ":gone:404 " +
                  std::to_string(mail) + ":local:- " + std::to_string(nohost) + ":local:-");
    // A whole-library run that completes removes its started mark and leaves a finished time
    // instead.
    EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'link_check_started'"), "ERROR Query returned no rows");
    EXPECT_NE(text("SELECT value FROM app_settings WHERE key = 'link_check_finished'").substr(0, 2), "ER");
    // Addresses without a host are never handed to the check.
    EXPECT_EQ(net->visits.size(), 2u);

    const auto report = ok("get_link_check");
    EXPECT_EQ(report["state"], "idle");
    EXPECT_EQ(report["library"], 4);
    // Of the four bookmarks only the 404 is open, two are local and none is unchecked.
    EXPECT_EQ(report["open"], 1);
    EXPECT_EQ(report["local"], 2);
    EXPECT_EQ(report["unchecked"], 0);
    ASSERT_EQ(report["gone"].size(), 1u);
    EXPECT_EQ(report["gone"][0]["bookmark"]["id"], b);
    EXPECT_EQ(report["gone"][0]["status"], 404);
    EXPECT_EQ(report["gone"][0]["reason"], nullptr);
    EXPECT_EQ(report["gone"][0]["conflict"], false);
    // The order on the wire, from the raw answer.
    const auto raw = run("get_link_check").back().answer.json;
    // A completed run leaves no mark: done and total are the library's again.
    EXPECT_TRUE(raw.starts_with(R"({"state":"idle","done":0,"total":0,"eta_seconds":null,"finished_at":")"))
        << raw;
    EXPECT_NE(raw.find(R"(,"library":4,"open":1,"local":2,"unchecked":0,"gone":[{"bookmark":{)"),
              std::string::npos);
    // The count for the links view matches the report's open number.
    EXPECT_EQ(ok("get_counts")["links"], 1);
}

TEST_F(LinkCheckCommands, OneCheckPerHostSpacedAfterTheLastEndedAndEightHostsAtOnce) {
    // Six addresses on one host and ten on hosts of their own make 16 checks on 11 hosts, enough
    // to reach the limit of eight at once.
    for (int i = 0; i < 6; ++i)
        add("https://same.test/" + std::to_string(i), "same");
    for (int i = 0; i < 10; ++i)
        add("https://h" + std::to_string(i) + ".test/", "other");
    ok("start_link_check", R"({"ids":null,"resume":false})");
    EXPECT_EQ(wait_end()["done"], 16);
    std::vector<Visit> same;
    for (const Visit& v : net->visits)
        if (v.host == "same.test")
            same.push_back(v);
    ASSERT_EQ(same.size(), 6u);
    // Sorted by start, so that each visit can be compared with the one before it on the same host.
    std::sort(same.begin(), same.end(), [](auto& x, auto& y) { return x.start < y.start; });
    // The gap runs from the end of one check to the start of the next, so a slow answer does not
    // use it up.
    for (std::size_t i = 1; i < same.size(); ++i)
        EXPECT_GE(same[i].start - same[i - 1].end, settings.host_gap) << i;
    EXPECT_EQ(net->most_in_flight, 8);
}

TEST_F(LinkCheckCommands, BusyAnswersAreCheckedOnceMoreAfterThePauseAndStoredThen) {
    const auto busy = add("https://busy.test/", "busy");
    const auto limited = add("https://limited.test/", "limited");
    const auto fine = add("https://fine.test/", "fine");
    // The first host is still busy on its second visit and is stored as failed with 503. The other
    // recovers from 429, and only its later 200 is stored.
    net->statuses["busy.test"] = {503, 503};
    net->statuses["limited.test"] = {429, 200};
    ok("start_link_check", R"({"ids":null,"resume":false})");
    const auto last = wait_end();
    EXPECT_EQ(last["done"], 3);
    EXPECT_EQ(last["state"], "idle");
    EXPECT_EQ(text("SELECT outcome || ':' || reason || ':' || status FROM link_checks WHERE bookmark_id = " +
                   std::to_string(busy)),
              "failed:status:503");
    EXPECT_EQ(text("SELECT outcome || ':' || status FROM link_checks WHERE bookmark_id = " +
                   std::to_string(limited)),
              "ok:200");
    EXPECT_EQ(number("SELECT count(*) FROM link_checks WHERE bookmark_id = " + std::to_string(fine)), 1);
    // The second visits came after the pause.
    Clock::time_point first_pass_end{};
    Clock::time_point retry_start = Clock::time_point::max();
    std::map<std::string, int> seen;
    for (const Visit& v : net->visits) {
        // A host's first entry belongs to the first pass and a further one to the retry. The
        // earliest retry must start at least hold_wait, here 100 ms, after the last check of the
        // first pass has ended.
        if (++seen[v.host] == 1)
            first_pass_end = std::max(first_pass_end, v.end);
        else
            retry_start = std::min(retry_start, v.start);
    }
    EXPECT_GE(retry_start - first_pass_end, settings.hold_wait);
}

TEST_F(LinkCheckCommands, TimeoutsOnThreeSitesWithoutAWorkingAddressMeanOffline) {
    // Twelve addresses spread over three hosts, four on each, and all of them time out.
    for (int i = 0; i < 12; ++i) {
        const std::string host = "t" + std::to_string(i % 3) + ".test";
        add("https://" + host + "/" + std::to_string(i), "t");
        net->failing[host] = CheckOutcome::Kind::timeout;
    }
    ok("start_link_check", R"({"ids":null,"resume":false})");
    const auto last = wait_end();
    EXPECT_EQ(last["state"], "offline");
    // An offline verdict says nothing about the links themselves, so no row is written. The
    // started mark stays, unlike after a completed run.
    EXPECT_EQ(number("SELECT count(*) FROM link_checks"), 0);
    EXPECT_NE(text("SELECT value FROM app_settings WHERE key = 'link_check_started'").substr(0, 2), "ER");
    EXPECT_EQ(ok("get_link_check")["state"], "offline");
}

TEST_F(LinkCheckCommands, NoSiteFailuresAloneAreNoOfflineVerdict) {
    // Four hosts fail here, more than in the timeout test, but with no_site. The run goes through
    // all twelve and stores each as failed.
    for (int i = 0; i < 12; ++i) {
        const std::string host = "n" + std::to_string(i % 4) + ".test";
        add("https://" + host + "/" + std::to_string(i), "n");
        net->failing[host] = CheckOutcome::Kind::no_site;
    }
    ok("start_link_check", R"({"ids":null,"resume":false})");
    const auto last = wait_end();
    EXPECT_EQ(last["state"], "idle");
    EXPECT_EQ(last["done"], 12);
    EXPECT_EQ(number("SELECT count(*) FROM link_checks WHERE outcome = 'failed' AND reason = 'no_site'"), 12);
}

TEST_F(LinkCheckCommands, StopThenResumeSkipsWhatWasCheckedAndDoneCarriesOn) {
    // At eight checks at once, 48 hosts need six rounds of 250 ms, 1500 ms in all. The stop at
    // 1350 ms thus falls after the first one-second batch has gone to the writer and before the
    // run can finish.
    net->delay = 250ms;
    for (int i = 0; i < 48; ++i)
        add("https://s" + std::to_string(i) + ".test/", "s");
    ok("start_link_check", R"({"ids":null,"resume":false})");
    // Batches go to the writer every second or every 50 results.
    std::this_thread::sleep_for(1350ms);
    EXPECT_EQ(ok("stop_link_check"), nullptr);
    const auto stopped = wait_end();
    EXPECT_EQ(stopped["state"], "stopped");
    const auto stored = number("SELECT count(*) FROM link_checks");
    ASSERT_GT(stored, 0);
    ASSERT_LT(stored, 48);
    const auto resumed_at = Clock::now();
    // Taken before the second start, so that wait_end does not return the first run's "stopped"
    // event.
    const std::size_t from = event_count();
    ok("start_link_check", R"({"ids":null,"resume":true})");
    const auto resumed = wait_end(from);
    EXPECT_EQ(resumed["state"], "idle");
    EXPECT_EQ(resumed["done"], 48);
    // The resumed run counts on from the stored results: its first event already has them as done,
    // out of the full 48.
    EXPECT_EQ(events[from]["done"], stored);
    EXPECT_EQ(events[from]["total"], 48);
    const auto after = std::count_if(net->visits.begin(), net->visits.end(),
                                     [&](const Visit& v) { return v.start >= resumed_at; });
    // Only addresses without a stored result are visited again. With 40 stored, for instance, the
    // second run makes 8 visits.
    EXPECT_EQ(after, 48 - stored);
    EXPECT_EQ(number("SELECT count(*) FROM link_checks"), 48);
}

TEST_F(LinkCheckCommands, AResetDuringARunStoresNothingMoreAndEndsIdle) {
    // Thirty hosts, eight at once, take four rounds of 40 ms, about 160 ms. The reset at 100 ms
    // therefore meets a run still going, before its first one-second batch is due.
    net->delay = 40ms;
    for (int i = 0; i < 30; ++i)
        add("https://r" + std::to_string(i) + ".test/", "r");
    ok("start_link_check", R"({"ids":null,"resume":false})");
    std::this_thread::sleep_for(100ms);
    checker->reset();
    const auto last = wait_end();
    EXPECT_EQ(last["state"], "idle");
    EXPECT_EQ(number("SELECT count(*) FROM link_checks"), 0);
    EXPECT_NE(text("SELECT value FROM app_settings WHERE key = 'link_check_started'").substr(0, 2), "ER");
    // Nothing of the reset run is kept: the report is the library's.
    EXPECT_EQ(ok("get_link_check")["state"], "stopped");
}

TEST_F(LinkCheckCommands, ASecondStartWhileOneRunsChangesNothing) {
    // Slow enough that the first run is still going when the second start arrives.
    net->delay = 200ms;
    const auto x = add("https://x.test/", "x");
    const auto y = add("https://y.test/", "y");
    // y is given twice and checked once, so the total is 2.
    ok("start_link_check", nlohmann::json({{"ids", {y, y, x}}, {"resume", false}}).dump());
    // The second start is answered like a successful one, but its whole-library request is neither
    // run nor queued.
    EXPECT_EQ(ok("start_link_check", R"({"ids":null,"resume":false})"), nullptr);
    const auto last = wait_end();
    EXPECT_EQ(last["total"], 2);
    EXPECT_EQ(last["done"], 2);
    std::vector<std::string> order;
    for (const Visit& v : net->visits)
        order.push_back(v.host);
    // The two hosts are checked side by side, so the order in which they end is not fixed.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"x.test", "y.test"}));
    // An id-scoped run leaves the whole-library mark alone.
    EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'link_check_started'"), "ERROR Query returned no rows");
}

TEST_F(LinkCheckCommands, IdsHandedOverDuringACheckWaitForItAndAreCheckedAfter) {
    net->delay = 150ms;
    const auto first = add("https://first.test/", "first");
    const auto later_id = add("https://later.test/", "later");
    ok("start_link_check", nlohmann::json({{"ids", {first}}, {"resume", false}}).dump());
    // Runs on the runtime while the first check is still waiting for its answer. get() blocks the
    // test's thread until the hand-over is done, and true means the ids were taken.
    auto handed = spawn_future(runtime, web::check_links_after_refresh(app(), checker, db, {later_id}, 20ms));
    auto result = handed.get();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    wait_end(1);
    // The event found above may be the end of the first run, so the rows are polled for up to 2
    // seconds until the second result is stored too.
    for (int i = 0; i < 200 && number("SELECT count(*) FROM link_checks") < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(number("SELECT count(*) FROM link_checks"), 2);
}

TEST_F(LinkCheckCommands, ANeverCheckedLibraryReportsIdleWithEverythingUnchecked) {
    add("https://a.test/", "a");
    add("https://b.test/", "b");
    const auto raw = run("get_link_check").back().answer.json;
    // Compared as raw text, which also fixes the order of the fields, the null finished_at and the
    // empty lists.
    EXPECT_EQ(raw, R"({"state":"idle","done":0,"total":0,"eta_seconds":null,"finished_at":null,)"
                   R"("library":2,"open":0,"local":0,"unchecked":2,"gone":[],"moved":[],"failed":[]})");
}

}  // namespace
}  // namespace nt::commands
