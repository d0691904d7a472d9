/*
 * Tests the MCP server from its parts up to whole sessions: cutting input into lines, reading
 * JSON-RPC messages, choosing a program to hand over to, and serving a client. The session tests
 * run serve_session on its own thread between two pipes, with a callback playing the application.
 * The test thread sends lines, reads the replies in the order they were written, then closes the
 * input, which ends the session and lets the thread be joined. Callbacks that wait on a promise
 * must be released before that join, or it would not return.
 */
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

// The limit of 8 applies to the text without its line ending. Empty lines are skipped, while a
// line that is too long is still reported, without its text, so that the session can answer it.
TEST(LineSplitterTest, CutsLinesAndSkipsLongOnes) {
    LineSplitter s(8);
    auto a = s.feed("ab");
    EXPECT_TRUE(a.empty());
    // Gives three results: "abc" joined from two feeds and freed of its carriage return, eight
    // digits that just fit, and nine that do not. The unfinished "ok" stays in the splitter.
    a = s.feed("c\r\n\n\r\n12345678\n123456789\nok");
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].text, "abc");
    EXPECT_EQ(a[1].text, "12345678");
    EXPECT_TRUE(a[2].too_long);
    EXPECT_TRUE(a[2].text.empty());
    // "ok" and these six digits make exactly 8 characters, still within the limit; the next feed
    // takes the line past it.
    auto b = s.feed("123456");
    EXPECT_TRUE(b.empty());
    b = s.feed("789012\nnext\n");
    ASSERT_EQ(b.size(), 2u);
    EXPECT_TRUE(b[0].too_long);  // "ok" plus the rest ran past the limit across feeds
    EXPECT_EQ(b[1].text, "next");
    s.feed("tail");
    // The end of input also ends a last line that has no newline. It is handed out once, so a
    // second finish gives nothing.
    auto c = s.finish();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].text, "tail");
    EXPECT_TRUE(s.finish().empty());
}

// An id that can be read is returned even with an invalid message, so that the error can name the
// request. An id that is null, fractional or an object is refused and reads as null.
TEST(JsonRpcTest, ReadsMessages) {
    using K = Incoming::Kind;
    struct Case {
        const char* line;
        K kind;
        int code;
        const char* id;
    };
    // A parse error means the bytes are not JSON, which includes a byte that is not UTF-8; an
    // invalid request is JSON of the wrong shape. An array is refused here, as this function reads
    // one message. The last case has an id but no method, result or error.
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
        // Comparing the dumped form keeps the string id "a", quotes included, apart from a number.
        EXPECT_EQ(in.id.dump(), c.id) << c.line;
        if (c.kind == K::invalid) {
            EXPECT_EQ(in.error_code, c.code) << c.line;
        }
    }
    // Absent params read as null, not as an empty object.
    EXPECT_EQ(read_incoming(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").params, nullptr);
    // These lines keep jsonrpc first, not the sorted order of the default object, and end with the
    // newline that separates messages.
    EXPECT_EQ(error_line(nullptr, -32700, "Parse error"),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
              "\n");
    EXPECT_EQ(notification_line("notifications/tools/list_changed"),
              R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"
              "\n");
}

// Refused are an unset or empty value, a folder, a missing file and anything that resolves to the
// running program. Otherwise the program could start itself again without end.
TEST(HandOverTest, OnlyAnotherRegularFileIsATarget) {
    // The process id keeps test runs at the same time out of each other's folder.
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
    // canonical throws on a missing path, so it runs after the file is written. It also resolves
    // links in the temporary folder's own path, which would otherwise make the same file look
    // different.
    const fs::path own = fs::canonical(self);
    struct Case {
        std::optional<std::string> value;
        bool hands_over;
    };
    // "sub/../server" and "self-link" are spelled differently from the server's path but name the
    // same file, so comparing the text alone would not catch them.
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
        // A null pointer stands for an unset variable, as getenv returns it, and differs from an
        // empty string.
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
    // Index 0 of a pipe is its read end and index 1 its write end: the test writes to
    // to_server_[1] and reads from from_server_[0]. O_CLOEXEC keeps the descriptors from passing
    // to a program started by exec.
    void SetUp() override {
        ASSERT_EQ(::pipe2(to_server_, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(from_server_, O_CLOEXEC), 0);
    }
    // Also runs after a failed assertion, when finish was not reached. The write end must close
    // first: the session then sees the end of its input and the join can return. The other ends
    // close after the join, because the server thread uses them until then.
    void TearDown() override {
        if (to_server_[1] >= 0)
            ::close(to_server_[1]);
        if (server_.joinable())
            server_.join();
        for (int fd : {to_server_[0], from_server_[0], from_server_[1]})
            ::close(fd);
    }

    // The options are copied into the thread, but the callback inside may refer to locals of the
    // test, so a test calls finish before those locals go. status_ is written by the server thread
    // and read only after the join.
    void start(AskApp ask) {
        SessionOptions options;
        options.input_fd = to_server_[0];
        options.output_fd = from_server_[1];
        options.ask = std::move(ask);
        server_ = std::thread([this, options] { status_ = serve_session(options); });
    }
    // Adds the newline that ends a message, so the line itself must not contain one. Checking the
    // length catches a write that took only part of the line.
    void send(const std::string& line) {
        const std::string data = line + "\n";
        ASSERT_EQ(::write(to_server_[1], data.data(), data.size()),
                  static_cast<ssize_t>(data.size()));
    }
    void close_input() {
        ::close(to_server_[1]);
        // Marks the end as closed so that TearDown does not close the number again; by then it
        // could belong to another descriptor.
        to_server_[1] = -1;
    }
    // The next message the server wrote, or null after 10 s.
    Json receive() {
        // One read may bring half a message or several, so bytes gather in pending_ and one line
        // is taken per call. A line already there is returned without touching the pipe.
        for (;;) {
            if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
                Json message = Json::parse(pending_.substr(0, lf));
                pending_.erase(0, lf + 1);
                return message;
            }
            pollfd p{from_server_[0], POLLIN, 0};
            // The 10 s count anew for each wait for more bytes. On timeout the caller gets null,
            // and its next at() throws, so the test fails instead of hanging.
            if (::poll(&p, 1, 10000) <= 0)
                return nullptr;
            char buffer[65536];
            const ssize_t n = ::read(from_server_[0], buffer, sizeof buffer);
            if (n <= 0)
                return nullptr;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Closing the input asks the session to end, and the join waits until it has. What it wrote
    // stays in the pipe, so receive still works afterwards.
    int finish() {
        close_input();
        server_.join();
        return status_;
    }

    int to_server_[2] = {-1, -1};
    int from_server_[2] = {-1, -1};
    std::thread server_;
    int status_ = -1;
    // Bytes read from the pipe but not yet returned by receive. A test that expects silence must
    // look here as well as at the pipe.
    std::string pending_;
};

// The handshake with id 0 at revision 2025-06-18. The client name given here is passed on to the
// application with later calls.
std::string init(const char* client = "tester") {
    return Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                {"params", {{"protocolVersion", "2025-06-18"}, {"clientInfo", {{"name", client}}}}}}
        .dump();
}

// Arguments are given as JSON text. A null pointer leaves the member out, which the application
// then sees as null.
std::string call(int id, const char* tool, const char* arguments = nullptr) {
    Json params = {{"name", tool}};
    if (arguments)
        params["arguments"] = Json::parse(arguments);
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}.dump();
}

// Three of the five requests below reach the application: the early list and the two calls. The
// list is asked with may_start false and a call with true, so listing tools does not launch the
// application.
TEST_F(SessionTest, MessagesCarryTheClientAndListNeverStarts) {
    std::mutex m;
    std::vector<std::pair<Json, bool>> asked;
    start([&](const Json& message, bool may_start) -> AppAnswer {
        // Calls can overlap, so the callback may run on several threads at once and the vector
        // needs the lock. The test reads it only after finish.
        std::lock_guard lock(m);
        asked.emplace_back(message, may_start);
        return Json{{"ok", true}, {"access", "read"}, {"result", Json::object()}};
    });
    // A list sent before the handshake is answered too, with an empty client name in the message
    // to the application.
    send(R"({"jsonrpc":"2.0","id":"early","method":"tools/list"})");
    EXPECT_EQ(receive().at("result").at("tools").size(), 4u);
    send(init(" Claude "));
    EXPECT_EQ(receive().at("id"), 0);
    send(call(1, "list_tags"));
    EXPECT_EQ(receive().at("id"), 1);
    // The session does not check tool names: an unknown one goes to the application together with
    // its arguments.
    send(call(2, "anything_at_all", R"({"x":[1]})"));
    EXPECT_EQ(receive().at("id"), 2);
    EXPECT_EQ(finish(), 0);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].first, (Json{{"client", ""}, {"protocol", 2}, {"type", "mcp"}}));
    EXPECT_FALSE(asked[0].second);
    // The spaces around the name show that it is passed on untrimmed, and the missing arguments
    // show as null.
    EXPECT_EQ(asked[1].first, (Json{{"arguments", nullptr}, {"client", " Claude "},
                                    {"protocol", 2}, {"tool", "list_tags"}, {"type", "mcp"}}));
    EXPECT_TRUE(asked[1].second);
    EXPECT_EQ(asked[2].first.at("arguments"), Json::parse(R"({"x":[1]})"));
    EXPECT_EQ(asked[2].first.at("tool"), "anything_at_all");
}

// The client must learn that its list is stale before it reads the result of the call that
// revealed it.
TEST_F(SessionTest, NotificationGoesBeforeTheCallsResponse) {
    // The test thread changes the level while session threads read it, hence the atomic.
    std::atomic<int> level{1};
    const char* levels[] = {"off", "read", "read_and_add"};
    start([&](const Json&, bool) -> AppAnswer {
        return Json{{"ok", true}, {"access", levels[level.load()]}, {"result", 1}};
    });
    send(init());
    receive();
    // This list, at level read, gives the session a known state. The rise to read_and_add in the
    // next call can then count as a change.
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
    // From read_and_add to off the four tools for adding go away, so this is a change again.
    level = 0;
    send(call(5, "list_tags"));
    EXPECT_EQ(receive().at("method"), "notifications/tools/list_changed");
    EXPECT_EQ(receive().at("id"), 5);
    EXPECT_EQ(finish(), 0);
}

// While "slow" waits for the promise, "fast" and "gone" must be answered; a session that handled
// calls one by one would leave the first receive to time out.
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
    // A refusal by the application is a protocol error at this revision, but an application that
    // cannot be reached gives a normal result marked isError, which the model can read.
    EXPECT_EQ(fast.at("error"), (Json{{"code", -32602}, {"message", "refused"}}));
    send(call(3, "gone"));
    const Json gone = receive();
    EXPECT_EQ(gone.at("result"),
              (Json{{"content", {{{"type", "text"}, {"text", std::string(k_app_unreachable)}}}},
                    {"isError", true}}));
    // Must come before finish, which waits for the slow call to end.
    release.set_value();
    EXPECT_EQ(receive().at("id"), 1);
    EXPECT_EQ(finish(), 0);
}

// The call is held inside the application, so it is certainly still running when the cancellation
// arrives.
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
    // The ping works as a barrier: it is sent after both cancellations, so its answer shows that
    // the session has read them before the call is released.
    send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    EXPECT_EQ(receive().at("id"), 2);
    release.set_value();
    // Call 1 may finish before or after this one, yet the next message must be the answer to 3.
    send(call(3, "list_tags"));
    EXPECT_EQ(receive().at("id"), 3);
    EXPECT_EQ(finish(), 0);
    // Once the session has ended nothing more can arrive, so a poll without waiting is enough.
    // pending_ is checked first because an earlier read could have taken a stray response out of
    // the pipe.
    pollfd p{from_server_[0], POLLIN, 0};
    EXPECT_TRUE(pending_.empty());
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

// A session that ends before any handshake returns status 1 instead of 0 and leaves its output
// empty.
TEST_F(SessionTest, InputClosedBeforeInitializeWritesNothing) {
    start([](const Json&, bool) -> AppAnswer { return Json::object(); });
    EXPECT_EQ(finish(), 1);
    pollfd p{from_server_[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

// The 200 ms delay means the input ends while the call is still running. The session must finish
// it and write its response before it returns, so both messages are read only after the join.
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

// A refused argument is a protocol error up to 2025-06-18 and a tool result the model can
// read from 2025-11-25 on; an unknown tool is a protocol error in every revision.
TEST_F(SessionTest, RefusedArgumentsFollowTheRevision) {
    start([](const Json& message, bool) -> AppAnswer {
        if (message.at("tool") == "nope")
            return Json{{"ok", false}, {"code", "unknown_tool"}, {"message", "no tool"}};
        return Json{{"ok", false}, {"code", "invalid_params"}, {"message", "id: wrong"}};
    });
    const Json refused_result = {{"content", {{{"type", "text"}, {"text", "id: wrong"}}}},
                                 {"isError", true}};
    // Before the handshake the call still reaches the application, and its refusal takes the older
    // form, a protocol error.
    send(R"({"jsonrpc":"2.0","id":"early","method":"tools/call","params":{"name":"get_bookmark"}})");
    EXPECT_EQ(receive().at("error").at("code"), -32602);  // no revision settled yet
    struct Case {
        const char* version;
        bool tool_error;
    };
    // Revisions are dates, and the form changes between the third and the fourth. The last one is
    // unknown to the server and gets the newer form as well.
    const Case cases[] = {{"2024-11-05", false}, {"2025-03-26", false}, {"2025-06-18", false},
                          {"2025-11-25", true},  {"2099-01-01", true}};
    // Each round uses two ids, one per call, so that no id repeats within the session.
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // The handshake is repeated on the same session, and each one replaces the revision
        // settled before it.
        send(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                  {"params", {{"protocolVersion", c.version}}}}
                 .dump());
        receive();
        send(call(id, "get_bookmark", R"({"id":"7"})"));
        const Json refused = receive();
        if (c.tool_error)
            EXPECT_EQ(refused.at("result"), refused_result);
        else
            EXPECT_EQ(refused.at("error"), (Json{{"code", -32602}, {"message", "id: wrong"}}));
        send(call(id + 1, "nope"));
        EXPECT_EQ(receive().at("error"), (Json{{"code", -32602}, {"message", "no tool"}}));
        id += 2;
    }
    EXPECT_EQ(finish(), 0);
}

// The same batch is sent before and after the handshake at 2025-03-26, and only the second is
// taken apart. Its six elements give five answers, because the notification gets none.
TEST_F(SessionTest, BatchesOnlyAtTheRevisionThatHasThem) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    start([&](const Json& message, bool) -> AppAnswer {
        // A list message has no "tool" member, and at() would throw on it, so contains is asked
        // first.
        if (message.contains("tool") && message.at("tool") == "slow")
            released.wait();
        return Json{{"ok", true}, {"access", "read"}, {"result", {{"tool", message.value("tool", "")}}}};
    });
    const std::string batch =
        R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow"}},)"
        R"(1,{"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-03-26"}},)"
        R"({"jsonrpc":"2.0","id":4,"method":"tools/list"}])";
    // Before any revision is settled, and at 2025-06-18: refused whole, as one message.
    send(batch);
    // The refusal is a single object with a null id, not an array with one error per element.
    EXPECT_EQ(receive(), (Json{{"jsonrpc", "2.0"}, {"id", nullptr},
                               {"error", {{"code", -32600}, {"message", "Invalid Request"}}}}));
    send(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
              {"params", {{"protocolVersion", "2025-03-26"}}}}
             .dump());
    EXPECT_EQ(receive().at("result").at("protocolVersion"), "2025-03-26");
    send(batch);
    // The slow call holds the whole answer back; a line after the batch is answered first.
    send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
    EXPECT_EQ(receive().at("id"), 9);
    // Released only after the ping was answered, which shows that the batch does not block the
    // lines behind it.
    release.set_value();
    const Json answers = receive();
    ASSERT_TRUE(answers.is_array()) << answers;
    ASSERT_EQ(answers.size(), 5u);
    // Answers keep the order of the requests in the batch, although the slow call ended last.
    EXPECT_EQ(answers[0], (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}));
    EXPECT_EQ(answers[1].at("result").at("structuredContent"), (Json{{"tool", "slow"}}));
    EXPECT_EQ(answers[2].at("error").at("code"), -32600);  // 1 is no message
    EXPECT_EQ(answers[3].at("error").at("code"), -32600);  // no handshake in a batch
    EXPECT_EQ(answers[4].at("result").at("tools").size(), 4u);
    // An empty batch is an error even at this revision, answered with one object and not an empty
    // array.
    send("[]");
    EXPECT_EQ(receive().at("error").at("code"), -32600);
    // Only notifications: nothing comes back, the next answer is the ping's.
    send(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])");
    send(R"({"jsonrpc":"2.0","id":10,"method":"ping"})");
    EXPECT_EQ(receive().at("id"), 10);
    // A later revision takes batches out again.
    send(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
              {"params", {{"protocolVersion", "2025-06-18"}}}}
             .dump());
    receive();
    send(R"([{"jsonrpc":"2.0","id":11,"method":"ping"}])");
    EXPECT_EQ(receive().at("error").at("code"), -32600);
    EXPECT_EQ(finish(), 0);
}

// Builds the _meta object that a request carries in place of a handshake: revision, capabilities
// and client. A null client leaves the client information out.
Json envelope(const char* version = "2026-07-28", const char* client = "envelope-client") {
    Json meta = {{"io.modelcontextprotocol/protocolVersion", version},
                 {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
    if (client)
        meta["io.modelcontextprotocol/clientInfo"] = {{"name", client}, {"version", "1"}};
    return meta;
}

// Both objects are taken by value, so adding _meta does not change the caller's copies. The id is
// Json because both strings and numbers are used.
std::string enveloped(const Json& id, const char* method, Json params = Json::object(),
                      Json meta = envelope()) {
    params["_meta"] = std::move(meta);
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// The steps build on each other: discover, three faulty envelopes, a list that notes the level, a
// subscription, a change that reaches it, its cancellation, and last what a settled session
// refuses. The level noted by one step decides whether the next call counts as a change.
TEST_F(SessionTest, TheEnvelopeRevisionWithoutInitialize) {
    std::atomic<int> level{1};
    const char* levels[] = {"off", "read", "read_and_add"};
    std::mutex m;
    std::vector<Json> asked;
    start([&](const Json& message, bool) -> AppAnswer {
        std::lock_guard lock(m);
        asked.push_back(message);
        if (message.contains("tool") && message.at("tool") == "get_bookmark")
            return Json{{"ok", false}, {"code", "invalid_params"}, {"message", "id: wrong"}};
        return Json{{"ok", true}, {"access", levels[level.load()]}, {"result", {{"n", 1}}}};
    });
    const Json identity = {{"name", "noral-tac"}, {"title", "Noral Tac"}, {"version", "2.29.0"}};
    send(enveloped("d", "server/discover"));
    const Json discover = receive().at("result");
    // Braces round a single string build an array with one element here, not a plain string.
    EXPECT_EQ(discover.at("supportedVersions"), (Json{"2026-07-28"}));
    EXPECT_EQ(discover.at("capabilities"), (Json{{"tools", {{"listChanged", true}}}}));
    // Only the length in bytes is checked, so a change to the instructions needs this number
    // changed with it.
    EXPECT_EQ(discover.at("instructions").get<std::string>().size(), 402u);
    EXPECT_EQ(discover.at("resultType"), "complete");
    EXPECT_EQ(discover.at("ttlMs"), 0);
    EXPECT_EQ(discover.at("cacheScope"), "private");
    EXPECT_EQ(discover.at("_meta"), (Json{{"io.modelcontextprotocol/serverInfo", identity}}));

    // Envelope faults are answered without settling anything.
    Json no_caps = envelope();
    // The error names the missing key both in its message and, for programs, in its data. The next
    // case reaches one level deeper and names the wrong member, clientInfo.name.
    no_caps.erase("io.modelcontextprotocol/clientCapabilities");
    send(enveloped(1, "tools/list", Json::object(), no_caps));
    const Json missing = receive().at("error");
    EXPECT_EQ(missing.at("code"), -32602);
    EXPECT_EQ(missing.at("message"),
              "Invalid _meta envelope for protocol revision 2026-07-28: "
              "io.modelcontextprotocol/clientCapabilities: missing");
    EXPECT_EQ(missing.at("data").at("envelope").at("problem"), "missing");
    Json bad_info = envelope();
    bad_info["io.modelcontextprotocol/clientInfo"] = {{"name", 5}, {"version", "1"}};
    send(enveloped(2, "tools/list", Json::object(), bad_info));
    EXPECT_EQ(receive().at("error").at("data").at("envelope").at("key"),
              "io.modelcontextprotocol/clientInfo.name");
    // An unknown revision is told apart from a faulty envelope: it has its own code and lists the
    // supported revisions so that the client can choose again.
    send(enveloped(3, "tools/list", Json::object(), envelope("2027-01-01")));
    EXPECT_EQ(receive().at("error"),
              (Json{{"code", -32022}, {"message", "Unsupported protocol version: 2027-01-01"},
                    {"data", {{"supported", {"2026-07-28"}}, {"requested", "2027-01-01"}}}}));

    send(enveloped(4, "tools/list"));
    const Json listed = receive().at("result");
    EXPECT_EQ(listed.at("tools").size(), 4u);
    EXPECT_EQ(listed.at("resultType"), "complete");
    EXPECT_EQ(listed.at("ttlMs"), 0);
    EXPECT_EQ(listed.at("_meta").at("io.modelcontextprotocol/serverInfo"), identity);

    // The request's id, 5, becomes the subscription id. The acknowledgement repeats only the kind
    // of change the server will report, so promptsListChanged is left out, and no ordinary
    // response to 5 follows.
    send(enveloped(5, "subscriptions/listen", {{"notifications", {{"toolsListChanged", true},
                                                                   {"promptsListChanged", true}}}}));
    EXPECT_EQ(receive(), (Json{{"jsonrpc", "2.0"},
                               {"method", "notifications/subscriptions/acknowledged"},
                               {"params", {{"notifications", {{"toolsListChanged", true}}},
                                           {"_meta", {{"io.modelcontextprotocol/subscriptionId", 5}}}}}}));
    send(enveloped(6, "subscriptions/listen", {{"notifications", 1}}));
    EXPECT_EQ(receive().at("error").at("code"), -32602);

    // List 4 noted the level read, so this call reveals a change. The notification comes before
    // the response and carries the subscription's id, which the handshake revisions do not send.
    level = 2;
    send(enveloped(7, "tools/call", {{"name", "list_tags"}}));
    EXPECT_EQ(receive(), (Json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"},
                               {"params", {{"_meta", {{"io.modelcontextprotocol/subscriptionId", 5}}}}}}));
    const Json called = receive();
    EXPECT_EQ(called.at("id"), 7);
    EXPECT_EQ(called.at("result").at("structuredContent"), (Json{{"n", 1}}));
    EXPECT_EQ(called.at("result").at("isError"), false);
    EXPECT_EQ(called.at("result").at("resultType"), "complete");
    // The lifetime belongs to answers a client may keep, such as the list and discover, and not to
    // a call's result.
    EXPECT_FALSE(called.at("result").contains("ttlMs"));
    // A refused argument is a tool result here, as in the handshake revisions from 2025-11-25 on.
    send(enveloped(8, "tools/call", {{"name", "get_bookmark"}}));
    EXPECT_EQ(receive().at("result").at("isError"), true);

    // A cancelled subscription hears nothing more.
    send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})");
    // From read_and_add back to read is again a change, yet the next message is the answer to 9,
    // so the cancelled subscription stays silent.
    level = 1;
    send(enveloped(9, "tools/call", {{"name", "list_tags"}}));
    EXPECT_EQ(receive().at("id"), 9);

    // Settled: no handshake, and requests without the envelope are refused.
    send(init());
    EXPECT_EQ(receive().at("error"),
              (Json{{"code", -32022}, {"message", "Unsupported protocol version: 2025-06-18"},
                    {"data", {{"supported", {"2026-07-28"}}, {"requested", "2025-06-18"}}}}));
    send(R"({"jsonrpc":"2.0","id":10,"method":"tools/list"})");
    EXPECT_EQ(receive().at("error").at("code"), -32602);
    // ping does not exist at this revision: with or without an envelope the answer is "method not
    // found", while the known method above fails for its missing envelope.
    send(R"({"jsonrpc":"2.0","id":11,"method":"ping"})");
    EXPECT_EQ(receive().at("error").at("code"), -32601);
    send(enveloped(12, "ping"));
    EXPECT_EQ(receive().at("error").at("code"), -32601);
    EXPECT_EQ(finish(), 0);

    // Without a handshake, the client name passed to the application comes from the envelope.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().at("client"), "envelope-client");
}

// A client that probes and then finds no revision in common falls back to the handshake on
// the same session.
TEST_F(SessionTest, ADiscoverProbeLeavesTheHandshakeOpen) {
    start([](const Json&, bool) -> AppAnswer {
        return Json{{"ok", true}, {"access", "read"}, {"result", Json::object()}};
    });
    // Discover alone settles no revision; otherwise the handshake below would be refused, as it is
    // in the test above.
    send(enveloped("probe", "server/discover"));
    EXPECT_EQ(receive().at("result").at("resultType"), "complete");
    send(init("fallback"));
    EXPECT_EQ(receive().at("result").at("protocolVersion"), "2025-06-18");
    send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    const Json listed = receive().at("result");
    // The list takes the form of the handshake revision, so nothing of the probe's envelope form
    // carries over.
    EXPECT_FALSE(listed.contains("resultType"));
    EXPECT_EQ(finish(), 0);
}

}  // namespace
}  // namespace nt::mcp
