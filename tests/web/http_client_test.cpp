/*
 * Runs the HTTP client against canned answers from a server on the loopback, and checks its
 * presets and pure helpers directly. Each request is a coroutine that run starts on a Runtime and
 * waits for, so the tests read as sequential code. Their settings replace the address check of the
 * presets, which would refuse the loopback. Covered are capped body reads, redirects, time-outs,
 * conditional fetches and the choice of which page bodies are kept.
 */
#include "web/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "core/runtime_asio.hpp"
#include "support/canned_server.hpp"
#include "web/page_fetch.hpp"

namespace nt::web {
namespace {

using test::CannedServer;

// Accepts the loopback too, so that the canned server can be reached.
bool anything(const IpAddress&) { return true; }

// Works on a copy of METADATA_FETCH, so what is not set here, such as the limit of 5 redirects,
// stays that of the preset. The default cap of 64 bytes is small enough for a test body to fill it
// exactly.
FetchSettings loopback(std::uint64_t max_bytes = 64) {
    FetchSettings s = METADATA_FETCH;
    s.address_check = &anything;
    s.max_bytes = max_bytes;
    s.connect_timeout = std::chrono::seconds(2);
    // Has to stay below the three seconds for which /stall holds its connection, and above the
    // pauses of the other handlers.
    s.timeout = std::chrono::seconds(2);
    return s;
}

// Content-Length is taken from the body, so these answers are complete. Each line in headers must
// bring its own line end, because the blank line that closes the head follows them directly.
std::string answer(std::string_view status, std::string_view headers, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// Blocks the test's thread until the coroutine has finished on the runtime. The outer result, from
// the future, is checked here; T, which may hold a FetchFailure of its own, is moved out for the
// test to judge.
template <typename T>
T run(Runtime& runtime, boost::asio::awaitable<T> task) {
    auto result = spawn_future(runtime, std::move(task)).get();
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
}

// What one request came to. Either failure is set and the rest keeps its starting values, or
// failure is empty and body holds the bytes or the reason that reading them failed.
struct Read {
    std::uint16_t status = 0;
    std::string url;
    // Starts as a failure, so a body that was not read cannot pass for an empty one.
    std::expected<CappedBody, FetchFailure> body = std::unexpected(FetchFailure::failed);
    std::optional<FetchFailure> failure;
};

// The client and address are taken by value and so live in the coroutine's own frame, whatever
// becomes of the caller's temporaries.
boost::asio::awaitable<Read> get(HttpClient client, std::string address, std::uint64_t cap,
                                 bool head_only) {
    Read read;
    // Arguments are named locals: g++ 12 frees temporaries of a co_await expression early.
    const url::Url target = *url::parse_url(address);
    auto sent = co_await send_request(client, target);
    if (!sent) {
        read.failure = classify_fetch_error(sent.error());
        co_return read;
    }
    read.status = sent->status;
    // The address that answered after redirects: a request for /redirect reports /exact.
    read.url = sent->url.href();
    read.body = co_await read_response_body_capped(*sent, cap, head_only);
    co_return read;
}

TEST(HttpClient, PresetsByValue) {
    // Numbers are spelled out, so a change to a preset has to be made here as well. Sizes are in
    // bytes: 2'097'152 is 2 MiB and 524'288 is 512 KiB.
    const struct {
        const FetchSettings* preset;
        std::uint64_t max_bytes;
        long connect_s, timeout_s;
    } cases[] = {
        {&METADATA_FETCH, 2'097'152, 4, 8}, {&PREVIEW_FETCH, 524'288, 4, 8},
        {&ARTICLE_FETCH, 5'242'880, 6, 20}, {&PICTURE_FETCH, 5'242'880, 6, 15},
        {&FEED_FETCH, 4'194'304, 6, 20},    {&LIST_FETCH, 2'097'152, 6, 15},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.preset->max_bytes, c.max_bytes);
        EXPECT_EQ(c.preset->max_redirects, 5u);
        // Compares the function pointers, so a preset given some other check fails here even if
        // that check would answer alike.
        EXPECT_EQ(c.preset->address_check, &is_public_address);
        EXPECT_EQ(c.preset->connect_timeout, std::chrono::seconds(c.connect_s));
        EXPECT_EQ(c.preset->timeout, std::chrono::seconds(c.timeout_s));
    }
    EXPECT_EQ(k_feed_accept.size(), 104u);
    EXPECT_TRUE(feed_user_agent().starts_with("NoralTac/2.29.0 (+"));
}

TEST(HttpClient, PureHelpers) {
    // The head counts as finished at its end tag or at the start of a body tag, in upper or lower
    // case. The latter is matched by its first characters, which is why bodyx ends the head too.
    EXPECT_TRUE(head_is_complete("<HTML><HEAD></HEAD>"));
    EXPECT_TRUE(head_is_complete("<bodyx"));
    EXPECT_FALSE(head_is_complete("<head><title>x</title>"));
    // Parameters after the semicolon, outer spaces and case are ignored. A slash is needed: xml
    // alone fails, while /xml passes with nothing before it.
    const struct {
        std::optional<std::string_view> type;
        bool feed;
    } cases[] = {{"application/rss+xml; charset=utf-8", true}, {" Application/JSON ", true},
                 {"text/xml", true}, {"application/feed+json", true}, {"text/html", false},
                 {"xml", false}, {"/xml", true}, {std::nullopt, false}, {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_feed_media_type(c.type), c.feed) << c.type.value_or("(none)");
    const auto local = url::parse_url("http://127.0.0.1/");
    const auto pub = url::parse_url("http://example.com/");
    // The last argument is the number of the hop being judged: with a limit of 5 the fifth is
    // followed and the sixth is not. A local address is turned down on the first hop already.
    EXPECT_EQ(check_redirect_hop(5, &is_public_address, *pub, 5), HopVerdict::follow);
    EXPECT_EQ(check_redirect_hop(5, &is_public_address, *pub, 6), HopVerdict::too_many_redirects);
    EXPECT_EQ(check_redirect_hop(5, &is_public_address, *local, 1), HopVerdict::local_redirect);
    // Precedence shows here: with the first flag set the answer is timeout despite the NotPublic
    // beside it. Without that flag, a NotPublic or the third field alone gives refused, and an
    // error with neither is failed.
    EXPECT_EQ(classify_fetch_error(ClientError{true, NotPublic{"x"}, true, true, ""}),
              FetchFailure::timeout);
    EXPECT_EQ(classify_fetch_error(ClientError{false, NotPublic{"x"}, false, false, ""}),
              FetchFailure::refused);
    EXPECT_EQ(classify_fetch_error(ClientError{false, {}, true, false, ""}), FetchFailure::refused);
    EXPECT_EQ(classify_fetch_error(ClientError{false, {}, false, false, "x"}), FetchFailure::failed);
    EXPECT_EQ(NotPublic{"a.test"}.message(), "a.test resolves to no public address");
}

TEST(HttpClient, CappedReads) {
    // Declared ahead of the server, because its /head handler holds a reference to the string
    // below and these must outlive it. At 64 bytes exact just fills the cap and is not truncated;
    // one byte more gives the same 64 bytes with truncated set.
    const std::string exact(64, 'a');
    const std::string head_split_1 = "<html><head><title>t</title></HE";
    CannedServer server({
        {"/exact", CannedServer::text(answer("200 OK", "", exact))},
        {"/over", CannedServer::text(answer("200 OK", "", exact + "b"))},
        {"/head", [&](int fd) {
             // The head's end tag is split across two sends. Together they bring 32 + 9 = 41
             // bytes, below the cap of 64, so the finished head ends the read and not the cap.
             // MSG_NOSIGNAL makes a write to a closed connection an error; otherwise SIGPIPE could
             // end the test program.
             const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + head_split_1;
             (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             (void)::send(fd, "AD><body>", 9, MSG_NOSIGNAL);
             // Keeps the connection open although 1000 bytes were promised. A read that went on
             // waiting would meet the close and report truncated, as for /broken.
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
         }},
        {"/broken", [](int fd) {
             // Four of the 1000 promised bytes arrive. They are kept and marked truncated, whereas
             // /empty-broken, which delivers none, is a failure.
             const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome";
             (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
         }},
        {"/empty-broken", CannedServer::text("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n")},
        {"/redirect", CannedServer::text(answer("302 Found", "Location: /exact\r\n", ""))},
        {"/loop", CannedServer::text(answer("301 Moved", "Location: /loop\r\n", ""))},
        {"/to-public", CannedServer::text(answer("302 Found", "Location: http://127.0.0.2:1/\r\n", ""))},
        {"/stall", [](int fd) {
             // The headers arrive at once, so the request succeeds and the time-out strikes in the
             // body: the check below reads body.error() and not failure.
             const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
             (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
             std::this_thread::sleep_for(std::chrono::seconds(3));
         }},
    });
    Runtime runtime;
    const HttpClient page = *build_page_http_client(loopback());
    const struct {
        const char* path;
        bool head_only;
        std::string body;
        bool truncated;
    } reads[] = {
        {"/exact", false, exact, false},
        {"/over", false, exact, true},
        {"/head", true, head_split_1 + "AD><body>", false},
        {"/broken", false, "some", true},
        {"/redirect", false, exact, false},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.path);
        const Read read = run(runtime, get(page, server.base() + r.path, 64, r.head_only));
        ASSERT_FALSE(read.failure);
        ASSERT_TRUE(read.body.has_value());
        EXPECT_EQ(read.body->bytes, r.body);
        EXPECT_EQ(read.body->truncated, r.truncated);
    }
    EXPECT_EQ(run(runtime, get(page, server.base() + "/redirect", 64, false)).url,
              server.base() + "/exact");
    EXPECT_EQ(run(runtime, get(page, server.base() + "/empty-broken", 64, false)).body.error(),
              FetchFailure::failed);
    // The path leads back to itself until the redirect limit ends it. That is failed, while a hop
    // to a disallowed address is refused.
    EXPECT_EQ(run(runtime, get(page, server.base() + "/loop", 64, false)).failure,
              FetchFailure::failed);
    EXPECT_EQ(run(runtime, get(page, server.base() + "/stall", 64, false)).body.error(),
              FetchFailure::timeout);
    // With the public test, a hop to the loopback is refused before it is requested.
    FetchSettings guarded = loopback();
    guarded.address_check = [](const IpAddress& ip) { return ip.bytes[3] == 1; };
    const HttpClient strict = *build_page_http_client(guarded);
    EXPECT_EQ(run(runtime, get(strict, server.base() + "/to-public", 64, false)).failure,
              FetchFailure::refused);
}

TEST(HttpClient, ConditionalFetch) {
    // Two chains end at /c: from /a a 301 and then a 302, from /p a 301 and then a 308. Just the
    // second is permanent from start to end.
    CannedServer server({
        {"/a", CannedServer::text(answer("301 Moved", "Location: /b\r\n", ""))},
        {"/b", CannedServer::text(answer("302 Found", "Location: /c\r\n", ""))},
        {"/c", CannedServer::text(answer("200 OK", "ETag: \"v1\"\r\nRetry-After: \r\nContent-Type: application/rss+xml\r\n", "<rss/>"))},
        {"/p", CannedServer::text(answer("301 Moved", "Location: /q\r\n", ""))},
        {"/q", CannedServer::text(answer("308 Moved", "Location: /c\r\n", ""))},
        {"/304", CannedServer::text("HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n")},
        {"/bad-location", CannedServer::text(answer("302 Found", "Location: /\xC3\xA9\r\n", ""))},
        {"/local", CannedServer::text(answer("302 Found", "Location: http://10.0.0.1/\r\n", ""))},
    });
    Runtime runtime;
    FetchSettings settings = loopback(1024);
    settings.address_check = [](const IpAddress& ip) { return !ip.v6 && ip.bytes[0] == 127; };
    const HttpClient feed = *build_feed_http_client(settings);
    auto fetch = [&](const std::string& path) {
        const auto address = *url::parse_url(server.base() + path);
        // Takes parameters instead of captures: a coroutine reaches captures through the lambda
        // object, while parameters are copied into its frame.
        return run(runtime, [](HttpClient c, url::Url a, FetchSettings s)
                                -> boost::asio::awaitable<std::expected<FetchedDocument, FetchFailure>> {
            const ConditionalHeaders validators{"\"v0\"", std::nullopt};
            auto fetched = co_await conditional_fetch(c, a, s, validators);
            co_return fetched;
        }(feed, address, settings));
    };
    const auto temporary = fetch("/a");
    ASSERT_TRUE(temporary.has_value());
    // One temporary hop is enough to leave moved_to empty, though the document still comes from
    // /c.
    EXPECT_EQ(temporary->moved_to, std::nullopt);
    EXPECT_EQ(temporary->body, "<rss/>");
    EXPECT_EQ(temporary->etag, "\"v1\"");
    // A header that is present but empty gives an empty string, not nullopt.
    EXPECT_EQ(temporary->retry_after, "");
    const auto permanent = fetch("/p");
    ASSERT_TRUE(permanent.has_value());
    EXPECT_EQ(permanent->moved_to, server.base() + "/c");
    EXPECT_EQ(fetch("/c")->moved_to, std::nullopt);
    // Not modified arrives as a document with status 304 and an empty body, not as a FetchFailure.
    const auto not_modified = fetch("/304");
    EXPECT_EQ(not_modified->status, 304);
    EXPECT_EQ(not_modified->body, "");
    EXPECT_EQ(fetch("/bad-location").error(), FetchFailure::failed);
    EXPECT_EQ(fetch("/local").error(), FetchFailure::refused);
}

TEST(PageFetch, HeadOnlyPagesAndFeedDocuments) {
    // With rest this makes 35 + 4000 bytes, far below the 1 MiB cap set further down, so a shorter
    // body can come just from stopping at the head.
    const std::string head = "<html><head><title>t</title></head>";
    const std::string rest(4000, 'x');
    CannedServer server({
        {"/page", [&](int fd) {
             const std::string first = "HTTP/1.1 200 OK\r\nContent-Type: Text/HTML; charset=utf-8\r\n"
                                       "Content-Length: " + std::to_string(head.size() + rest.size()) +
                                       "\r\n\r\n" + head;
             (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
             // Gives a reader that stops at the end of the head time to do so before the rest
             // arrives.
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             (void)::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
         }},
        {"/feed", CannedServer::text(answer("200 OK", "Content-Type: application/atom+xml\r\n", "<feed/>"))},
        {"/plain", CannedServer::text(answer("200 OK", "Content-Type: text/plain\r\n", "text"))},
        {"/xhtml", CannedServer::text(answer("200 OK", "Content-Type:   application/xhtml+xml\r\n", "<x/>"))},
        {"/empty-type", CannedServer::text(answer("200 OK", "Content-Type: \r\n", "<p>"))},
        {"/gone", CannedServer::text(answer("404 Not Found", "Content-Type: text/html\r\n", "<p>gone</p>"))},
    });
    Runtime runtime;
    const FetchSettings settings = loopback(1 << 20);
    const HttpClient page = *build_page_http_client(settings);
    auto get_page = [&](const std::string& path, bool head_only) {
        return run(runtime, [](HttpClient c, std::string a, FetchSettings s, bool h)
                                -> boost::asio::awaitable<std::expected<PageResponse, FetchFailure>> {
            const url::Url target = *url::parse_url(a);
            if (h) {
                auto r = co_await read_html_page(c, target, s);
                co_return r;
            }
            auto r = co_await fetch_page(c, target, s);
            co_return r;
        }(page, server.base() + path, settings, head_only));
    };
    const auto head_read = get_page("/page", true);
    ASSERT_TRUE(head_read.has_value());
    EXPECT_TRUE(head_read->is_html);
    // Not an exact size, because how much a read takes in beyond the head depends on timing.
    EXPECT_LT(head_read->body.size(), head.size() + rest.size());
    EXPECT_TRUE(head_read->body.starts_with(head));
    EXPECT_EQ(get_page("/page", false)->body.size(), head.size() + rest.size());
    // The two calls differ on a feed: read_html_page returns its body, fetch_page leaves it empty.
    EXPECT_EQ(get_page("/feed", true)->body, "<feed/>");
    EXPECT_EQ(get_page("/feed", false)->body, "");
    EXPECT_EQ(get_page("/plain", true)->body, "");
    EXPECT_TRUE(get_page("/xhtml", false)->is_html);
    EXPECT_FALSE(get_page("/empty-type", false)->is_html);
    const auto gone = get_page("/gone", false);
    // An error status is still a response and not a FetchFailure, but its body is dropped even
    // though it is HTML.
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(gone->body, "");
}

}  // namespace
}  // namespace nt::web
