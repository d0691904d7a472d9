#include "mcp/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "mcp/handover.hpp"
#include "mcp/jsonrpc.hpp"

namespace nt::mcp {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

TEST(LineSplitterTest, CutsLinesAndSkipsLongOnes) {
    LineSplitter s(8);
    auto a = s.feed("ab");
    EXPECT_TRUE(a.empty());
    a = s.feed("c\r\n\n\r\n12345678\n123456789\nok");
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].text, "abc");
    EXPECT_EQ(a[1].text, "12345678");
    EXPECT_TRUE(a[2].too_long);
    EXPECT_TRUE(a[2].text.empty());
    auto b = s.feed("123456");
    EXPECT_TRUE(b.empty());
    b = s.feed("789012\nnext\n");
    ASSERT_EQ(b.size(), 2u);
    EXPECT_TRUE(b[0].too_long);  // "ok" plus the rest ran past the limit across feeds
    EXPECT_EQ(b[1].text, "next");
    s.feed("tail");
    auto c = s.finish();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].text, "tail");
    EXPECT_TRUE(s.finish().empty());
}

TEST(JsonRpcTest, ReadsMessages) {
    using K = Incoming::Kind;
    struct Case {
        const char* line;
        K kind;
        int code;
        const char* id;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", K::request, 0, "1"},
        {R"({"jsonrpc":"2.0","id":"a","method":"x","params":[1]})", K::request, 0, R"("a")"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", K::notification, 0, "null"},
        {R"({"jsonrpc":"2.0","id":3,"result":{}})", K::response, 0, "3"},
        {R"({"jsonrpc":"2.0","id":3,"error":{"code":1}})", K::response, 0, "3"},
        {"{", K::invalid, k_parse_error, "null"},
        {"\xff", K::invalid, k_parse_error, "null"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", K::invalid, k_invalid_request, "null"},
        {R"({"id":1,"method":"ping"})", K::invalid, k_invalid_request, "1"},
        {R"({"jsonrpc":2,"id":1,"method":"ping"})", K::invalid, k_invalid_request, "1"},
        {R"({"jsonrpc":"2.0","id":1,"method":5})", K::invalid, k_invalid_request, "1"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", K::invalid, k_invalid_request, "null"},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", K::invalid, k_invalid_request, "null"},
        {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", K::invalid, k_invalid_request, "null"},
        {R"({"jsonrpc":"2.0","id":4})", K::invalid, k_invalid_request, "4"},
    };
    for (const Case& c : cases) {
        const Incoming in = read_incoming(c.line);
        EXPECT_EQ(in.kind, c.kind) << c.line;
        EXPECT_EQ(in.id.dump(), c.id) << c.line;
        if (c.kind == K::invalid) {
            EXPECT_EQ(in.error_code, c.code) << c.line;
        }
    }
    EXPECT_EQ(read_incoming(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").params, nullptr);
    EXPECT_EQ(error_line(nullptr, -32700, "Parse error"),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
              "\n");
    EXPECT_EQ(notification_line("notifications/tools/list_changed"),
              R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"
              "\n");
}

TEST(HandOverTest, OnlyAnotherRegularFileIsATarget) {
    const fs::path dir = fs::temp_directory_path() / ("nt-handover-" + std::to_string(::getpid()));
    fs::create_directories(dir / "sub");
    const fs::path self = dir / "server";
    const fs::path other = dir / "other";
    std::ofstream(self) << "x";
    std::ofstream(other) << "y";
    fs::create_symlink(self, dir / "self-link");
    fs::create_symlink(other, dir / "other-link");
    fs::create_symlink(dir / "sub", dir / "folder-link");
    fs::create_symlink(dir / "gone", dir / "dangling");
    const fs::path own = fs::canonical(self);
    struct Case {
        std::optional<std::string> value;
        bool hands_over;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {(dir / "sub").string(), false},
        {(dir / "folder-link").string(), false},
        {(dir / "missing").string(), false},
        {(dir / "dangling").string(), false},
        {self.string(), false},
        {(dir / "self-link").string(), false},
        {(dir / "sub" / ".." / "server").string(), false},
        {other.string(), true},
        {(dir / "other-link").string(), true},
    };
    for (const Case& c : cases) {
        const auto target = handover_target(c.value ? c.value->c_str() : nullptr, own);
        EXPECT_EQ(target.has_value(), c.hands_over) << c.value.value_or("(unset)");
        if (target) {
            EXPECT_EQ(*target, *c.value);  // the value itself, not its resolved form
        }
    }
    fs::remove_all(dir);
}

// A session on pipes with a scripted application.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(to_server_, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(from_server_, O_CLOEXEC), 0);
    }
    void TearDown() override {
        if (to_server_[1] >= 0)
            ::close(to_server_[1]);
        if (server_.joinable())
            server_.join();
        for (int fd : {to_server_[0], from_server_[0], from_server_[1]})
            ::close(fd);
    }

    void start(AskApp ask) {
        SessionOptions options;
        options.input_fd = to_server_[0];
        options.output_fd = from_server_[1];
        options.ask = std::move(ask);
        server_ = std::thread([this, options] { status_ = serve_session(options); });
    }
    void send(const std::string& line) {
        const std::string data = line + "\n";
        ASSERT_EQ(::write(to_server_[1], data.data(), data.size()),
                  static_cast<ssize_t>(data.size()));
    }
    void close_input() {
        ::close(to_server_[1]);
        to_server_[1] = -1;
    }
    // The next message the server wrote, or null after 10 s.
    Json receive() {
        for (;;) {
            if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
                Json message = Json::parse(pending_.substr(0, lf));
                pending_.erase(0, lf + 1);
                return message;
            }
            pollfd p{from_server_[0], POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return nullptr;
            char buffer[65536];
            const ssize_t n = ::read(from_server_[0], buffer, sizeof buffer);
            if (n <= 0)
                return nullptr;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    int finish() {
        close_input();
        server_.join();
        return status_;
    }

    int to_server_[2] = {-1, -1};
    int from_server_[2] = {-1, -1};
    std::thread server_;
    int status_ = -1;
    std::string pending_;
};

std::string init(const char* client = "tester") {
    return Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                {"params", {{"protocolVersion", "2025-06-18"}, {"clientInfo", {{"name", client}}}}}}
        .dump();
}

std::string call(int id, const char* tool, const char* arguments = nullptr) {
    Json params = {{"name", tool}};
    if (arguments)
        params["arguments"] = Json::parse(arguments);
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}.dump();
}

TEST_F(SessionTest, MessagesCarryTheClientAndListNeverStarts) {
    std::mutex m;
    std::vector<std::pair<Json, bool>> asked;
    start([&](const Json& message, bool may_start) -> AppAnswer {
        std::lock_guard lock(m);
        asked.emplace_back(message, may_start);
        return Json{{"ok", true}, {"access", "read"}, {"result", Json::object()}};
    });
    send(R"({"jsonrpc":"2.0","id":"early","method":"tools/list"})");
    EXPECT_EQ(receive().at("result").at("tools").size(), 4u);
    send(init(" Claude "));
    EXPECT_EQ(receive().at("id"), 0);
    send(call(1, "list_tags"));
    EXPECT_EQ(receive().at("id"), 1);
    send(call(2, "anything_at_all", R"({"x":[1]})"));
    EXPECT_EQ(receive().at("id"), 2);
    EXPECT_EQ(finish(), 0);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].first, (Json{{"client", ""}, {"protocol", 2}, {"type", "mcp"}}));
    EXPECT_FALSE(asked[0].second);
    EXPECT_EQ(asked[1].first, (Json{{"arguments", nullptr}, {"client", " Claude "},
                                    {"protocol", 2}, {"tool", "list_tags"}, {"type", "mcp"}}));
    EXPECT_TRUE(asked[1].second);
    EXPECT_EQ(asked[2].first.at("arguments"), Json::parse(R"({"x":[1]})"));
    EXPECT_EQ(asked[2].first.at("tool"), "anything_at_all");
}

TEST_F(SessionTest, NotificationGoesBeforeTheCallsResponse) {
    std::atomic<int> level{1};
    const char* levels[] = {"off", "read", "read_and_add"};
    start([&](const Json&, bool) -> AppAnswer {
        return Json{{"ok", true}, {"access", levels[level.load()]}, {"result", 1}};
    });
    send(init());
    receive();
    send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_EQ(receive().at("result").at("tools").size(), 4u);
    level = 2;
    send(call(2, "list_tags"));
    EXPECT_EQ(receive(), (Json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}));
    EXPECT_EQ(receive().at("id"), 2);
    send(call(3, "list_tags"));
    EXPECT_EQ(receive().at("id"), 3);  // no second notification at the same level
    send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
    EXPECT_EQ(receive().at("result").at("tools").size(), 8u);
    level = 0;
    send(call(5, "list_tags"));
    EXPECT_EQ(receive().at("method"), "notifications/tools/list_changed");
    EXPECT_EQ(receive().at("id"), 5);
    EXPECT_EQ(finish(), 0);
}

TEST_F(SessionTest, CallsOverlapAndUnreachableIsAToolError) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    start([&](const Json& message, bool) -> AppAnswer {
        if (message.at("tool") == "slow")
            released.wait();
        if (message.at("tool") == "gone")
            return std::unexpected(std::string(k_app_unreachable));
        return Json{{"ok", false}, {"code", "invalid_params"}, {"message", "refused"}};
    });
    send(init());
    receive();
    send(call(1, "slow"));
    send(call(2, "fast"));
    const Json fast = receive();
    EXPECT_EQ(fast.at("id"), 2);
    EXPECT_EQ(fast.at("error"), (Json{{"code", -32602}, {"message", "refused"}}));
    send(call(3, "gone"));
    const Json gone = receive();
    EXPECT_EQ(gone.at("result"),
              (Json{{"content", {{{"type", "text"}, {"text", std::string(k_app_unreachable)}}}},
                    {"isError", true}}));
    release.set_value();
    EXPECT_EQ(receive().at("id"), 1);
    EXPECT_EQ(finish(), 0);
}

TEST_F(SessionTest, CancelledCallGetsNoResponse) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    start([&](const Json&, bool) -> AppAnswer {
        released.wait();
        return Json{{"ok", true}, {"access", "read"}, {"result", Json::object()}};
    });
    send(init());
    receive();
    send(call(1, "list_tags"));
    send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    // An id nobody waits for is no cancellation for a later request of that id.
    send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"x"}})");
    send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    EXPECT_EQ(receive().at("id"), 2);
    release.set_value();
    send(call(3, "list_tags"));
    EXPECT_EQ(receive().at("id"), 3);
    EXPECT_EQ(finish(), 0);
    pollfd p{from_server_[0], POLLIN, 0};
    EXPECT_TRUE(pending_.empty());
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST_F(SessionTest, InputClosedBeforeInitializeWritesNothing) {
    start([](const Json&, bool) -> AppAnswer { return Json::object(); });
    EXPECT_EQ(finish(), 1);
    pollfd p{from_server_[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST_F(SessionTest, AnswersWhatWasAskedBeforeTheInputEnded) {
    start([](const Json&, bool) -> AppAnswer {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return Json{{"ok", true}, {"access", "read"}, {"result", Json::object()}};
    });
    send(init());
    send(call(1, "list_tags"));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(receive().at("id"), 0);
    EXPECT_EQ(receive().at("id"), 1);
}

}  // namespace
}  // namespace nt::mcp
