#include "relay/native_host.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_socket.hpp"
#include "relay/app_client.hpp"
#include "relay/json_fault.hpp"

namespace nt::relay {
namespace {

using Json = nlohmann::json;

std::string frame(std::string_view body) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int k = 0; k < 4; ++k)
        out.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
    out.append(body);
    return out;
}

std::string header_only(std::uint32_t n) {
    std::string out;
    for (int k = 0; k < 4; ++k)
        out.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
    return out;
}

// The frames written for the input, with a relay that records what it was asked.
struct Run {
    std::vector<std::string> bodies;
    std::vector<std::pair<Json, bool>> relayed;
};

Run run(const std::string& input, const std::optional<std::string>& caller,
        std::optional<Json> reply = Json{{"ok", true}}) {
    Run out;
    std::size_t at = 0;
    std::string written;
    HostIo io{[&](char* buffer, std::size_t size) -> long {
                  const std::size_t n = std::min(size, input.size() - at);
                  std::memcpy(buffer, input.data() + at, n);
                  at += n;
                  return static_cast<long>(n);
              },
              [&](std::string_view f) {
                  written.append(f);
                  return true;
              }};
    serve_native_host(io, caller, [&](const Json& envelope, bool may_start) -> ClientResult<Json> {
        out.relayed.emplace_back(envelope, may_start);
        if (!reply)
            return std::unexpected(ClientError{ClientErrorKind::not_running, "no"});
        return *reply;
    });
    std::size_t p = 0;
    while (p + 4 <= written.size()) {
        const auto* h = reinterpret_cast<const unsigned char*>(written.data() + p);
        const std::uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::uint32_t>(h[3]) << 24);
        out.bodies.push_back(written.substr(p + 4, n));
        p += 4 + n;
    }
    EXPECT_EQ(p, written.size());
    return out;
}

TEST(JsonFault, DescribesLikeTheExtensionExpects) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"{\"a\":1}", std::nullopt},
        {" [1, 2.5e3, true, null, \"\\u00e9\\ud83d\\ude00\"] \n", std::nullopt},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
        {"1141E41111", "number out of range at line 1 column 10"},
        {"[1e308]", std::nullopt},
        {std::string("6\0", 2), "trailing characters at line 1 column 2"},
    };
    for (const auto& [text, fault] : cases)
        EXPECT_EQ(describe_json_fault(text), fault) << text;
}

TEST(NativeHost, CallerFromTheBrowsersArguments) {
    using Args = std::vector<std::string>;
    const std::pair<Args, std::optional<std::string>> cases[] = {
        {{}, std::nullopt},
        {{"chrome-extension://abcdef/", "--parent-window=5"}, "chrome-extension://abcdef/"},
        {{"chrome-extension:/"}, std::nullopt},
        {{"/home/u/.mozilla/native-messaging-hosts/app.noral.tac.json", "noraltac@noral.app"},
         "noraltac@noral.app"},
        {{"/only/a/path"}, std::nullopt},
    };
    for (const auto& [args, caller] : cases)
        EXPECT_EQ(caller_from_arguments(args), caller);
}

TEST(NativeHost, FramesAnswersAndStarts) {
    const std::optional<std::string> caller = "chrome-extension://abc/";
    std::string input;
    input += frame("");
    input += frame(R"({"type":"show","protocol":2})");
    input += frame(R"({"type":"lookup","protocol":2,"url":"x"})");
    input += frame(R"({"type":"SHOW"})");
    input += frame(R"(["show"])");
    input += frame(R"({"type":"mcp","tool":"x"})");
    input += frame("\"text\"");
    auto r = run(input, caller);
    ASSERT_EQ(r.bodies.size(), 7u);
    EXPECT_EQ(r.bodies[0],
              R"({"code":"invalid_request","message":"EOF while parsing a value at line 1 column 0","ok":false})");
    EXPECT_EQ(r.bodies[1], R"({"ok":true})");
    EXPECT_EQ(r.bodies[5], R"({"code":"invalid_request","message":"Unknown message","ok":false})");
    // The assistant's message never reached the application.
    ASSERT_EQ(r.relayed.size(), 5u);
    EXPECT_EQ(r.relayed[0].first, (Json{{"caller", *caller}, {"message", {{"type", "show"}, {"protocol", 2}}}}));
    const bool starts[] = {true, false, false, false, false};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(r.relayed[i].second, starts[i]) << i;
    EXPECT_EQ(r.relayed[4].first["message"], "text");
    EXPECT_TRUE(r.relayed[4].first.contains("caller"));
}

TEST(NativeHost, SizeLimitsBothWays) {
    const std::string at_limit =
        "{\"type\":\"search\",\"query\":\"" + std::string(k_max_frame_bytes - 28, 'q') + "\"}";
    ASSERT_EQ(at_limit.size(), k_max_frame_bytes);
    auto passed = run(frame(at_limit), std::nullopt);
    ASSERT_EQ(passed.bodies.size(), 1u);
    EXPECT_EQ(passed.relayed.size(), 1u);
    EXPECT_EQ(passed.relayed[0].first["caller"], nullptr);

    const std::string too_large = at_limit + " ";
    auto refused = run(frame(too_large) + frame("{}"), std::nullopt);
    ASSERT_EQ(refused.bodies.size(), 2u);
    EXPECT_EQ(refused.bodies[0], R"({"code":"invalid_request","message":"message too large","ok":false})");
    EXPECT_EQ(refused.relayed.size(), 1u);

    // Declared larger than what follows: answered, then the run ends at the next length.
    auto short_input = run(header_only(2'000'000) + "abc", std::nullopt);
    EXPECT_EQ(short_input.bodies.size(), 1u);

    // Cut in a length or a body: nothing more.
    EXPECT_TRUE(run(std::string("\x05\x00", 2), std::nullopt).bodies.empty());
    EXPECT_TRUE(run(header_only(10) + "{}", std::nullopt).bodies.empty());

    // An answer the browser could not take becomes app_unavailable.
    Json big = {{"ok", true}, {"x", std::string(k_max_frame_bytes, 'y')}};
    auto capped = run(frame("{}"), std::nullopt, big);
    ASSERT_EQ(capped.bodies.size(), 1u);
    EXPECT_EQ(capped.bodies[0],
              R"({"code":"app_unavailable","message":"Noral Tac is not running or does not answer","ok":false})");

    auto down = run(frame("{}"), std::nullopt, std::nullopt);
    EXPECT_EQ(down.bodies[0], capped.bodies[0]);
}

TEST(AppClient, RepliesAndSessionVariables) {
    EXPECT_TRUE(parse_app_reply("{\"ok\":true}\n").has_value());
    EXPECT_EQ(parse_app_reply("").error().kind, ClientErrorKind::other);
    EXPECT_EQ(parse_app_reply("{\"ok\":true} x").error().kind, ClientErrorKind::other);
    EXPECT_EQ(parse_app_reply("\"\xff\"").error().kind, ClientErrorKind::invalid_data);
    EXPECT_EQ(request_line(Json{{"message", 1}, {"caller", "mcp"}}), "{\"caller\":\"mcp\",\"message\":1}\n");

    const std::string manager = "HOME=/root\nDISPLAY=:7\nWAYLAND_DISPLAY=wayland-1\n"
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus\nDISPLAY_X=no\n";
    auto added = session_variables_to_add(manager, false);
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[0], (std::pair<std::string, std::string>{"DISPLAY", ":7"}));
    EXPECT_EQ(added[2].first, "DBUS_SESSION_BUS_ADDRESS");
    EXPECT_TRUE(session_variables_to_add(manager, true).empty());
}

namespace fs = std::filesystem;

fs::path socket_folder() {
    const fs::path dir = fs::temp_directory_path() / ("nt-relay-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

// A request line past 1 MiB is never sent: the application would refuse it after its first
// MiB, and no answer is a reason to start the application again.
TEST(AppClient, ARequestPastTheLineLimitIsRefusedBeforeSending) {
    const fs::path nobody = socket_folder() / "nobody.sock";
    // The envelope adds its own bytes: a message that fits alone can pass the limit in it.
    const Json fits = {{"message", std::string(k_max_request_bytes - 32, 'x')}};
    ASSERT_LE(request_line(fits).size(), k_max_request_bytes);
    EXPECT_EQ(request_app_at(nobody, fits).error().kind, ClientErrorKind::not_running);
    const Json over = {{"message", std::string(k_max_request_bytes, 'x')}};
    EXPECT_EQ(request_app_at(nobody, over).error().kind, ClientErrorKind::too_large);

    // Nothing is started for it either.
    ::setenv("NORALTAC_PIPE", ("nt-relay-none-" + std::to_string(::getpid())).c_str(), 1);
    const auto started = request_app_starting(over, true);
    ::unsetenv("NORALTAC_PIPE");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, ClientErrorKind::too_large);

    // The browser host answers it as a message too large, not as a missing application.
    const std::string body =
        "{\"type\":\"search\",\"query\":\"" + std::string(k_max_frame_bytes - 28, 'q') + "\"}";
    std::string written;
    HostIo io{[&, at = std::size_t{0}, input = frame(body)](char* b, std::size_t n) mutable -> long {
                  const std::size_t k = std::min(n, input.size() - at);
                  std::memcpy(b, input.data() + at, k);
                  at += k;
                  return static_cast<long>(k);
              },
              [&](std::string_view f) {
                  written.append(f);
                  return true;
              }};
    serve_native_host(io, "chrome-extension://abc/",
                      [&](const Json& envelope, bool) { return request_app_at(nobody, envelope); });
    ASSERT_GT(written.size(), 4u);
    EXPECT_EQ(written.substr(4), R"({"code":"invalid_request","message":"message too large","ok":false})");
}

// An application that answers before it has read the whole request, and closes: the
// client's write breaks, and the answer waiting for it is the application's answer.
TEST(AppClient, ABrokenWriteAfterTheAnswerIsTheAnswer) {
    const fs::path path = socket_folder() / "early.sock";
    fs::remove(path);
    auto listening = platform::listen_local(path);
    ASSERT_TRUE(listening.has_value()) << listening.error().message;
    std::thread app([fd = listening->get()] {
        if (!platform::wait_readable(fd, platform::Timeout(30000)).value_or(false))
            return;
        auto client = platform::accept_local(fd);
        if (!client)
            return;
        // Some of the request has arrived when the application answers.
        static_cast<void>(platform::wait_readable(client->get(), platform::Timeout(30000)));
        char head[64];
        static_cast<void>(::recv(client->get(), head, sizeof head, 0));
        const std::string answer = R"({"code":"invalid_request","message":"Unknown message","ok":false})"
                                   "\n";
        static_cast<void>(::send(client->get(), answer.data(), answer.size(), MSG_NOSIGNAL));
    });
    // Far more than the socket buffers hold, so the write is still going when the
    // application closes.
    const Json request = {{"message", std::string(900 * 1024, 'x')}};
    const auto reply = request_app_at(path, request);
    app.join();
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(reply->at("code"), "invalid_request");
    fs::remove(path);
}

}  // namespace
}  // namespace nt::relay
