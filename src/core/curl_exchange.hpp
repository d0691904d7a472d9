#pragma once

// One libcurl transfer driven by the runtime's event loop through a multi handle, with no
// thread held per request. The caller configures an easy handle (address, options); the
// exchange takes it over, lets its coroutine wait for the answer's head and then pull the
// body piece by piece. A piece that is not taken yet holds the transfer (libcurl's pause),
// so a reader that stops early leaves the rest of the body unread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace nt::http {

// libcurl's CURL, without its header.
using CurlEasy = void;

struct CurlOutcome {
    // A CURLcode; 0 is success.
    int code = 0;
    std::string message;
    // A connection was made before it ended: a time-out then is no failure to connect.
    bool connected = false;
};

class CurlExchange {
  public:
    struct State;

    // Takes over `easy` (configured, not yet started) and starts it on the loop of
    // `executor`'s context. Never fails: a transfer that cannot start ends at once.
    // `keep` lives until the handle is freed: what the handle's options point at (header
    // lists, callback data).
    static std::shared_ptr<CurlExchange> start(boost::asio::any_io_executor executor,
                                               CurlEasy* easy, std::shared_ptr<void> keep = {});
    // Ends the transfer if it still runs and frees the handle on the loop.
    ~CurlExchange();
    CurlExchange(const CurlExchange&) = delete;
    CurlExchange& operator=(const CurlExchange&) = delete;

    // Resumes once the head of the final answer has arrived or the transfer has ended;
    // an outcome when it ended before the head's blank line (a status line and some
    // header lines are no answer yet): the transfer's own error, or a network error when
    // it ended cleanly there.
    boost::asio::awaitable<std::optional<CurlOutcome>> wait_head();

    // Valid after wait_head.
    long status() const;
    // Header lines of the last answer block ("Name: value", without line ends).
    const std::vector<std::string>& header_lines() const;

    struct Piece {
        // Empty with `end` at the end of the body.
        std::string bytes;
        bool end = false;
        // Set with end when the transfer broke off.
        std::optional<CurlOutcome> error;
    };
    boost::asio::awaitable<Piece> next_piece();

    explicit CurlExchange(std::shared_ptr<State> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<State> state_;
};

}  // namespace nt::http
