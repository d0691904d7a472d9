// Feed fetching and refresh runs against the real servers of the network-namespace test
// (tests/web_netns/feed_fetch_netns_test.py starts nginx and its peers and runs these with
// NT_FEED_PEERS set); skipped anywhere else.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

#include "commands/commands_fixture.hpp"
#include "core/overloaded.hpp"
#include "core/runtime_asio.hpp"
#include "core/time.hpp"
#include "feeds/cache.hpp"
#include "feeds/fetch.hpp"
#include "feeds/refresh_run.hpp"

namespace nt::feeds {
namespace {

using namespace std::chrono_literals;

// One request from the server's log, with its fields in the order in which the line holds them.
// The log gives the end of a request and its duration in seconds, so its start is end minus took.
struct LogLine {
    double end = 0;
    double took = 0;
    std::string server;
    std::string host;
    int status = 0;
    std::string uri;
    // The two validators as the request sent them. The tests accept "-" as well as empty text as a
    // header that was not sent.
    std::string if_none_match;
    std::string if_modified_since;
    std::string gzip_ratio;
};

// Reads the whole log afresh on each call. Tests note the number of lines before a run and later
// look only at those from that index on. Without the variable the list is empty.
std::vector<LogLine> read_log() {
    std::vector<LogLine> lines;
    const char* path = std::getenv("NT_FEED_PEERS_LOG");
    if (path == nullptr)
        return lines;
    std::ifstream in(path);
    // Nine fields separated by bars, of which only the status must be digits. Lines of another
    // shape are skipped, so they do not count in the sizes the tests compare.
    static const std::regex form(R"re(^([^|]*)\|([^|]*)\|([^|]*)\|([^|]*)\|(\d+)\|([^|]*)\|([^|]*)\|([^|]*)\|([^|]*)$)re");
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, form))
            continue;
        LogLine line;
        line.end = std::stod(m[1]);
        line.took = std::stod(m[2]);
        line.server = m[3];
        line.host = m[4];
        line.status = std::stoi(m[5]);
        line.uri = m[6];
        line.if_none_match = m[7];
        line.if_modified_since = m[8];
        line.gzip_ratio = m[9];
        lines.push_back(line);
    }
    return lines;
}

class FeedPeers : public commands::testing::CommandsFixture {
  protected:
    void SetUp() override {
        // Skipping comes before the base set-up, so outside the network namespace no services are
        // started and no variable below is read.
        if (std::getenv("NT_FEED_PEERS") == nullptr)
            GTEST_SKIP() << "runs inside the network-namespace test";
        CommandsFixture::SetUp();
        // The directory variable must be set whenever NT_FEED_PEERS is, as a path cannot be built
        // from a null pointer.
        out = std::getenv("NT_FEED_PEERS_DIR");
        auto opened = open_feed_cache(out / "feeds.db");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        // The test keeps a share of the cache it hands to the managed state, so row_of can read
        // what a refresh run wrote.
        cache = std::make_shared<FeedCache>(out / "feeds.db", std::move(*opened));
        states->manage(cache);
    }

    // Fetches one address directly, with no library row or cache involved, and blocks until the
    // answer is in. The address must parse, since the result is dereferenced at once.
    FeedFetchOutcome fetch(const std::string& address, FeedValidators validators = {},
                           web::FetchSettings limits = feed_fetch_limits) {
        auto done = spawn_future(runtime, fetch_feed_body(*url::parse_url(address), validators, limits)).get();
        EXPECT_TRUE(done.has_value());
        return done ? std::move(*done) : FeedFetchOutcome{};
    }

    // Adds a library row and returns its uid, the key under which the cache keeps the feed's
    // state. The uid and a readable name are also appended to feeds.tsv, since the uid alone does
    // not say which case it belongs to.
    std::string follow(const std::string& name, const std::string& address) {
        auto connection = db->connection.lock();
        auto row = insert_feed_row(**connection, address, std::nullopt, FeedDestination::feeds);
        EXPECT_TRUE(row.has_value()) << address;
        std::ofstream names(out / "feeds.tsv", std::ios::app);
        names << row->uid << '\t' << name << '\n';
        return row->uid;
    }

    // Waits for the whole run, so the log and the cache can be read straight afterwards. A failed
    // ASSERT leaves this method only; the calling test goes on.
    void refresh(RefreshTarget target = RefreshAllFeeds{}) {
        auto done = spawn_future(runtime, run_feed_refresh(app(), std::move(target))).get();
        ASSERT_TRUE(done.has_value());
        ASSERT_TRUE(done->has_value()) << done->error().message;
    }

    // Gives a feed's cached state as text by column name, with its number of posts. A feed without
    // a state row gives an empty map, in which "failures" reads as "" and not as "0".
    std::map<std::string, std::string> row_of(const std::string& uid) {
        auto guard = cache->connection.lock();
        // IFNULL turns absent values into empty text, so the tests can compare plain strings. The
        // uid is bound once and used in both places that name ?1.
        auto st = (*guard)->prepare(
            "SELECT IFNULL(last_error, ''), failures, IFNULL(etag, ''), IFNULL(last_modified, ''), "
            "IFNULL(next_fetch_at, ''), IFNULL(fetched_at, ''), IFNULL(moved_to, ''), "
            "(SELECT COUNT(*) FROM feed_items WHERE feed_uid = ?1) FROM feed_state WHERE feed_uid = ?1");
        EXPECT_TRUE(st && st->bind_all(uid));
        std::map<std::string, std::string> out_row;
        auto got = st->query_optional([&](const db::Row& r) -> db::DbResult<bool> {
            out_row["last_error"] = NT_TRY(r.get<std::string>(0));
            out_row["failures"] = std::to_string(NT_TRY(r.get<std::int64_t>(1)));
            out_row["etag"] = NT_TRY(r.get<std::string>(2));
            out_row["last_modified"] = NT_TRY(r.get<std::string>(3));
            out_row["next_fetch_at"] = NT_TRY(r.get<std::string>(4));
            out_row["fetched_at"] = NT_TRY(r.get<std::string>(5));
            out_row["moved_to"] = NT_TRY(r.get<std::string>(6));
            out_row["posts"] = std::to_string(NT_TRY(r.get<std::int64_t>(7)));
            return true;
        });
        EXPECT_TRUE(got.has_value());
        return out_row;
    }

    std::filesystem::path out;
    std::shared_ptr<FeedCache> cache;
};

// Puts an outcome into one short line, so that a table of addresses and expected texts can cover
// each kind. A wait reads "retry 120 429": the seconds, then the status.
std::string describe(const FeedFetchOutcome& o) {
    std::string text = std::visit(
        Overloaded{
            [](const FeedFetched& f) { return "fetched " + std::to_string(f.feed.posts.size()); },
            [](const FeedNotModified&) { return std::string("not-modified"); },
            [](const FeedGone&) { return std::string("gone"); },
            [](const FeedRetryLater& r) {
                return "retry " + std::to_string(r.seconds) + " " + std::to_string(r.status);
            },
            [](const FeedFailed& f) { return feed_fetch_error_code(f.failure, f.status); },
        },
        o.kind);
    // A move is reported beside any outcome, so a 304 reached through redirects can still carry
    // the new address.
    if (o.moved_to)
        text += " moved " + *o.moved_to;
    return text;
}

TEST_F(FeedPeers, EachAnswerBecomesItsOutcome) {
    const std::string n = "http://feed10.test";
    const std::string py = "http://feed22.test";
    struct Case {
        std::string address;
        std::string expected;
    };
    // Some rows matter as pairs. /r301 reports a move while /t301 reaches the same posts without
    // one, and /c5 is followed to its end while /c6 fails. /limited-secs gives a wait, whereas
    // /limited-bad has none to offer and stays a plain status.
    const std::vector<Case> cases = {
        {n + "/feed.xml", "fetched 3"},
        {n + "/r301", "fetched 3 moved http://feed10.test/feed.xml"},
        {n + "/t301", "fetched 3"},
        {n + "/c5", "fetched 3 moved http://feed10.test/feed.xml"},
        {n + "/c6", "connection"},
        {n + "/forbidden", "blocked"},
        {n + "/missing.xml", "status:404"},
        {n + "/gone", "gone"},
        {n + "/limited-secs", "retry 120 429"},
        {n + "/limited-date", "retry 0 503"},
        {n + "/limited-bad", "status:429"},
        {n + "/challenge.xml", "blocked"},
        {n + "/plain.xml", "parse"},
        {n + "/exact.xml", "fetched 1"},
        {n + "/big.xml", "too_large"},
        {py + "/bomb", "too_large"},
        {py + "/cut", "fetched 10"},
        {n + "/to-local", "refused"},
        {n + "/to-ten", "refused"},
        {n + "/to-v6", "refused"},
        {n + "/to-private-name", "refused"},
        {"http://10.0.0.1/feed.xml", "refused"},
        {"http://private.test/feed.xml", "refused"},
        // Public when the guard looks it up, private at any later lookup: the connection
        // goes to the address the guard accepted.
        {"http://rebind.test/feed.xml", "fetched 3"},
        {"http://feed25.test/feed.xml", "connection"},
    };
    // EXPECT keeps going, so one failing address does not hide the results of the others.
    for (const auto& c : cases)
        EXPECT_EQ(describe(fetch(c.address)), c.expected) << c.address;

    // Validators: a first fetch sends none; each one alone and both give 304.
    const auto first = fetch(n + "/feed.xml");
    // This is a reference into first, which has to stay alive while the tag and date are compared
    // with the log below.
    const auto& got = std::get<FeedFetched>(first.kind);
    ASSERT_TRUE(got.etag && got.last_modified);
    FeedValidators etag_only;
    etag_only.etag = got.etag;
    FeedValidators date_only;
    date_only.last_modified = got.last_modified;
    FeedValidators both = etag_only;
    both.last_modified = got.last_modified;
    for (const auto& v : {etag_only, date_only, both}) {
        const auto again = fetch(n + "/feed.xml", v);
        ASSERT_EQ(describe(again), "not-modified");
        // nginx weakens the tag of what it compresses and answers the strong one.
        EXPECT_TRUE(std::get<FeedNotModified>(again.kind).etag.has_value());
    }
    // 304 through a redirect chain: the validators went with every hop.
    EXPECT_EQ(describe(fetch(n + "/c5", both)), "not-modified moved http://feed10.test/feed.xml");
    const auto log = read_log();
    ASSERT_FALSE(log.empty());
    bool saw_first = false;
    // /c3 is a hop on the way from /c5. The plain fetch of that chain sent no validators, so only
    // the later conditional one can set the flag.
    for (const auto& line : log) {
        if (line.uri == "/c3" && line.if_none_match == *got.etag && line.if_modified_since == *got.last_modified)
            saw_first = true;
        // The first fetches sent no validators.
        if (line.uri == "/r308") {
            EXPECT_EQ(line.if_none_match + line.if_modified_since, "");
        }
    }
    EXPECT_TRUE(saw_first) << *got.etag;
    // The feed went gzip-compressed.
    EXPECT_FALSE(log.front().gzip_ratio.empty() || log.front().gzip_ratio == "-") << log.front().uri;

    // Cache lifetime: quoted and capped.
    EXPECT_EQ(fetch(n + "/cached.xml").max_age_secs, 86400u);
    // Non-ASCII header values count as absent.
    const auto odd = fetch(py + "/non-ascii");
    ASSERT_EQ(describe(odd), "fetched 1");
    EXPECT_EQ(std::get<FeedFetched>(odd.kind).etag, std::nullopt);
    EXPECT_EQ(odd.max_age_secs, std::nullopt);
    // The cut body keeps its posts but none of its validators.
    const auto cut = fetch(py + "/cut");
    // Validators stored with half a body would make the next request answer 304, and the posts
    // after the cut would not be fetched.
    EXPECT_EQ(std::get<FeedFetched>(cut.kind).etag, std::nullopt);
    EXPECT_EQ(std::get<FeedFetched>(cut.kind).last_modified, std::nullopt);

    // A stalled body runs into the overall deadline.
    web::FetchSettings quick = feed_fetch_limits;
    // A deadline of 2 seconds keeps the test short. The limit of 5 seconds below leaves room for a
    // slow machine and still shows that the stalled body did not hold the fetch open.
    quick.timeout = 2s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(fetch(py + "/stall", {}, quick)), "timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Follows eight feeds on eight hosts, one for each kind of answer, and runs the refresh three
// times: twice for all feeds and once for the moved feed alone.
TEST_F(FeedPeers, RunsRecordEveryOutcomeAndFollowMovesOnTheThirdFetch) {
    const auto healthy = follow("healthy", "http://feed10.test/feed.xml");
    const auto moved = follow("moved", "http://feed11.test/r301");
    const auto gone = follow("gone", "http://feed12.test/gone");
    const auto limited = follow("limited", "http://feed13.test/limited-secs");
    const auto forbidden = follow("forbidden", "http://feed14.test/forbidden");
    const auto missing = follow("missing", "http://feed15.test/missing.xml");
    const auto big = follow("big", "http://feed16.test/big.xml");
    const auto cut = follow("cut", "http://feed22.test/cut");
    refresh();
    auto row = row_of(healthy);
    EXPECT_EQ(row["last_error"], "");
    EXPECT_EQ(row["posts"], "3");
    EXPECT_FALSE(row["etag"].empty());
    EXPECT_EQ(row_of(gone)["last_error"], "gone");
    // A gone feed has no next fetch time, and the second run is checked below to leave it alone.
    EXPECT_EQ(row_of(gone)["next_fetch_at"], "");
    EXPECT_EQ(row_of(limited)["last_error"], "status:429");
    EXPECT_EQ(row_of(forbidden)["last_error"], "blocked");
    EXPECT_EQ(row_of(missing)["last_error"], "status:404");
    EXPECT_EQ(row_of(big)["last_error"], "too_large");
    EXPECT_EQ(row_of(cut)["posts"], "10");
    // The cut feed keeps its ten posts but no tag, so its next fetch asks for the whole body
    // again.
    EXPECT_EQ(row_of(cut)["etag"], "");
    EXPECT_EQ(row_of(moved)["moved_to"], "");

    // Lines from this index on belong to the second run.
    const auto before = read_log().size();
    refresh();
    // The second run sent both validators, got 304 and stored nothing new.
    const auto log = read_log();
    bool conditional = false;
    // The host is compared as well, because the moved feed's redirect also ends at /feed.xml, on
    // feed11.test.
    for (std::size_t i = before; i < log.size(); ++i)
        if (log[i].uri == "/feed.xml" && log[i].host == "feed10.test") {
            EXPECT_EQ(log[i].status, 304);
            EXPECT_FALSE(log[i].if_none_match.empty() || log[i].if_none_match == "-");
            EXPECT_FALSE(log[i].if_modified_since.empty() || log[i].if_modified_since == "-");
            conditional = true;
        }
    // Without this the loop above would pass when it met no matching line at all.
    EXPECT_TRUE(conditional);
    EXPECT_EQ(row_of(healthy)["posts"], "3");
    // Gone and limited feeds are not fetched by a refresh of all feeds.
    for (std::size_t i = before; i < log.size(); ++i) {
        EXPECT_NE(log[i].uri, "/gone");
        EXPECT_NE(log[i].uri, "/limited-secs");
    }
    // Two fetches in a row have seen the permanent redirect and the move is still not recorded;
    // the third one records it. A redirect set up by mistake for a short while thus does not
    // change the address.
    EXPECT_EQ(row_of(moved)["moved_to"], "");
    refresh(RefreshOneFeed{moved});
    EXPECT_EQ(row_of(moved)["moved_to"], "http://feed11.test/feed.xml");
    // The two runs over all feeds each added a failure. The third run fetched only the moved feed,
    // so the count stays at 2.
    EXPECT_EQ(row_of(big)["failures"], "2");

    const auto listed = list_feeds_with_state(db->connection, cache.get(), FeedClock());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 8u);
}

// When feeds on two different hosts cannot be reached in one run, the network is taken to be down:
// both rows say offline and neither failure is counted against its feed.
TEST_F(FeedPeers, NetworkDownAcrossHostsIsOfflineOnOneHostCounted) {
    const auto a = follow("down-a", "http://feed25.test/feed.xml");
    const auto b = follow("down-b", "http://feed26.test/feed.xml");
    // Taken before the run, so the time the run itself needs only lengthens the measured wait.
    const auto before = std::chrono::system_clock::now();
    refresh();
    for (const auto& uid : {a, b}) {
        auto row = row_of(uid);
        EXPECT_EQ(row["last_error"], "offline");
        EXPECT_EQ(row["failures"], "0");
        const auto next = *parse_timestamp_text(row["next_fetch_at"]);
        // The next try is due about five minutes later. The lower bound allows a second for
        // rounding in the stored time, the upper one ten seconds for the run.
        EXPECT_GE(next - before, 299s);
        EXPECT_LE(next - before, 310s);
    }
}

// The counterpart of the test above: with a single host failing nothing points to the network, so
// the feed gets the connection error and one failure.
TEST_F(FeedPeers, OneHostDownAloneCountsAFailure) {
    const auto alone = follow("alone", "http://feed27.test/feed.xml");
    refresh();
    EXPECT_EQ(row_of(alone)["last_error"], "connection");
    EXPECT_EQ(row_of(alone)["failures"], "1");
}

// Twelve feeds share one host and ten more have a host each, 22 requests in a pass. The log then
// shows whether the run kept its limits: four requests at once overall, one at a time on a host,
// and a second's pause between two on the same host.
TEST_F(FeedPeers, FourAtOnceOneRequestPerHostAndASecondBetween) {
    std::vector<std::string> uids;
    for (int i = 0; i < 12; ++i)
        uids.push_back(follow("busy", "http://feed11.test/slow/" + std::to_string(i) + ".xml"));
    for (int h = 12; h <= 21; ++h)
        uids.push_back(follow("other", "http://feed" + std::to_string(h) + ".test/slow/feed.xml"));
    // The first pass fetches bodies with status 200, the second sends validators and gets 304. The
    // limits must hold for both.
    for (int pass = 0; pass < 2; ++pass) {
        const auto before = read_log().size();
        refresh();
        const auto log = read_log();
        std::vector<LogLine> slow;
        for (std::size_t i = before; i < log.size(); ++i)
            if (log[i].uri.starts_with("/slow/"))
                slow.push_back(log[i]);
        ASSERT_EQ(slow.size(), 22u);
        std::size_t most = 0;
        for (const auto& a : slow) {
            // The number of open requests only grows when one starts, so counting just after each
            // start finds the peak. The half millisecond keeps a request that ends as another
            // begins from counting as overlap: one that ends at 10.200 is no longer open at
            // 10.2005.
            const double at = a.end - a.took + 0.0005;
            std::size_t open = 0;
            for (const auto& b : slow)
                if (b.end - b.took <= at && at <= b.end)
                    ++open;
            most = std::max(most, open);
        }
        EXPECT_LE(most, 4u);
        // The first pass must also show that requests overlap, as a run that fetched one by one
        // would meet the upper limit too. The second pass is held to that limit only.
        if (pass == 0) {
            EXPECT_GE(most, 2u);
        }
        // The lists hold pointers into slow, which must not grow or be sorted while they are in
        // use.
        std::map<std::string, std::vector<const LogLine*>> by_host;
        for (const auto& line : slow)
            by_host[line.server].push_back(&line);
        ASSERT_EQ(by_host["203.0.113.11"].size(), 12u);
        for (auto& [server, lines] : by_host) {
            // Sorting by end gives the true order when requests on a host do not overlap. If two
            // did, the gap worked out below would come out too small and fail the check.
            std::sort(lines.begin(), lines.end(), [](auto* x, auto* y) { return x->end < y->end; });
            // The gap is this request's start less the previous one's end: after an end at 5.000,
            // a request that ends at 6.300 and took 0.300 started at 6.000, a gap of 1.000. The
            // bound of 0.999 allows a millisecond for rounding in the log.
            for (std::size_t i = 1; i < lines.size(); ++i)
                EXPECT_GE(lines[i]->end - lines[i]->took - lines[i - 1]->end, 0.999) << server << " " << i;
        }
        for (const auto& line : slow)
            EXPECT_EQ(line.status, pass == 0 ? 200 : 304);
    }
}

}  // namespace
}  // namespace nt::feeds
