/*
 * Fetches a list over HTTPS or reads one from disk, and reports every ending as an outcome value.
 * download_list registers a cancel signal under its ticket, then races that signal against the
 * fetch and a deadline; the first to finish decides the outcome. fetch_list_body follows redirects
 * by itself so that each hop passes the same address checks. A process-wide registry links tickets
 * to the current download, and cancelling may come before or after registration.
 */
#include "lists/download.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utf8.hpp"
#include "library_io/library_files.hpp"
#include "lists/format.hpp"
#include "shell/open_requests.hpp"

namespace nt::lists {

namespace asio = boost::asio;
using Outcome = records::ListDownloadOutcome;
using Clock = std::chrono::steady_clock;

// The channel has room for one message, so a notice sent before wait() starts is kept for it. The
// exchange lets only the first fire() send, which matters because registering and cancelling can
// both fire the same signal. The flag is atomic and the channel is the concurrent kind, so fire()
// may be called from another thread.
class CancelSignal {
  public:
    explicit CancelSignal(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
    void fire() {
        if (!fired_.exchange(true))
            channel_.try_send(boost::system::error_code{});
    }
    asio::awaitable<void> wait() {
        (void)co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    }

  private:
    std::atomic<bool> fired_{false};
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

namespace {

// The mutex guards the slot and its ticket. `cancelled` is atomic and is read and raised outside
// the lock; it holds the largest ticket cancelled so far.
struct Registry {
    std::atomic<std::uint32_t> cancelled{0};
    std::mutex mutex;
    std::uint32_t slot_ticket = 0;
    std::shared_ptr<CancelSignal> slot;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Clamps instead of wrapping: 4294967296 becomes 4294967295, not 0.
std::uint32_t saturate(std::uint64_t n) {
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

struct Failure {
    Outcome outcome;
};

// The timeout is tested first, so it wins when other flags are set too.
Outcome classify(const web::ClientError& error) {
    if (error.timed_out)
        return {Outcome::Timeout{}};
    if (error.not_public || error.refused_connect || error.local_redirect)
        return {Outcome::Refused{}};
    return {Outcome::Unreachable{}};
}

bool is_https(const url::Url& u) {
    return u.scheme() == "https";
}

std::optional<std::uint64_t> content_length(const web::Response& response) {
    // With an encoding, the length describes the encoded bytes, so it could not be compared with
    // the decoded size and no total is reported.
    if (response.header("Content-Encoding"))
        return std::nullopt;
    auto value = response.header("Content-Length");
    // Nineteen digits reach at most 9999999999999999999, which still fits in 64 unsigned bits, so
    // the sum below cannot overflow. A sign, space or other non-digit makes the length unknown
    // rather than an error.
    if (!value || value->empty() || value->size() > 19)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

struct Fetched {
    std::string body;
    std::string url;
};

asio::awaitable<std::expected<Fetched, Outcome>> fetch_list_body(std::string address, const web::HttpClient& client,
                                                                  const BodyProgress& progress) {
    auto parsed = url::parse_url(address);
    if (!parsed)
        co_return std::unexpected(Outcome{Outcome::NotHttps{}});
    url::Url current = std::move(*parsed);
    std::uint64_t requests = 0;
    for (;;) {
        // The first request is not a redirect, so with a limit of 5 the counter lets six requests
        // through (0 to 5) and stops the seventh.
        if (requests > k_list_fetch_settings.max_redirects)
            co_return std::unexpected(Outcome{Outcome::TooManyRedirects{}});
        ++requests;
        // These three checks sit inside the loop because a redirect can lead to plain HTTP, to an
        // address with a user name or password, or to one the guard rejects. Each new address must
        // pass them before anything is sent to it.
        if (!is_https(current))
            co_return std::unexpected(Outcome{Outcome::NotHttps{}});
        if (!current.username().empty() || !current.password().empty())
            co_return std::unexpected(Outcome{Outcome::Refused{}});
        if (!web::is_fetchable_url(current, k_list_fetch_settings.address_check))
            co_return std::unexpected(Outcome{Outcome::Refused{}});
        auto sent = co_await web::send_request(client, current);
        if (!sent)
            co_return std::unexpected(classify(sent.error()));
        web::Response& response = *sent;
        if (response.status >= 300 && response.status <= 399) {
            // Any byte outside visible ASCII and tab makes header() answer nothing.
            const auto location = response.header("Location");
            // The current address is the base, so a relative Location works. A 3xx answer without
            // a usable Location ends as unreachable.
            auto next = location ? url::parse_url(*location, &current) : std::nullopt;
            if (!next)
                co_return std::unexpected(Outcome{Outcome::Unreachable{}});
            current = std::move(*next);
            continue;
        }
        if (response.status < 200 || response.status > 299) {
            Outcome status{Outcome::Status{}};
            std::get<Outcome::Status>(status.value).status = response.status;
            co_return std::unexpected(std::move(status));
        }
        const std::optional<std::uint64_t> total = content_length(response);
        // Refused before any of the body is read. It also bounds the reserve below, which would
        // otherwise follow whatever number the server sent.
        if (total && *total > k_list_fetch_settings.max_bytes)
            co_return std::unexpected(Outcome{Outcome::TooBig{}});
        std::string body;
        if (total)
            body.reserve(static_cast<std::size_t>(*total));
        progress(0, total);
        for (;;) {
            auto piece = co_await response.exchange->next_piece();
            if (piece.end) {
                if (piece.error) {
                    web::ClientError error;
                    error.timed_out = piece.error->code == 28;  // CURLE_OPERATION_TIMEDOUT
                    error.message = piece.error->message;
                    co_return std::unexpected(classify(error));
                }
                break;
            }
            // Needed even with a Content-Length check, since the length may be absent or wrong.
            // Testing before the append keeps the body from ever passing the limit; a body of
            // exactly the limit is accepted.
            if (body.size() + piece.bytes.size() > k_list_fetch_settings.max_bytes)
                co_return std::unexpected(Outcome{Outcome::TooBig{}});
            body += piece.bytes;
            progress(body.size(), total);
        }
        response.exchange.reset();
        Fetched done;
        done.body = std::move(body);
        // The address after the last redirect, which may differ from the one asked for.
        done.url = current.href();
        co_return done;
    }
}

}  // namespace

std::shared_ptr<CancelSignal> register_list_download(asio::any_io_executor executor, std::uint32_t ticket) {
    auto signal = std::make_shared<CancelSignal>(std::move(executor));
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        r.slot = signal;
        r.slot_ticket = ticket;
    }
    // The mark is read only after the slot is filled, while cancelling raises the mark before it
    // looks at the slot. Whichever side takes the lock first, the other sees its work, so a cancel
    // running at the same moment is not lost. Ticket 0 is excluded because the mark starts at 0
    // and would match it.
    if (ticket != 0 && r.cancelled.load() >= ticket)
        signal->fire();
    return signal;
}

void unregister_list_download(const std::shared_ptr<CancelSignal>& signal) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The slot may already belong to a newer download, which an older one must not remove when it
    // ends.
    if (r.slot == signal)
        r.slot.reset();
}

void cancel_list_downloads_up_to(std::uint32_t ticket) {
    Registry& r = registry();
    std::uint32_t mark = r.cancelled.load();
    // Only ever raises the mark: if it is 7, cancelling 5 leaves it at 7. A failed exchange
    // reloads `mark`, so the loop stops once another thread has set it as high.
    while (mark < ticket && !r.cancelled.compare_exchange_weak(mark, ticket)) {
    }
    std::lock_guard lock(r.mutex);
    if (r.slot && r.slot_ticket <= ticket) {
        r.slot->fire();
        r.slot.reset();
    }
}

std::expected<web::HttpClient, std::string> build_list_http_client() {
    web::HttpClient client = web::new_guarded_client_builder(k_list_fetch_settings);
    client.follow_redirects = false;
    client.gzip = true;
    client.accept = std::string(k_list_accept);
    client.user_agent = web::feed_user_agent();
    return client;
}

asio::awaitable<Outcome> download_list(std::string url, std::uint32_t ticket, std::function<void(std::string)> emit) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    auto signal = register_list_download(executor, ticket);
    // One second back, so that the first chance always sends.
    auto last = std::make_shared<Clock::time_point>(Clock::now() - std::chrono::seconds(1));
    // This value stands if the client cannot be built.
    Outcome outcome{Outcome::Unreachable{}};
    auto client = build_list_http_client();
    if (client) {
        BodyProgress progress = [last, ticket, emit](std::uint64_t received, std::optional<std::uint64_t> total) {
            const auto now = Clock::now();
            // Reports closer than 100 ms to the last one sent are dropped, except the one where
            // received equals the total, so a known total always gets its final report. The last
            // time is shared through a pointer because std::function may copy the callback, and
            // copies must agree on it.
            if (now - *last < std::chrono::milliseconds(100) && !(total && received == *total))
                return;
            *last = now;
            records::ListDownloadProgress p;
            p.ticket = ticket;
            p.received = saturate(received);
            if (total)
                p.total = saturate(*total);
            emit(records::serialize_list_download_progress(p));
        };
        // One timer covers all redirects and the whole body, not each request.
        asio::steady_timer deadline(executor, k_list_fetch_settings.timeout);
        // Named, not temporaries of the co_await expression: g++ 12 can destroy those twice.
        auto fetch = fetch_list_body(std::move(url), *client, progress);
        auto cancelled = signal->wait();
        auto timed_out = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
        // The index of the result follows this order: 0 for the cancel, 1 for the fetch, 2 for the
        // deadline. A failed fetch is a returned value, not an exception, so it also ends the
        // race. The fetch holds references to the client and the progress callback, which must
        // outlive it in this scope.
        auto race = std::move(cancelled) || std::move(fetch) || std::move(timed_out);
        auto result = co_await std::move(race);
        if (result.index() == 0) {
            outcome = {Outcome::Cancelled{}};
        } else if (result.index() == 2) {
            outcome = {Outcome::Timeout{}};
        } else {
            auto& fetched = std::get<1>(result);
            if (!fetched) {
                outcome = std::move(fetched.error());
            } else if (!utf8::is_valid(fetched->body)) {
                outcome = {Outcome::NotAList{}};
            } else {
                Outcome::Done done;
                done.text = std::move(fetched->body);
                done.url = std::move(fetched->url);
                outcome = {std::move(done)};
            }
        }
    }
    unregister_list_download(signal);
    co_return outcome;
}

records::ListFileReadOutcome read_list_file_blocking(std::string_view path) {
    using R = records::ListFileReadOutcome;
    auto canonical = shell::canonical_list_file_path(std::filesystem::path(std::string(path)));
    if (!canonical)
        return {R::Unreadable{}};
    const std::filesystem::path resolved(*canonical);
    auto file = library_io::open_regular_file(resolved);
    if (!file)
        return {R::Unreadable{}};
    if (file->size > k_max_list_bytes)
        return {R::TooBig{}};
    // The file can grow after its size was taken. Asking for one byte more than the limit tells a
    // file of exactly the limit from a larger one without reading the rest.
    auto bytes = library_io::read_up_to(file->fd.get(), k_max_list_bytes + 1);
    file->fd.reset();
    if (!bytes)
        return {R::Unreadable{}};
    if (bytes->size() > k_max_list_bytes)
        return {R::TooBig{}};
    if (!utf8::is_valid(*bytes))
        return {R::NotAList{}};
    R::Read read;
    read.text = std::move(*bytes);
    read.name = library_io::file_name_text(resolved);
    return {std::move(read)};
}

}  // namespace nt::lists
