// The capture socket's figures and their bare peers on the 100,000-bookmark library:
//   capture_bench generate DIR        the library
//   capture_bench peers DIR           in process: the quick search's queries per keystroke,
//                                     the add-link transaction, and a bare Unix-socket echo
//   capture_bench through SOCKET      the same requests through the running application

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "capture/extension_messages.hpp"
#include "store/bookmark_query.hpp"
#include "store/collections.hpp"
#include "store/counts.hpp"
#include "library_fixture.hpp"
#include "relay/app_client.hpp"

using namespace nt;
using namespace nt::bench;

namespace {

// Two words typed letter by letter: five prefixes of "guide", then four of "news", nine in all.
// The peers mode finds each entry's samples again by position, so it relies on this order staying
// fixed during a run.
const std::vector<std::string> k_keystrokes = {"g", "gu", "gui", "guid", "guide", "n", "ne", "new", "news"};

// Needs at least one sample, because the result of max_element is dereferenced and for an empty
// vector that would be end().
void report(const char* what, std::vector<double> t) {
    std::printf("%-34s median %8.3f ms  max %8.3f ms  (%zu runs)\n", what, median(t),
                *std::max_element(t.begin(), t.end()), t.size());
}

// Gives the floor for a socket round trip: a thread of this process sends the bytes straight back,
// with no parsing and no database. It serves one connection at a time, which is enough because the
// client loop opens the next only after closing the last.
void echo_peer() {
    char path[] = "/tmp/nt-echo-XXXXXX";
    if (!mkdtemp(path))
        die("mkdtemp");
    const std::string socket_path = std::string(path) + "/echo.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    // Bound and listening before the thread starts, so the first connect finds a listener and can
    // wait in its queue even if accept has not run yet.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0)
        die("echo listen");
    std::thread server([listener] {
        for (;;) {
            const int c = ::accept(listener, nullptr, nullptr);
            // This is the loop's way out: once the listener is shut down below, accept fails and
            // the thread ends.
            if (c < 0)
                return;
            char buf[8192];
            // The request is one short line, far below the buffer's size. On end of stream or an
            // error nothing is echoed and the connection is just closed.
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n > 0)
                static_cast<void>(::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL));
            ::close(c);
        }
    });
    // The newline is a separate ordinary literal, since a raw string would keep the backslash and
    // the n as two characters.
    const std::string line = R"({"caller":null,"message":{"protocol":2,"type":"lookup","url":"https://x.example/"}})" "\n";
    std::vector<double> t;
    for (int i = 0; i < 2000; ++i) {
        // The clock covers socket, connect, send, receive and close, so each sample includes the
        // cost of a new connection.
        const auto start = Clock::now();
        const int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            die("echo connect");
        static_cast<void>(::send(c, line.data(), line.size(), MSG_NOSIGNAL));
        char buf[8192];
        static_cast<void>(::recv(c, buf, sizeof buf, 0));
        ::close(c);
        t.push_back(ms_since(start));
    }
    report("peer: bare Unix-socket echo", t);
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    // The shutdown above wakes a blocked accept. The thread must be joined before it is destroyed,
    // or std::thread ends the program.
    server.join();
    ::unlink(socket_path.c_str());
    ::rmdir(path);
}

}  // namespace

// The second argument is a library folder for generate and peers, but the application's socket
// path for through.
int main(int argc, char** argv) {
    if (argc != 3)
        die("usage: capture_bench generate|peers DIR | through SOCKET");
    const std::string_view mode = argv[1];
    if (mode == "generate") {
        fs::create_directories(argv[2]);
        auto c = open_at(argv[2]);
        generate(c);
        return 0;
    }
    if (mode == "peers") {
        auto c = open_at(argv[2]);
        // Holds samples round by round: 5 rounds of 9 keystrokes give 45 entries.
        std::vector<double> search;
        for (int round = 0; round < 5; ++round)
            for (const auto& q : k_keystrokes) {
                const auto start = Clock::now();
                must(capture::run_quick_search(c, q, {}), "quick search");
                search.push_back(ms_since(start));
            }
        report("peer: quick search's three queries", search);
        // Each keystroke on its own: words of one or two letters scan the whole library.
        for (std::size_t k = 0; k < k_keystrokes.size(); ++k) {
            std::vector<double> mine;
            // Stepping by the number of keystrokes picks one entry from each round: for "guide", k
            // is 4 and the indices are 4, 13, 22, 31 and 40.
            for (std::size_t i = k; i < search.size(); i += k_keystrokes.size()) mine.push_back(search[i]);
            report(("  '" + k_keystrokes[k] + "'").c_str(), mine);
        }
        // Where a one-letter keystroke's time goes: the groups' counts, the page, the
        // collections.
        for (const std::string q : {"g", "n"}) {
            std::vector<double> counts, page, collections;
            for (int round = 0; round < 5; ++round) {
                auto start = Clock::now();
                // Must run before the page query, which is handed this total.
                auto counted = must(store::query_quick_search_counts(c, q), "counts");
                counts.push_back(ms_since(start));
                store::BookmarkQuery query;
                query.search = q;
                query.limit = 50;
                query.sort = store::BookmarkSort::newest;
                // Restarted here so that filling in the query is not timed.
                start = Clock::now();
                must(store::query_bookmark_page_of_total(c, query, counted.total), "page");
                page.push_back(ms_since(start));
                start = Clock::now();
                must(store::query_collections_with_counts(c), "collections");
                collections.push_back(ms_since(start));
            }
            report(("  '" + q + "' counts").c_str(), counts);
            report(("  '" + q + "' page").c_str(), page);
            report(("  '" + q + "' collections").c_str(), collections);
        }
        std::vector<double> lookup;
        for (int i = 0; i < 2000; ++i) {
            const auto start = Clock::now();
            // The same address as the through mode's lookup, so the two medians can be set side by
            // side.
            must(capture::lookup_saved_url(c, "https://x.example/"), "lookup");
            lookup.push_back(ms_since(start));
        }
        report("peer: lookup query", lookup);
        std::vector<double> add;
        for (int i = 0; i < 300; ++i) {
            capture::CaptureRequest r;
            // The address and the request id both change with i, so no request repeats within a
            // run. These are real writes to the library in DIR.
            r.url = "https://peer.example/" + std::to_string(i);
            r.request_id = "peer-" + std::to_string(i);
            const auto start = Clock::now();
            if (!capture::capture_link_in_transaction(c, r, store::BookmarkSource::chrome))
                die("add-link");
            add.push_back(ms_since(start));
        }
        report("peer: add-link transaction", add);
        echo_peer();
        return 0;
    }
    if (mode != "through")
        die("unknown mode");
    const fs::path socket = argv[2];
    // Wraps a message in the envelope with a null caller and ends the run if the request itself
    // fails. An answer that reports a refusal is still returned, so the caller has to look at its
    // "ok" field.
    const auto ask = [&](const nlohmann::json& message) {
        auto r = relay::request_app_at(socket, {{"caller", nullptr}, {"message", message}});
        if (!r)
            die("request: " + r.error().text);
        return *r;
    };
    std::vector<double> lookup;
    for (int i = 0; i < 2000; ++i) {
        const auto start = Clock::now();
        ask({{"type", "lookup"}, {"protocol", 2}, {"url", "https://x.example/"}});
        lookup.push_back(ms_since(start));
    }
    report("lookup round trip via the socket", lookup);
    std::vector<double> add;
    for (int i = 0; i < 300; ++i) {
        const auto start = Clock::now();
        const auto answer = ask({{"type", "capture"}, {"protocol", 2}, {"browser", "chrome"},
                                 {"request_id", "through-" + std::to_string(i)},
                                 {"url", "https://through.example/" + std::to_string(i)}});
        add.push_back(ms_since(start));
        // Checked after the sample is taken, so it adds nothing to the time. An answer without
        // "ok" counts as refused.
        if (!answer.value("ok", false))
            die("capture refused");
    }
    report("capture via the socket", add);
    return 0;
}
