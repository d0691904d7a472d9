#include "core/http.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include "support/https_server.hpp"

namespace nt::http {
namespace {

class HttpTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        const auto www = dir_->path() / "www";
        std::filesystem::create_directory(www);
        test::write_file(www / "hello.txt", "hello over tls");
        test::write_file(www / "big.bin", std::string(100'000, 'b'));
        ASSERT_TRUE(test::make_test_certificates(dir_->path(), certs_));
        server_ = new test::HttpsServer(dir_->path(), www, certs_);
        ASSERT_TRUE(server_->running());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }

    static Request request(std::string_view path) {
        Request r;
        r.url = server_->url(path);
        r.ca_file = certs_.ca.string();
        r.timeout = std::chrono::seconds(20);
        return r;
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::TestCertificates certs_;
    static inline test::HttpsServer* server_ = nullptr;
};

TEST_F(HttpTest, FetchesAFileWithItsLengthAndType) {
    auto r = get(request("/hello.txt"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello over tls");
    EXPECT_EQ(r->content_length, 14u);
    EXPECT_EQ(r->content_type, "text/plain");
    EXPECT_EQ(r->final_url, server_->url("/hello.txt"));
}

TEST_F(HttpTest, AnswersEveryStatusAsAResponse) {
    auto missing = get(request("/nothing-here"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    auto empty = get(request("/no-content"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204);
    EXPECT_EQ(empty->body, "");
}

TEST_F(HttpTest, PostsABodyWithOnlyTheGivenHeaders) {
    auto req = request("/echo");
    req.headers.push_back("User-Agent: NoralTac/1.0");
    auto r = post(req, R"({"a":"\u00e9"})", "application/json");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    const auto echo = nlohmann::json::parse(r->body);
    EXPECT_EQ(echo["body"], R"({"a":"\u00e9"})");
    std::set<std::string> names;
    for (const auto& [name, value] : echo["headers"].items())
        names.insert(name);
    EXPECT_EQ(names,
              (std::set<std::string>{"host", "user-agent", "content-type", "content-length"}));
    EXPECT_EQ(echo["headers"]["content-type"], "application/json");

    auto status = post(request("/status/429?body=slow"), "{}", "application/json");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 429);
    EXPECT_EQ(status->body, "slow");
}

TEST_F(HttpTest, FollowsRedirectsOnlyWhenAllowed) {
    auto followed = get(request("/redirect/hello.txt"));
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->final_url, server_->url("/hello.txt"));

    auto req = request("/redirect/hello.txt");
    req.max_redirects = 0;
    auto kept = get(req);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 302);

    req = request("/redirect/redirect/hello.txt");
    req.max_redirects = 1;
    auto too_many = get(req);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind, ErrorKind::too_many_redirects);
}

TEST_F(HttpTest, ReportsChunksWithTheAnnouncedTotal) {
    for (const bool announced : {true, false}) {
        auto req = request(announced ? "/big.bin" : "/big.bin?nolength");
        std::uint64_t seen = 0;
        std::vector<std::optional<std::uint64_t>> totals;
        req.on_chunk = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
            seen += chunk.size();
            totals.push_back(total);
        };
        auto r = get(req);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body.size(), 100'000u);
        EXPECT_EQ(seen, 100'000u);
        ASSERT_FALSE(totals.empty());
        for (const auto& t : totals)
            EXPECT_EQ(t, announced ? std::optional<std::uint64_t>(100'000) : std::nullopt);
        EXPECT_EQ(r->content_length,
                  announced ? std::optional<std::uint64_t>(100'000) : std::nullopt);
    }
}

TEST_F(HttpTest, RefusesBodiesAboveTheLimit) {
    for (const char* path : {"/big.bin", "/big.bin?nolength", "/endless"}) {
        auto req = request(path);
        req.max_body_bytes = 50'000;
        auto r = get(req);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind, ErrorKind::body_too_large) << path << ": " << r.error().message;
    }
}

TEST_F(HttpTest, AStopRequestAbandonsTheTransfer) {
    std::stop_source stop;
    auto req = request("/endless");
    std::uint64_t seen = 0;
    req.on_chunk = [&](std::string_view chunk, std::optional<std::uint64_t>) {
        seen += chunk.size();
        if (seen > 20'000)
            stop.request_stop();
    };
    req.stop = stop.get_token();
    auto r = get(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::stopped);
}

TEST_F(HttpTest, RefusesUntrustedCertificatesPlainHttpAndClosedPorts) {
    auto untrusted = request("/hello.txt");
    untrusted.ca_file.reset();
    auto r = get(untrusted);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::connection) << r.error().message;

    auto plain = request("/hello.txt");
    plain.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/hello.txt";
    r = get(plain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::bad_address) << r.error().message;

    // A port that was just free and has nobody listening.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(s);
    auto closed = request("/");
    closed.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    r = get(closed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::connection) << r.error().message;
}

}  // namespace
}  // namespace nt::http
