// The client side against the real peers of the network-namespace test
// (tests/web_netns/guard_netns_test.py starts them and runs these with NT_WEB_PEERS set);
// skipped anywhere else.

#include <gtest/gtest.h>

#include <netdb.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <vector>

#include "core/runtime_asio.hpp"
#include "web/net_guard.hpp"
#include "web/page_fetch.hpp"

namespace nt::web {
namespace {

class WebPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("NT_WEB_PEERS") == nullptr)
            GTEST_SKIP() << "runs inside the network-namespace test";
    }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        auto result = spawn_future(runtime_, std::move(task)).get();
        EXPECT_TRUE(result.has_value());
        return std::move(*result);
    }

    std::expected<FetchedDocument, FetchFailure> feed(std::string address, FetchSettings settings,
                                                      ConditionalHeaders validators = {}) {
        return run([](std::string a, FetchSettings s, ConditionalHeaders v)
                       -> boost::asio::awaitable<std::expected<FetchedDocument, FetchFailure>> {
            const auto client = build_feed_http_client(s);
            const url::Url target = *url::parse_url(a);
            auto fetched = co_await conditional_fetch(*client, target, s, v);
            co_return fetched;
        }(std::move(address), settings, std::move(validators)));
    }

    FetchedMetadata metadata(std::string link, FetchSettings settings = METADATA_FETCH) {
        return run([](std::string l, FetchSettings s) -> boost::asio::awaitable<FetchedMetadata> {
            auto fetched = co_await fetch_page_metadata(std::move(l), s);
            co_return fetched;
        }(std::move(link), settings));
    }

    Runtime runtime_;
};

TEST_F(WebPeers, ConditionalFeedFetchWithEtagAndGzip) {
    const auto first = feed("https://public.test/feed.xml", FEED_FETCH);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 200);
    EXPECT_TRUE(first->body.starts_with("<?xml"));
    EXPECT_TRUE(first->body.ends_with("</rss>"));
    ASSERT_TRUE(first->etag.has_value());
    const auto again = feed("https://public.test/feed.xml", FEED_FETCH, {first->etag, std::nullopt});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, 304);
    EXPECT_EQ(again->body, "");
    EXPECT_EQ(feed("http://public.test:8080/moved-perm", FEED_FETCH)->moved_to,
              "http://public.test:8080/feed.xml");
    EXPECT_EQ(feed("http://public.test:8080/moved-temp", FEED_FETCH)->moved_to, std::nullopt);
    EXPECT_EQ(feed("http://public.test:8080/loop", FEED_FETCH).error(), FetchFailure::failed);
    EXPECT_EQ(feed("http://public.test:8080/to-local", FEED_FETCH).error(), FetchFailure::refused);
    EXPECT_EQ(feed("http://public.test:8080/to-private-name", FEED_FETCH).error(),
              FetchFailure::refused);
}

TEST_F(WebPeers, GzipBombStopsAtTheDecodedCap) {
    const auto bomb = feed("http://public.test/bomb", FEED_FETCH);
    ASSERT_TRUE(bomb.has_value());
    EXPECT_EQ(bomb->body.size(), 4'194'304u);
    EXPECT_TRUE(bomb->truncated);
}

TEST_F(WebPeers, TimeOutsWithShortLimits) {
    FetchSettings quick = FEED_FETCH;
    quick.timeout = std::chrono::seconds(1);
    EXPECT_EQ(feed("http://public.test/headers-only-stall", quick).error(), FetchFailure::timeout);
    // Nothing listens on this public address: connecting takes the connect limit.
    FetchSettings unreachable = FEED_FETCH;
    unreachable.connect_timeout = std::chrono::milliseconds(500);
    const auto refused = feed("http://203.0.113.99/", unreachable);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error(), FetchFailure::refused);
}

TEST_F(WebPeers, LookupsAreBoundedByTheConnectLimit) {
    // The responder never answers this name; the system resolver would wait ten seconds.
    FetchSettings quick = FEED_FETCH;
    quick.connect_timeout = std::chrono::milliseconds(400);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(feed("http://silent.test/", quick).error(), FetchFailure::failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(WebPeers, HangingLookupsHoldUpNoOtherLookup) {
    // More hanging lookups at once than the resolver keeps idle threads for; each goes on
    // waiting inside the system resolver after its limit has passed.
    FetchSettings quick = FEED_FETCH;
    quick.connect_timeout = std::chrono::milliseconds(400);
    std::vector<std::future<TaskResult<std::expected<std::vector<IpAddress>, LookupError>>>> hung;
    for (int i = 0; i < 12; ++i)
        hung.push_back(spawn_future(
            runtime_,
            resolve_public_addresses("silent.test", &is_public_address, quick.connect_timeout)));
    for (auto& lookup : hung) {
        auto answer = lookup.get();
        ASSERT_TRUE(answer.has_value());
        ASSERT_FALSE(answer->has_value());
        EXPECT_EQ(answer->error().kind, LookupError::Kind::timed_out);
    }
    const auto start = std::chrono::steady_clock::now();
    // Resolver threads all held would make these lookups wait out their four seconds.
    const auto read = metadata("http://public.test/meta");
    EXPECT_EQ(read.outcome, PageFetchOutcome::read);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(WebPeers, AHungLookupMayEndAfterItsRuntime) {
    // The lookup thread finishes after the runtime whose call gave up on it has gone.
    {
        Runtime other(1);
        auto hung = spawn_future(other, resolve_public_addresses("silent.test", &is_public_address,
                                                                 std::chrono::milliseconds(200)));
        const auto answer = hung.get();
        ASSERT_TRUE(answer.has_value());
        ASSERT_FALSE(answer->has_value());
    }
    // A lookup of the same name made now ends once the resolver gives up on it, and the one
    // left behind, made earlier, has ended by then as well.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo("silent.test", "0", &hints, &list) == 0)
        ::freeaddrinfo(list);
}

TEST_F(WebPeers, PageMetadataFetch) {
    const auto read = metadata("http://public.test/meta");
    EXPECT_EQ(read.outcome, PageFetchOutcome::read);
    EXPECT_EQ(read.metadata.title, "Meta page");
    EXPECT_EQ(read.metadata.site_name, "Peer Site");
    // og:image on a private literal; the twitter image's host has a private address too.
    EXPECT_EQ(read.metadata.image_url, std::nullopt);
    EXPECT_EQ(read.metadata.favicon_url, "http://public.test:8080/icon.png");
    EXPECT_EQ(read.metadata.domain, "public.test");

    // Refused by the guard: no request, and no favicon-service address either.
    for (const char* link : {"http://localhost/", "http://printer.local/", "http://10.0.0.1/",
                             "http://private.test/"}) {
        SCOPED_TRACE(link);
        const auto refused = metadata(link);
        EXPECT_EQ(refused.outcome, PageFetchOutcome::not_fetched);
        EXPECT_EQ(refused.metadata.favicon_url, std::nullopt);
        EXPECT_FALSE(refused.metadata.title);
    }
    // A name that does not resolve keeps the favicon service's address.
    const auto unknown = metadata("http://nothing.invalid/");
    EXPECT_EQ(unknown.outcome, PageFetchOutcome::not_fetched);
    EXPECT_EQ(unknown.metadata.favicon_url, metadata_with_favicon_service("http://nothing.invalid/")
                                                .favicon_url);
    EXPECT_EQ(metadata("http://public.test/missing").outcome, PageFetchOutcome::not_page);
    EXPECT_EQ(metadata("http://public.test/json").outcome, PageFetchOutcome::not_page);
    EXPECT_EQ(metadata("http://public.test/untyped").outcome, PageFetchOutcome::read);
    EXPECT_EQ(metadata("http://public.test/redirect-to/127.0.0.1").outcome,
              PageFetchOutcome::refused);
    EXPECT_EQ(metadata("http://public.test:8080/loop").outcome, PageFetchOutcome::network);
    const auto refreshed = metadata("http://public.test/refresh-chain");
    EXPECT_EQ(refreshed.metadata.title, "second");
    const auto big = metadata("http://public.test/big");
    EXPECT_EQ(big.outcome, PageFetchOutcome::read);
}

}  // namespace
}  // namespace nt::web
