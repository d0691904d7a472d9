/*
 * Drives libcurl's multi interface from a Boost.Asio io_context, so that coroutines can await a
 * transfer's head and then its body piece by piece. One Engine per io_context owns the multi
 * handle: libcurl tells it which sockets and timeouts to watch, and it reports back when they
 * fire. Each transfer has a State shared by its CurlExchange, the waiting coroutine and the work
 * posted to the Engine's strand, where libcurl is driven. A caller starts the exchange, awaits
 * wait_head, reads the status and header lines, then calls next_piece until a piece has end set.
 */
#include "core/curl_exchange.hpp"

#include <curl/curl.h>

#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nt::http {

namespace asio = boost::asio;

namespace {

// libcurl's global setup must come before its other calls; call_once keeps Engines built on
// several threads from running it twice.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Strand = asio::strand<asio::io_context::executor_type>;

// Hands a completion to the executor its coroutine runs on.
template <typename Handler, typename... Args>
void complete_later(std::shared_ptr<Handler> handler, Args... args) {
    auto ex = asio::get_associated_executor(*handler);
    asio::post(ex, [handler, ... args = std::move(args)]() mutable {
        std::move (*handler)(std::move(args)...);
    });
}

// What arrives while nobody waits for a piece gathers up to this much before the transfer
// pauses. A paused transfer keeps the rest of what it had decoded and copies that again at
// each resume, so pausing after every chunk of a highly compressed body would copy its
// decoded remainder once per chunk.
constexpr std::size_t k_pending_limit = std::size_t{1} << 20;

}  // namespace

class Engine;

// libcurl and the Engine's live_ set hold raw pointers to this object, so drop must run before the
// last shared_ptr goes. The fields are changed on the strand.
struct CurlExchange::State : std::enable_shared_from_this<CurlExchange::State> {
    Engine* engine = nullptr;
    CURL* easy = nullptr;
    bool in_multi = false;
    // Says that the wait for the head is over, for good or ill; a transfer that fails early sets
    // it too. Whether the header section really arrived is told by head_complete.
    bool head_ready = false;
    // The head's blank line (or body bytes) arrived: the header section is whole.
    bool head_complete = false;
    bool finished = false;
    bool paused = false;
    CurlOutcome outcome;
    long status = 0;
    std::vector<std::string> headers;
    std::string pending;
    // Kept apart from pending.empty(), since a chunk of zero bytes sets it as well.
    bool has_pending = false;
    // There is a single slot for each kind of wait, so at most one coroutine may wait for the head
    // and one for a piece; a second would replace the first.
    std::function<void()> head_waiter;
    std::function<void(Piece)> piece_waiter;
    // Keeps the caller's object alive for as long as the easy handle may use it.
    std::shared_ptr<void> keep;

    // Only the first call has an effect. The status must be in place before the waiter is woken;
    // after a cancellation easy is already null, so a status that had not arrived stays 0. The
    // waiter is moved out before it is called, so it runs once.
    void mark_head_ready() {
        if (head_ready)
            return;
        head_ready = true;
        if (easy)
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (head_waiter) {
            auto w = std::move(head_waiter);
            head_waiter = nullptr;
            w();
        }
    }
};

class Engine : public asio::execution_context::service {
  public:
    using key_type = Engine;
    // Asio finds a service by this id, which gives each io_context one Engine, created at first
    // use.
    static inline asio::execution_context::id id;

    explicit Engine(asio::io_context& context)
        : asio::execution_context::service(context),
          strand_(asio::make_strand(context.get_executor())),
          timer_(strand_) {
        init_curl_once();
        multi_ = curl_multi_init();
        // libcurl does no waiting of its own in this mode: it announces sockets through on_socket
        // and its next timeout through on_timer, both of which get this Engine as user pointer.
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }
    ~Engine() override { shutdown_all(); }

    Strand& strand() { return strand_; }

    // Runs on the strand ahead of any wait or cancellation of the same exchange, because start
    // posts it first. The callbacks and the private pointer are set before the handle joins the
    // multi handle, as libcurl may use them from then on.
    void add(const std::shared_ptr<CurlExchange::State>& state) {
        live_.insert(state.get());
        curl_easy_setopt(state->easy, CURLOPT_PRIVATE, state.get());
        curl_easy_setopt(state->easy, CURLOPT_WRITEFUNCTION, &Engine::on_write);
        curl_easy_setopt(state->easy, CURLOPT_WRITEDATA, state.get());
        curl_easy_setopt(state->easy, CURLOPT_HEADERFUNCTION, &Engine::on_header);
        curl_easy_setopt(state->easy, CURLOPT_HEADERDATA, state.get());
        // Keeps libcurl from using signals, which do not suit a process with several threads.
        curl_easy_setopt(state->easy, CURLOPT_NOSIGNAL, 1L);
        // A failed start is recorded as a finished transfer, so wait_head returns the error
        // instead of waiting forever. in_multi stays false, and drop then frees the handle without
        // removing it first.
        if (curl_multi_add_handle(multi_, state->easy) != CURLM_OK) {
            state->finished = true;
            state->outcome = {CURLE_FAILED_INIT, "the transfer could not start"};
            state->mark_head_ready();
            return;
        }
        state->in_multi = true;
    }

    // The order matters: the handle leaves the multi handle before it is freed, and keep goes last
    // because the handle may point into it. A second call does no harm, since easy is null by
    // then.
    void drop(CurlExchange::State* state) {
        live_.erase(state);
        if (state->easy) {
            if (state->in_multi)
                curl_multi_remove_handle(multi_, state->easy);
            curl_easy_cleanup(state->easy);
            state->easy = nullptr;
        }
        state->keep.reset();
        state->in_multi = false;
    }

    // Ends a transfer its reader gave up on: nothing more is sent or received for it, and
    // whoever waits for its head or a piece hears that it broke off.
    void cancel(CurlExchange::State& state) {
        // A signal that comes after the end must not overwrite the real outcome.
        if (state.finished)
            return;
        // Dropping first means no libcurl callback can reach this state while the waiters are
        // told. Bytes already in pending stay, and next_piece hands them out before it reports the
        // cancellation.
        drop(&state);
        state.finished = true;
        state.outcome = {CURLE_ABORTED_BY_CALLBACK, "the transfer was cancelled"};
        state.mark_head_ready();
        if (state.piece_waiter && !state.has_pending) {
            auto w = std::move(state.piece_waiter);
            state.piece_waiter = nullptr;
            CurlExchange::Piece piece;
            piece.end = true;
            piece.error = state.outcome;
            w(std::move(piece));
        }
    }

    void unpause(CurlExchange::State& state) {
        if (state.paused && state.easy && !state.finished) {
            // Cleared before the call, because curl_easy_pause may run on_write at once, and that
            // may pause the transfer again.
            state.paused = false;
            curl_easy_pause(state.easy, CURLPAUSE_CONT);
            check_done();
        }
    }

  private:
    // Held by shared_ptr, so that a wait still under way keeps its Watch after on_socket has
    // erased it from the map. what holds the directions libcurl last asked for; reading and
    // writing mark waits in progress.
    struct Watch {
        explicit Watch(Strand& strand, curl_socket_t fd) : descriptor(strand, fd) {}
        asio::posix::stream_descriptor descriptor;
        int what = 0;
        bool reading = false;
        bool writing = false;
    };

    void shutdown() override { shutdown_all(); }

    // Runs from both shutdown and the destructor; the second run finds the containers empty and
    // multi_ null.
    void shutdown_all() {
        for (auto& [fd, watch] : sockets_) {
            boost::system::error_code ignored;
            watch->descriptor.cancel(ignored);
            // The socket belongs to libcurl. Without release, the descriptor's destructor would
            // close it a second time.
            watch->descriptor.release();
        }
        sockets_.clear();
        // Walks over a copy, because drop erases from live_. The easy handles must be gone before
        // curl_multi_cleanup below.
        for (CurlExchange::State* state : std::vector(live_.begin(), live_.end()))
            drop(state);
        if (multi_) {
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
        }
    }

    void check_done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            void* priv = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
            auto* state = static_cast<CurlExchange::State*>(priv);
            const CURLcode code = msg->data.result;
            curl_multi_remove_handle(multi_, msg->easy_handle);
            // The pointer is checked against live_ before it is followed, so a state that was
            // already dropped is left alone.
            if (!state || !live_.contains(state))
                continue;
            state->in_multi = false;
            state->finished = true;
            state->outcome.code = code;
            if (code != CURLE_OK) {
                state->outcome.message = curl_easy_strerror(code);
                curl_off_t connect_time = 0;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_CONNECT_TIME_T, &connect_time);
                state->outcome.connected = connect_time > 0;
            }
            // Wakes wait_head even when the transfer ended before any head came.
            state->mark_head_ready();
            // With nobody waiting, nothing is sent here: the next call of next_piece sees finished
            // and builds the end piece itself.
            if (state->piece_waiter && !state->has_pending) {
                auto w = std::move(state->piece_waiter);
                state->piece_waiter = nullptr;
                CurlExchange::Piece piece;
                piece.end = true;
                if (code != CURLE_OK)
                    piece.error = state->outcome;
                w(std::move(piece));
            }
        }
    }

    // An async_wait reports once, so on_ready calls this again after each event. The two flags
    // allow one wait per direction: asking for both directions while only a read wait is running
    // starts just the write wait.
    void arm(const std::shared_ptr<Watch>& watch, curl_socket_t fd) {
        if ((watch->what & CURL_POLL_IN) && !watch->reading) {
            watch->reading = true;
            watch->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_read,
                asio::bind_executor(strand_, [this, watch, fd](boost::system::error_code ec) {
                    watch->reading = false;
                    on_ready(watch, fd, ec, CURL_CSELECT_IN, CURL_POLL_IN);
                }));
        }
        if ((watch->what & CURL_POLL_OUT) && !watch->writing) {
            watch->writing = true;
            watch->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_write,
                asio::bind_executor(strand_, [this, watch, fd](boost::system::error_code ec) {
                    watch->writing = false;
                    on_ready(watch, fd, ec, CURL_CSELECT_OUT, CURL_POLL_OUT);
                }));
        }
    }

    void on_ready(const std::shared_ptr<Watch>& watch, curl_socket_t fd,
                  boost::system::error_code ec, int select, int poll) {
        const auto it = sockets_.find(fd);
        // A wait can finish after its socket is gone, and the system may reuse the number for a
        // new one. Comparing the Watch and not just fd catches that. When libcurl no longer wants
        // this direction the wait simply ends, and on_socket starts another if it is asked for
        // again.
        if (ec || it == sockets_.end() || it->second != watch || !(watch->what & poll))
            return;
        int running = 0;
        curl_multi_socket_action(multi_, fd, select, &running);
        check_done();
        // Looked up afresh, because libcurl may have called on_socket during the action and erased
        // or replaced the entry.
        const auto again = sockets_.find(fd);
        if (again != sockets_.end() && again->second == watch)
            arm(watch, fd);
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto& self = *static_cast<Engine*>(user);
        if (what == CURL_POLL_REMOVE) {
            if (const auto it = self.sockets_.find(fd); it != self.sockets_.end()) {
                boost::system::error_code ignored;
                it->second->descriptor.cancel(ignored);
                it->second->descriptor.release();
                self.sockets_.erase(it);
            }
            return 0;
        }
        // A new fd yields a null pointer here, which is then filled. For a known one only the
        // directions change; waits already running go on, and on_ready sorts out those no longer
        // wanted.
        auto& watch = self.sockets_[fd];
        if (!watch)
            watch = std::make_shared<Watch>(self.strand_, fd);
        watch->what = what;
        self.arm(watch, fd);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto& self = *static_cast<Engine*>(user);
        // libcurl passes -1 to remove its timer.
        if (timeout_ms < 0) {
            self.timer_.cancel();
            return 0;
        }
        // Setting a new expiry cancels the wait before it, whose handler then leaves through ec. A
        // timeout of 0 also goes through the timer, because libcurl must not be called back from
        // inside its own callback.
        self.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        self.timer_.async_wait(asio::bind_executor(self.strand_, [&self](boost::system::error_code ec) {
            if (ec || !self.multi_)
                return;
            int running = 0;
            curl_multi_socket_action(self.multi_, CURL_SOCKET_TIMEOUT, 0, &running);
            self.check_done();
        }));
        return 0;
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
        auto& state = *static_cast<CurlExchange::State*>(user);
        const std::size_t n = size * count;
        state.head_complete = true;
        state.mark_head_ready();
        // The paused chunk is not stored: libcurl keeps it and delivers it again after the resume.
        // The limit is tested before adding, so pending can pass it by one chunk: at 1048575 bytes
        // a chunk of 16384 is still taken, making 1064959, and the next one pauses.
        if (state.has_pending && state.pending.size() >= k_pending_limit) {
            state.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // A waiting reader gets the chunk directly, without a detour through pending.
        if (state.piece_waiter) {
            auto w = std::move(state.piece_waiter);
            state.piece_waiter = nullptr;
            CurlExchange::Piece piece;
            piece.bytes.assign(data, n);
            w(std::move(piece));
            return n;
        }
        state.pending.append(data, n);
        state.has_pending = true;
        // Returning any other count would make libcurl abort the transfer.
        return n;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto& state = *static_cast<CurlExchange::State*>(user);
        const std::size_t n = size * count;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        // A status line opens a new header section, so lines of an interim answer are thrown away.
        // After a 100 the blank line leaves the head open, as 100 is below 200; the 200 that
        // follows clears the list, and its own blank line completes the head.
        if (line.starts_with("HTTP/")) {
            state.headers.clear();
        } else if (line.empty()) {
            long status = 0;
            curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200) {
                state.head_complete = true;
                state.mark_head_ready();
            }
        } else if (!state.head_ready) {
            state.headers.emplace_back(line);
        }
        return n;
    }

    // Must be declared before timer_, which is constructed from it.
    Strand strand_;
    asio::steady_timer timer_;
    CURLM* multi_ = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets_;
    std::unordered_set<CurlExchange::State*> live_;
};

namespace {

// A coroutine cancelled while it waits (one side of a race that the other side won) ends
// the transfer instead of waiting for it.
template <typename Handler>
void cancel_on_signal(const Handler& handler, const std::shared_ptr<CurlExchange::State>& state) {
    // Has to be read before the handler is moved away, so both callers call this function first.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected())
        return;
    // The weak pointer keeps the slot from prolonging the state's life. The cancellation itself is
    // posted, because the signal may come from outside the strand.
    slot.assign([weak = std::weak_ptr(state)](asio::cancellation_type) {
        auto live = weak.lock();
        if (!live)
            return;
        asio::post(live->engine->strand(), [live] { live->engine->cancel(*live); });
    });
}

Engine& engine_of(const asio::any_io_executor& executor) {
    // Every coroutine of the runtime runs on its io_context (core/runtime_asio.hpp).
    auto& context = asio::query(executor, asio::execution::context);
    // The cast holds only for executors of an io_context; any other kind must not be passed in.
    return asio::use_service<Engine>(static_cast<asio::io_context&>(context));
}

}  // namespace

// Takes over the easy handle, which drop later frees, so the caller must not free it. The transfer
// is added later on the strand, and a failure there shows up in wait_head.
std::shared_ptr<CurlExchange> CurlExchange::start(asio::any_io_executor executor, CurlEasy* easy,
                                                  std::shared_ptr<void> keep) {
    Engine& engine = engine_of(executor);
    auto state = std::make_shared<State>();
    state->engine = &engine;
    state->easy = static_cast<CURL*>(easy);
    state->keep = std::move(keep);
    asio::post(engine.strand(), [state] { state->engine->add(state); });
    return std::make_shared<CurlExchange>(state);
}

CurlExchange::~CurlExchange() {
    // The posted work owns the state until drop has run on the strand. Freeing the handle here
    // could collide with libcurl using it on another thread.
    auto state = std::move(state_);
    asio::post(state->engine->strand(), [state] { state->engine->drop(state.get()); });
}

asio::awaitable<std::optional<CurlOutcome>> CurlExchange::wait_head() {
    // A copy of its own, so the state outlives the exchange if that is destroyed during the wait.
    auto state = state_;
    // The initiation is a named local: g++ 12 loses captures of a lambda temporary inside
    // a co_await expression.
    auto initiate = [state](auto handler) {
            cancel_on_signal(handler, state);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            asio::post(state->engine->strand(), [state, h] {
                // Testing and registering both happen on the strand, so the head cannot arrive
                // unnoticed between them.
                if (state->head_ready)
                    complete_later(h);
                else
                    state->head_waiter = [h] { complete_later(h); };
            });
        };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                          asio::use_awaitable);
    // Tested before the outcome: once the head is whole this succeeds, and a later failure is
    // reported by the last piece.
    if (state->head_complete)
        co_return std::nullopt;
    if (state->outcome.code != CURLE_OK)
        co_return state->outcome;
    // The connection closed inside the header section without an error of libcurl's own.
    CurlOutcome cut = state->outcome;
    cut.code = CURLE_RECV_ERROR;
    cut.message = "the answer ended inside its header section";
    cut.connected = true;
    co_return cut;
}

// Meaningful once wait_head has returned; until the head is ready it is 0.
long CurlExchange::status() const { return state_->status; }

// The reference points into the shared state, so it must not be used after the exchange and its
// waits are gone.
const std::vector<std::string>& CurlExchange::header_lines() const { return state_->headers; }

asio::awaitable<CurlExchange::Piece> CurlExchange::next_piece() {
    auto state = state_;
    auto initiate = [state](auto handler) {
            cancel_on_signal(handler, state);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            asio::post(state->engine->strand(), [state, h] {
                // Gathered bytes come before the end, so a transfer that broke off still delivers
                // what it had received and reports the error with the following call.
                if (state->has_pending) {
                    Piece piece;
                    piece.bytes = std::move(state->pending);
                    state->pending.clear();
                    state->has_pending = false;
                    complete_later(h, std::move(piece));
                    // Comes after pending is emptied, as resuming may call on_write at once and
                    // fill it again.
                    state->engine->unpause(*state);
                    return;
                }
                // The test of easy also covers a state dropped without being marked finished, as
                // shutdown_all does. A normal end has end set and no error.
                if (state->finished || !state->easy) {
                    Piece piece;
                    piece.end = true;
                    if (state->outcome.code != CURLE_OK)
                        piece.error = state->outcome;
                    complete_later(h, std::move(piece));
                    return;
                }
                state->piece_waiter = [h](Piece piece) { complete_later(h, std::move(piece)); };
            });
        };
    Piece piece = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Piece)>(
        std::move(initiate), asio::use_awaitable);
    co_return piece;
}

}  // namespace nt::http
