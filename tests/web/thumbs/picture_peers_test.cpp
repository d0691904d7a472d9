// The client side of the picture fetch against real peers: run by
// tests/web_netns/picture_netns_test.py inside its network namespace (NT_PICTURE_PEERS=1,
// the peers' folder in NT_PICTURE_PEER_DIR); skipped elsewhere.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "web/thumbs/picture_cache_fixture.hpp"
#include "web/thumbs/picture_fetch.hpp"

namespace nt::web::thumbs {
namespace {

using test_support::set_age;
using namespace std::chrono_literals;

// The picture settings with shorter time limits, so a stalled body ends in seconds.
const FetchSettings k_quick_fetch{PICTURE_FETCH.max_bytes, PICTURE_FETCH.max_redirects,
                                  PICTURE_FETCH.address_check, std::chrono::seconds(2),
                                  std::chrono::seconds(3)};

class PicturePeers : public test_support::PictureCacheFixture {
  protected:
    void SetUp() override {
        const char* on = std::getenv("NT_PICTURE_PEERS");
        const char* dir_env = std::getenv("NT_PICTURE_PEER_DIR");
        if (on == nullptr || std::string_view(on) != "1" || dir_env == nullptr)
            GTEST_SKIP() << "runs inside the picture network namespace test";
        peers = dir_env;
        PictureCacheFixture::SetUp();
        auto made = new_picture_store(folder, library_path, feed_path, k_quick_fetch);
        ASSERT_TRUE(made);
        store = *made;
        store->pool = &pool;
        store->monotonic_now = [this] { return clock; };
    }
    void TearDown() override { runtime.stop_and_join(); }

    std::future<TaskResult<PictureOutcome>> ask(const std::string& source, bool icon,
                                                std::optional<std::chrono::milliseconds> wait = 3000ms) {
        return spawn_future(runtime, request_picture(store, source, icon, wait));
    }
    PictureOutcome ask_and_wait(const std::string& source, bool icon) {
        auto result = ask(source, icon).get();
        EXPECT_TRUE(result);
        return result ? *result : PictureOutcome(OutcomeFailed{});
    }
    void wait_until_idle() {
        for (int i = 0; i < 600 && picture_jobs_in_flight() > 0; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(picture_jobs_in_flight(), 0u);
    }
    int nginx_hits(std::string_view uri) {
        std::ifstream log(peers / "access.log");
        int hits = 0;
        for (std::string line; std::getline(log, line);)
            if (line == uri) ++hits;
        return hits;
    }
    nlohmann::json peer() {
        std::ifstream in(peers / "peer.json");
        return nlohmann::json::parse(in);
    }
    CachedPicture cached(const std::string& source, bool icon) {
        return find_cached_picture_file(folder, sha256_hex(source), icon, std::chrono::system_clock::now());
    }
    // Against the fixed "now" the ages were set from: the real clock moves on while touch runs,
    // and a marker set one second short of its lifetime would then read as expired.
    CachedPicture cached_at_reference(const std::string& source, bool icon) {
        return find_cached_picture_file(folder, sha256_hex(source), icon, test_support::reference_now());
    }

    fs::path peers;
    std::chrono::steady_clock::time_point clock{std::chrono::hours(5000)};
};

TEST_F(PicturePeers, OneJobPerSourceAndIconFlag) {
    const std::string source = "http://pics.test:8080/ok.png";
    std::vector<std::future<TaskResult<PictureOutcome>>> asked;
    for (int i = 0; i < 10; ++i) {
        asked.push_back(ask(source, false));
        asked.push_back(ask(source, true));
    }
    for (auto& f : asked) {
        auto outcome = f.get();
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(std::holds_alternative<OutcomeStored>(*outcome));
    }
    wait_until_idle();
    EXPECT_EQ(nginx_hits("/ok.png"), 2) << "one job as a preview, one as an icon";
    EXPECT_TRUE(std::holds_alternative<Found>(cached(source, false)));
    EXPECT_TRUE(std::holds_alternative<Found>(cached(source, true)));
    // Once stored, a new request is answered from the folder.
    EXPECT_TRUE(std::holds_alternative<OutcomeStored>(ask_and_wait(source, false)));
    EXPECT_EQ(nginx_hits("/ok.png"), 2);
}

TEST_F(PicturePeers, EightInTotalTwoPerHost) {
    // 12 hosts with 2 pictures each and 4 more for the first: 28 background jobs.
    for (int h = 1; h <= 12; ++h)
        for (int i = 0; i < (h == 1 ? 6 : 2); ++i)
            ask("http://h" + std::to_string(h) + ".test/hold/700/" + std::to_string(i) + ".png", false,
                std::nullopt)
                .get();
    wait_until_idle();
    EXPECT_EQ(peer()["arrivals"].size(), 28u);
}

TEST_F(PicturePeers, WaitingRequestsStartBeforeBackgroundOnes) {
    // Eight fillers ending 300 ms apart take every slot. They hold for 2.8 s and more, so that on
    // a loaded machine the later requests are all queued before the first slot frees; the time
    // limit is raised so that none of them is cut short.
    FetchSettings patient = k_quick_fetch;
    patient.timeout = std::chrono::seconds(10);
    auto made = new_picture_store(folder, library_path, feed_path, patient);
    ASSERT_TRUE(made);
    store = *made;
    store->pool = &pool;
    store->monotonic_now = [this] { return clock; };
    for (int i = 1; i <= 8; ++i)
        ask("http://f" + std::to_string(i) + ".test/hold/" + std::to_string(2500 + 300 * i) + "/x.png", false,
            std::nullopt)
            .get();
    for (int i = 0; i < 50 && peer()["arrivals"].size() < 8; ++i) std::this_thread::sleep_for(20ms);
    for (int i = 1; i <= 3; ++i)
        ask("http://g" + std::to_string(i) + ".test/hold/10/x.png", false, std::nullopt).get();
    auto waited = ask("http://w1.test/hold/10/x.png", false, 10'000ms);
    auto outcome = waited.get();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<OutcomeStored>(*outcome));
    wait_until_idle();
    std::vector<std::string> later;
    const nlohmann::json seen = peer();
    for (const auto& a : seen["arrivals"]) {
        const std::string arrival = a.get<std::string>();
        if (!arrival.starts_with("f")) later.push_back(arrival);
    }
    const std::vector<std::string> expected{"w1.test/hold/10/x.png", "g3.test/hold/10/x.png",
                                            "g2.test/hold/10/x.png", "g1.test/hold/10/x.png"};
    EXPECT_EQ(later, expected) << "the waited-for picture first, then the latest background one: "
                               << seen.dump();
}

TEST_F(PicturePeers, PauseAfterFiveFailures) {
    for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(std::holds_alternative<OutcomeFailed>(
            ask_and_wait("http://pics.test:8080/s503?" + std::to_string(i), false)));
    EXPECT_TRUE(picture_fetch_paused(*store));
    EXPECT_TRUE(std::holds_alternative<OutcomeFailed>(ask_and_wait("http://pics.test:8080/s503?6", false)));
    EXPECT_EQ(nginx_hits("/s503?6"), 0) << "nothing is fetched while paused";
    EXPECT_TRUE(std::holds_alternative<Absent>(cached("http://pics.test:8080/s503?6", false)));
    clock += 60s;
    EXPECT_TRUE(std::holds_alternative<OutcomeStored>(ask_and_wait("http://pics.test:8080/ok.png", false)));
    EXPECT_FALSE(picture_fetch_paused(*store));
}

TEST_F(PicturePeers, MarkersAndLifetimes) {
    struct Row {
        std::string source;
        bool icon;
        int outcome;  // 0 stored, 1 refused, 2 failed
        CachedPicture after;
    };
    const auto stored = [&](const std::string& s, bool icon, const char* ext) {
        return CachedPicture(Found{picture_file_path(folder, sha256_hex(s), icon, ext),
                                   std::string_view(ext) == "jpg" ? PictureKind::jpg : PictureKind::png});
    };
    const std::string ok_png = "http://pics.test:8080/ok.png";
    const std::string ok_jpg = "http://pics.test:8080/ok.jpg";
    const std::string progressive = "http://pics.test:8080/progressive.jpg";
    const std::vector<Row> rows{
        {ok_jpg, false, 0, stored(ok_jpg, false, "jpg")},
        {ok_png, true, 0, stored(ok_png, true, "png")},
        // Progressive files within the limits decode; a JPEG cut short is no picture.
        {progressive, false, 0, stored(progressive, false, "jpg")},
        {"http://pics.test:8080/cut-short.jpg", false, 2, Missed{MissReason::empty}},
        {"http://pics.test:8080/s404", false, 2, Missed{MissReason::empty}},
        {"http://pics.test:8080/s429", false, 2, Absent{}},
        {"http://pics.test:8080/s503", false, 2, Absent{}},
        // A host that never takes the connection fails to connect: tried again next time.
        {"http://pics.test:81/full-queue.png", false, 2, Absent{}},
        // A head that breaks off is no answer: a failed connection, not an empty picture.
        {"http://pics.test/cut-head", false, 2, Absent{}},
        {"http://pics.test:8080/six-million.png", false, 2, Missed{MissReason::empty}},
        {"http://pics.test/endless", false, 2, Missed{MissReason::empty}},
        {"http://pics.test:8080/page.html", false, 2, Missed{MissReason::empty}},
        {"http://pics.test:8080/to-private", false, 2, Missed{MissReason::empty}},
        {"http://pics.test/stall", false, 2, Missed{MissReason::timeout}},
        {"http://both-private.test/x.png", false, 1, Missed{MissReason::refused}},
        {"http://10.0.0.1/x.png", true, 1, Missed{MissReason::refused}},
        {"  http://127.0.0.1/x.png", false, 1, Missed{MissReason::refused}},
        {"ftp://pics.test/x.png", false, 1, Missed{MissReason::refused}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source);
        const PictureOutcome outcome = ask_and_wait(row.source, row.icon);
        EXPECT_EQ(outcome.index(), static_cast<std::size_t>(2 + row.outcome));
        EXPECT_EQ(cached(row.source, row.icon), row.after);
    }
    wait_until_idle();

    // A 404 marker holds for a week: no new request until it is older.
    const std::string missing = "http://pics.test:8080/s404";
    const fs::path marker = picture_file_path(folder, sha256_hex(missing), false, "miss");
    set_age(marker, 604'799);
    EXPECT_TRUE(std::holds_alternative<Missed>(cached_at_reference(missing, false)));
    set_age(marker, 604'800);
    EXPECT_TRUE(std::holds_alternative<Absent>(cached_at_reference(missing, false)));
    EXPECT_EQ(nginx_hits("/s404"), 1);
    ask_and_wait(missing, false);
    EXPECT_EQ(nginx_hits("/s404"), 2);
    // A time-out marker holds for a day.
    const std::string stall = "http://pics.test/stall";
    const fs::path timeout_marker = picture_file_path(folder, sha256_hex(stall), false, "miss");
    set_age(timeout_marker, 86'399);
    EXPECT_TRUE(std::holds_alternative<Missed>(cached_at_reference(stall, false)));
    set_age(timeout_marker, 86'400);
    EXPECT_TRUE(std::holds_alternative<Absent>(cached_at_reference(stall, false)));
}

}  // namespace
}  // namespace nt::web::thumbs
