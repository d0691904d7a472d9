/*
 * Answers the test host's HTTP requests with blocking calls, one detached thread per connection.
 * The accept loop gives each socket to serve_connection, which reads one request at a time, has
 * route pick the answer, writes it, and goes round again while the connection is kept alive. A
 * request for the event stream leaves that cycle: its thread then belongs to the stream until the
 * client goes or is dropped. All threads share one State, whose mutexes guard command dispatch and
 * the list of called names, while InFlight counts the requests between read and written. listen()
 * must succeed before start(), and the State must outlive the detached threads, which hold plain
 * pointers to it.
 */
#include "core/url/percent.hpp"
#include "http_server.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/app_config.hpp"
#include "app/assets.hpp"
#include "core/json_read.hpp"
#include "core/runtime_asio.hpp"
#include "core/utf8.hpp"
#include "page.hpp"
#include "shell/dispatcher.hpp"
#include "shell/window_commands.hpp"
#include "web/thumbs/picture_answer.hpp"
#include "web/thumbs/picture_cache_app.hpp"

namespace nt::testhost {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// An idle event stream sends a comment this often, so a reader that went away is noticed.
constexpr auto k_keep_alive_interval = std::chrono::seconds(15);

// What is still read of a refused body before the connection closes.
constexpr std::size_t k_max_drained_body = 64 * 1024 * 1024;

// %XX escapes decoded as the URL layer decodes them; a malformed escape stays as written.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    url::detail::append_percent_decoded(out, text);
    return out;
}

// The value of `name` in a query text, decoded; none when absent.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    // Walks the pairs between ampersands and returns the first match. For "a=1&token=x%41" and the
    // name "token", the pair "a=1" is cut off, then "x%41" is decoded to "xA". Names are compared
    // as written, before decoding. A bare "token" gives an empty string rather than none.
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (end == std::string_view::npos)
            break;
        query.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Builds the answers that carry a text or page body. The HTTP version and keep-alive choice are
// taken over from the request, so serve_connection can later decide from the response alone
// whether to read on.
Response make_response(const Request& request, http::status status, std::string_view media_type,
                       std::string body) {
    Response response{status, request.version()};
    response.set(http::field::content_type, media_type);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::move(body);
    response.keep_alive(request.keep_alive());
    // Sets the length header from the body, so it has to come after the body is in place.
    response.prepare_payload();
    return response;
}

Response json_response(const Request& request, http::status status, std::string json_text) {
    return make_response(request, status, "application/json", std::move(json_text));
}

Response text_response(const Request& request, http::status status, std::string_view text) {
    return make_response(request, status, "text/plain; charset=utf-8", std::string(text));
}

}  // namespace

void InFlight::enter() {
    std::lock_guard lock(mutex_);
    ++count_;
}

// Each call must pair with an earlier enter(); only the call that brings the count to zero wakes
// the waiters.
void InFlight::leave() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0)
        idle_.notify_all();
}

// Returns at once when nothing is being answered, and otherwise when the count reaches zero or the
// time runs out. The caller is not told which, so it must not take a return as proof that all
// answers went out.
void InFlight::wait_until_idle(std::chrono::steady_clock::duration at_most) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, at_most, [this] { return count_ == 0; });
}

struct HttpServer::State {
    explicit State(ServerSettings s) : settings(std::move(s)) {}

    // Connection threads read this without a lock, so its members must not be reassigned once
    // start() has run.
    ServerSettings settings;
    // Only supplies the sockets' context: every operation here is synchronous, so nothing calls
    // run(). It stands before the acceptor because the acceptor is built from it and must be
    // destroyed first.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    InFlight in_flight;
    // Synchronous commands run on one thread at a time, as they would on the window's
    // event loop.
    std::mutex dispatch_mutex;
    // Every command name asked for, in order, so a test can tell which commands a page made.
    std::mutex called_mutex;
    // Guarded by called_mutex. Repeated names are kept and nothing clears the list.
    std::vector<std::string> called;

    // Accepts the run's token from the Authorization header, or from the "token" query value where
    // query_allowed permits it. A wrong header does not end the check: a right query token still
    // passes. An absent header reads as empty text and so fails the prefix test.
    bool authorized(const Request& request, std::string_view query, bool query_allowed) const {
        const auto header = request[http::field::authorization];
        constexpr std::string_view k_bearer = "Bearer ";
        if (header.starts_with(k_bearer) &&
            same_token(header.substr(k_bearer.size()), settings.token))
            return true;
        if (!query_allowed)
            return false;
        const auto given = query_value(query, "token");
        return given && same_token(*given, settings.token);
    }

    // Runs one command and waits for its answer, however the command produces it. A resolved
    // answer becomes 200 and a rejected one 400, both with the command's own JSON as the body.
    Response call_command(const Request& request, std::string name) {
        {
            std::lock_guard lock(called_mutex);
            // Recorded before the body is parsed or the name looked up, so malformed calls and
            // unknown commands appear in the list too.
            called.push_back(name);
        }
        // An empty body counts as a call without arguments and leaves this empty object in place.
        nlohmann::json args = nlohmann::json::object();
        if (!request.body().empty()) {
            auto parsed = json::parse_json(request.body());
            if (!parsed) {
                // The reader's text can quote the offending bytes, which need not be UTF-8.
                return json_response(
                    request, http::status::bad_request,
                    shell::reject_with_text("The request body is not valid JSON: " +
                                            utf8::to_valid(parsed.error().message))
                        .json);
            }
            args = std::move(*parsed);
        }
        // The shell's own commands, as the window answers them, for the one "main" page.
        if (shell::is_shell_command(name)) {
            shell::Answer answer =
                app::shell_command_allowed(name, "main", true)
                    ? shell::answer_shell_command(name, args, settings.app.desktop().get(),
                                                  app::app_version())
                    : shell::refuse_shell_command(name);
            return json_response(request,
                                 answer.resolved ? http::status::ok : http::status::bad_request,
                                 std::move(answer.json));
        }
        std::promise<shell::Answer> promise;
        // The future must be taken before the promise moves into the responder below.
        auto answered = promise.get_future();
        shell::Call call{
            name, shell::CallArgs(std::move(args)),
            shell::Responder([promise = std::move(promise)](shell::Answer answer) mutable {
                promise.set_value(std::move(answer));
            }),
            settings.app};
        // A pool command's job runs on this connection's thread once the dispatch lock is
        // released: the thread waits for the answer anyway, so handing the job to a pool
        // thread and the answer back would only add two thread switches.
        std::move_only_function<void()> job_here;
        // Keeps the job instead of running it, as this may be called while dispatch_mutex is held.
        // The reference to job_here is good only until call_command returns.
        call.run_job = [&job_here](std::move_only_function<void()> job) {
            job_here = std::move(job);
        };
        bool handled = false;
        {
            // Held for the dispatch alone. Running the job or waiting for the answer inside this
            // block would make every other command wait as well.
            std::lock_guard lock(dispatch_mutex);
            handled = shell::dispatch_command(std::move(call));
        }
        if (job_here)
            job_here();
        // Checked before the future is read, so an unknown name gets its own error text instead of
        // a wait for an answer.
        if (!handled) {
            return json_response(request, http::status::bad_request,
                                 shell::reject_with_text(shell::command_not_found_text(name)).json);
        }
        // get() blocks until the responder is called. If the responder is destroyed without being
        // called, its promise goes with it and get() throws a broken-promise future_error, which
        // becomes the 500 below.
        try {
            shell::Answer answer = answered.get();
            return json_response(request,
                                 answer.resolved ? http::status::ok : http::status::bad_request,
                                 std::move(answer.json));
        } catch (const std::future_error&) {
            return json_response(
                request, http::status::internal_server_error,
                shell::reject_with_text("The command " + name + " ended without an answer").json);
        }
    }

    // GET reports and any other method adds answers; route lets only GET and POST come this far.
    Response answer_dialogs(const Request& request) {
        if (!settings.dialogs)
            return text_response(request, http::status::not_found, "Not found");
        if (request.method() == http::verb::get)
            return json_response(request, http::status::ok, settings.dialogs->report());
        auto added = settings.dialogs->add_answers(request.body());
        if (!added)
            return text_response(request, http::status::bad_request, added.error());
        return json_response(request, http::status::ok, std::move(*added));
    }

    Response serve_page(const Request& request, std::string_view path) {
        auto asset = app::serve_asset(path);
        if (!asset) {
            return asset.error() == app::AssetFailure::not_found
                       ? text_response(request, http::status::not_found, "Not found")
                       : text_response(request, http::status::internal_server_error,
                                       "The embedded file is damaged");
        }
        std::string body = std::move(asset->body);
        std::string policy = std::move(asset->content_policy);
        if (asset->path.ends_with(".html")) {
            // The page and its policy must be given the same two scripts. The shim is therefore
            // made once and passed to both calls, and assets that are not HTML keep their body and
            // policy unchanged.
            const std::string shim = shim_script(settings.token);
            body = inject_scripts(body, settings.platform_script, shim);
            policy = policy_with_scripts(policy, settings.platform_script, shim);
        }
        Response response =
            make_response(request, http::status::ok, asset->media_type, std::move(body));
        response.set("Content-Security-Policy", policy);
        return response;
    }

    // The window's picture scheme, for browser tests: the same answers, status and headers
    // in order, for the path after /ntimg (the query is not part of it).
    Response serve_picture(const Request& request, std::string picture_path) {
        // Starts with the step that may already hold the whole answer. Otherwise the pending fetch
        // is spawned on the application's runtime and this connection's thread blocks on the
        // future.
        auto store = web::thumbs::registered_picture_store(settings.app);
        // This thread may wait, so the first step (the whole answer for a cached picture)
        // runs here; only a fetch goes to the runtime.
        web::thumbs::PictureStep step = web::thumbs::first_picture_step(store.get(), picture_path);
        web::thumbs::PictureAnswer answer;
        if (auto* ready = std::get_if<web::thumbs::PictureAnswer>(&step)) {
            answer = std::move(*ready);
        } else {
            auto answered = spawn_future(
                settings.app.runtime(),
                web::thumbs::finish_picture_request(
                    std::move(store), std::get<web::thumbs::PendingPictureFetch>(std::move(step))));
            auto result = answered.get();
            // A fetch that ends in an error is answered as a plain 404, not as a server failure.
            answer = result ? std::move(*result) : web::thumbs::picture_response(404, {}, {});
        }
        Response response{static_cast<http::status>(answer.status), request.version()};
        // insert adds a field even when the name is already there, whereas set would replace the
        // earlier one; repeated headers and their order are kept.
        for (const auto& [name, value] : answer.headers) response.insert(name, value);
        response.body() = std::move(answer.body);
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        return response;
    }

    // Takes over the connection for the rest of its life.
    void stream_events(tcp::socket& socket) {
        // Connecting before the head is written means that an event published once the client has
        // seen the stream open is already queued for it. For the first client this call also runs
        // the on_first_client callback.
        const auto client = settings.events->connect();
        beast::error_code ec;
        // Carries no length, so the body lasts until the connection closes. The final line starts
        // with a colon, which makes it a comment that event-stream readers skip.
        const std::string_view head =
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/event-stream\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n"
            "\r\n"
            ": connected\n\n";
        asio::write(socket, asio::buffer(head), ec);
        while (!ec) {
            // Three outcomes: a message is sent on; no message from a dropped client ends the
            // stream; no message otherwise means the interval passed, and the comment written then
            // brings a vanished reader to light as a write error.
            if (auto message = client->next(k_keep_alive_interval))
                asio::write(socket, asio::buffer(*message), ec);
            else if (client->dropped())
                break;
            else
                asio::write(socket, asio::buffer(std::string_view(": keep-alive\n\n")), ec);
        }
        // Reached after a write error as well as after a drop, so the hub does not keep a queue
        // for a stream that has ended.
        settings.events->disconnect(client);
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

    // Picks the answer for one request. The order of the checks matters: the token comes first,
    // then the paths that take POST, and past the GET check everything is a read. No response is
    // returned only together with streams set to true, and serve_connection relies on that when it
    // dereferences the result.
    std::optional<Response> route(const Request& request, bool& streams) {
        // The target is split at the first question mark: "/events?token=abc" gives the path
        // "/events" and the query "token=abc". Without one, substr(0, npos) leaves the whole
        // target as the path.
        const std::string_view target = request.target();
        const auto question = target.find('?');
        const std::string_view path = target.substr(0, question);
        const std::string_view query =
            question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
        constexpr std::string_view k_ipc = "/ipc/";
        const bool ipc = path.starts_with(k_ipc);
        const bool get = request.method() == http::verb::get;

        // A page load and an EventSource cannot send headers; commands always can.
        if (!authorized(request, query, get && !ipc))
            return text_response(request, http::status::unauthorized, "Missing or wrong token");
        // Has to stand before the GET check below, which would turn this POST away; the GET form
        // of the same path follows after it.
        if (path == "/test/dialogs" && request.method() == http::verb::post)
            return answer_dialogs(request);
        if (ipc) {
            if (request.method() != http::verb::post)
                return text_response(request, http::status::method_not_allowed, "Use POST");
            return call_command(request, percent_decode(path.substr(k_ipc.size())));
        }
        if (!get)
            return text_response(request, http::status::method_not_allowed, "Use GET");
        if (path == "/test/dialogs")
            return answer_dialogs(request);
        if (path == "/test/commands") {
            // The list is turned into JSON under the lock, because other connections may be
            // appending to it.
            std::lock_guard lock(called_mutex);
            return json_response(request, http::status::ok, nlohmann::json(called).dump());
        }
        if (path == "/events") {
            streams = true;
            return std::nullopt;
        }
        constexpr std::string_view k_pictures = "/ntimg";
        // The slash must follow directly: "/ntimg/a" is served as the picture path "/a", while
        // "/ntimgs" falls through to the embedded pages.
        if (path.starts_with(k_pictures) && path.substr(k_pictures.size()).starts_with('/'))
            return serve_picture(request, std::string(path.substr(k_pictures.size())));
        return serve_page(request, path);
    }

    // Answers 413, then reads what the client still sends (up to a bound), as a client that
    // writes its whole body before it reads would otherwise see the connection reset.
    static void refuse_large_body(tcp::socket& socket) {
        // Here 11 is Beast's number for HTTP/1.1. It is fixed because the read failed and there is
        // no finished request to take a version from.
        Response response{http::status::payload_too_large, 11};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        // With the present limit of 2 * 256 MiB + 1 MiB the text says 513 MiB.
        response.body() = "The request body is larger than " +
                          std::to_string(k_max_request_body / (1024 * 1024)) + " MiB";
        response.keep_alive(false);
        response.prepare_payload();
        beast::error_code ec;
        http::write(socket, response, ec);
        // Closes only the sending side, which tells the client that the answer is complete while
        // its remaining body can still be read.
        socket.shutdown(tcp::socket::shutdown_send, ec);
        std::array<char, 64 * 1024> sink{};
        std::size_t drained = 0;
        // Stops when the client closes, as end of stream is reported through ec, or when the bound
        // is reached. The last read may pass the bound by less than one sink buffer.
        while (!ec && drained < k_max_drained_body)
            drained += socket.read_some(asio::buffer(sink), ec);
        socket.close(ec);
    }

    void serve_connection(tcp::socket socket) {
        // Lives across requests because a read may take in bytes of the next request; a buffer
        // made anew in each round would lose them.
        beast::flat_buffer buffer;
        beast::error_code ec;
        for (;;) {
            // A parser handles a single message, so each round needs a new one with the body limit
            // set again.
            http::request_parser<http::string_body> parser;
            parser.body_limit(k_max_request_body);
            http::read(socket, buffer, parser, ec);
            if (ec == http::error::body_limit) {
                refuse_large_body(socket);
                return;
            }
            // Also the ordinary end of a kept-alive connection, when the client closes instead of
            // sending another request.
            if (ec)
                break;
            const Request request = parser.release();
            // Counted only once the request has been read whole, so idle kept-alive connections do
            // not hold up wait_until_idle. It is counted until the answer has been written.
            in_flight.enter();
            bool streams = false;
            std::optional<Response> response;
            try {
                response = route(request, streams);
            } catch (const std::exception& e) {
                // An exception that left this thread would end the whole process, so it is turned
                // into a 500 for this one request.
                response = text_response(request, http::status::internal_server_error, e.what());
            }
            if (streams) {
                // Left before streaming starts: a stream can stay open for the whole run, and
                // counting it would make the host's wait at exit use up its full time.
                in_flight.leave();
                stream_events(socket);
                return;
            }
            http::write(socket, *response, ec);
            in_flight.leave();
            if (ec || !response->keep_alive())
                break;
        }
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

    // Leaves the loop only when the acceptor is closed; after any other accept error it tries
    // again, so one failed connection does not end the server.
    void accept_loop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            if (ec) {
                if (!acceptor.is_open())
                    return;
                continue;
            }
            // Replies go out in more than one write (header, body, event frames); without
            // this the second waits on the client's delayed acknowledgement.
            socket.set_option(tcp::no_delay(true), ec);
            try {
                // The socket moves into the thread, and the lambda is mutable so that it can be
                // moved on from there. Nothing joins these threads, so this State must stay alive
                // while any of them runs.
                std::thread([this, s = std::move(socket)]() mutable {
                    serve_connection(std::move(s));
                }).detach();
            } catch (const std::system_error&) {
                // No thread for it: the socket closes and the client sees the refusal.
            }
        }
    }
};

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here, where State is complete, as the unique_ptr in the header cannot delete an
// incomplete type.
HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::listen(ServerSettings settings,
                                                                           std::uint16_t port) {
    auto state = std::make_unique<State>(std::move(settings));
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    state->acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if those before it succeeded, so ec keeps the first failure for the
    // message below.
    if (!ec)
        state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        state->acceptor.bind(endpoint, ec);
    if (!ec)
        state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                               ec.message());
    // Uses new because make_unique cannot reach the private constructor.
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

// Asks the socket rather than repeating the requested number, so after listening on port 0 this is
// the port the system chose.
std::uint16_t HttpServer::port() const {
    return state_->acceptor.local_endpoint().port();
}

// To be called once, after listen() has succeeded. Clients that connect between the two wait in
// the listening socket's backlog.
void HttpServer::start() {
    std::thread([state = state_.get()] { state->accept_loop(); }).detach();
}

InFlight& HttpServer::in_flight() {
    return state_->in_flight;
}

}  // namespace nt::testhost
