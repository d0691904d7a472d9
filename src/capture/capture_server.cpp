/*
 * Answers browser and assistant requests on a local socket, one line in and one line out per
 * connection. Starting loads the stored contacts, takes the socket lock, opens the listener and
 * spawns the accept loop, which gives each client of the same user a coroutine of its own. That
 * coroutine reads the line under a time limit and hands the library work to the blocking pool,
 * where the locks are taken. Once the job has returned and its locks are released, the coroutine
 * emits the events and writes the reply. A failed start is recorded in the channel state and shown
 * through the capture status.
 */
#include "capture/capture_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "assistant/assistant_requests.hpp"
#include "capture/extension_messages.hpp"
#include "capture/mcp_settings.hpp"
#include "core/runtime_asio.hpp"
#include "library_io/capture_connections.hpp"
#include "mcp_tools/tool_specs.hpp"
#include "platform/capture_socket.hpp"
#include "records/assistant_status.hpp"
#include "records/capture_status_records.hpp"
#include "shell/app_handle.hpp"
#include "shell/db_state.hpp"
#include "shell/desktop.hpp"
#include "shell/library_writes.hpp"
#include "shell/managed_states.hpp"

namespace nt::capture {

namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

// Covers the whole line, not each read, so a client that sends a byte now and then is still cut
// off after ten seconds.
constexpr auto k_line_timeout = std::chrono::seconds(10);
constexpr auto k_accept_pause = std::chrono::milliseconds(100);
constexpr std::size_t k_read_chunk = 8192;
constexpr std::string_view k_log_prefix = "Capture pipe: ";

// The bytes may lack a line feed if the client closed its side first. A timeout or failure means
// the request gets no reply.
struct LineRead {
    std::string bytes;
    bool timed_out = false;
    std::optional<std::string> failure;
};

// Up to the first line feed, the end of the data, or one byte past the limit.
asio::awaitable<void> read_request_bytes(Local::socket& socket, LineRead& out) {
    char chunk[k_read_chunk];
    for (;;) {
        // Shrinks near the limit: with 100 bytes left to it, at most 100 are read. It does not
        // reach zero inside the loop, because the check at the end returns once the limit is met.
        const std::size_t room = std::min(k_read_chunk, k_request_read_limit - out.bytes.size());
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(chunk, room), asio::as_tuple(asio::use_awaitable));
        const std::string_view got(chunk, n);
        const auto newline = got.find('\n');
        // Anything after the first line feed is dropped, as a connection carries a single request.
        if (newline != std::string_view::npos) {
            out.bytes.append(got.substr(0, newline + 1));
            co_return;
        }
        // Appended before the error is looked at, so what has arrived counts even when the data
        // ends without a line feed.
        out.bytes.append(got);
        if (ec == asio::error::eof)
            co_return;
        if (ec) {
            out.failure = ec.message();
            co_return;
        }
        // Returns without a failure; the caller sees from the length that the line is too long and
        // answers with an error.
        if (out.bytes.size() >= k_request_read_limit)
            co_return;
    }
}

asio::awaitable<LineRead> read_request_line(Local::socket& socket) {
    LineRead out;
    asio::steady_timer timer(socket.get_executor(), k_line_timeout);
    // Whichever finishes first cancels the other, and both have ended before this resumes, so the
    // reference to out stays valid. as_tuple turns errors into values; a read that threw would not
    // count as finished and the race would go on until the timer.
    auto done = co_await (read_request_bytes(socket, out) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (done.index() == 1)
        out.timed_out = true;
    co_return out;
}

// Carries the outcome from the pool thread back to the coroutine, which does the emitting and
// window handling.
struct Handled {
    std::string reply;
    std::optional<CaptureResult> captured;
    bool status_changed = false;
    bool show_window = false;
};

// A capture writes a bookmark: it waits out a bookmark import's transaction first, holding
// no lock. The other messages only read; the browser's contact they note is kept in memory
// when its save meets that transaction, and the next message saves it.
bool captures(const json::ReadResult<Message>& message) {
    // A message that failed to parse counts as reading only; its error reply is made by the
    // handler.
    return message && std::holds_alternative<CaptureMessage>(*message);
}

// Runs on a pool thread, as it may block on locks. The library lock comes first and
// connections_mutex second, the order ChannelState requires.
Handled handle_on_pool(shell::DbState& db, ChannelState& channel,
                       const json::ReadResult<Message>& message) {
    auto connection = captures(message) ? shell::lock_library_for_writing(db) : db.connection.lock();
    if (!connection)
        return {pipe_error_reply("database_error", k_database_unavailable), {}, false, false};
    // Declared after the connection and so destroyed before it, which ends its effect while the
    // library lock is still held.
    std::optional<shell::WithoutWriteWait> without_wait;
    if (db.beside_writers.active())
        without_wait.emplace(**connection);
    const std::lock_guard contacts(channel.connections_mutex);
    auto result = handle_extension_message(**connection, channel.connections, message,
                                           std::chrono::system_clock::now());
    return {std::move(result.reply), std::move(result.captured), result.status_changed,
            result.show_window};
}

// An assistant's tool that changes the library writes a bookmark: it waits out a bookmark
// import's transaction first, holding no lock. The other requests only read; the caller's
// contact they note is written again on its next request when it meets that transaction.
bool assistant_writes(const nlohmann::json& message) {
    // A message that is no object, names no tool as a string or names an unknown one counts as
    // reading, and is left to the handler to answer. The string check must precede get_ref, which
    // throws on another type.
    if (!message.is_object())
        return false;
    const auto tool = message.find("tool");
    if (tool == message.end() || !tool->is_string())
        return false;
    const mcp_tools::ToolSpec* spec = mcp_tools::find_tool_spec(tool->get_ref<const std::string&>());
    return spec != nullptr && spec->adds;
}

// An empty result means the request could not be run; the caller then closes the connection
// without a reply.
asio::awaitable<std::optional<std::string>> serve_assistant_request(shell::AppHandle app,
                                                                    std::shared_ptr<shell::DbState> db,
                                                                    nlohmann::json message) {
    BlockingPool* pool = app.services().blocking_pool();
    if (pool == nullptr) {
        write_capture_log(k_log_prefix, "no blocking pool to run the request on");
        co_return std::nullopt;
    }
    // Waiting here suspends the coroutine and occupies no pool thread. It must come before the
    // message is moved into the job.
    if (assistant_writes(message))
        co_await shell::wait_for_beside_writers(db);
    // The job owns the message and a share of the library state, since it runs on another thread.
    auto job = [db, message = std::move(message)]() { return handle_assistant_pipe_request(*db, message); };
    auto done = co_await run_blocking(*pool, std::move(job));
    if (!done) {
        write_capture_log(k_log_prefix, done.error().message);
        co_return std::nullopt;
    }
    // The job has returned, so the library and journal locks are free again before anything is
    // emitted.
    if (done->result.captured)
        emit_captured_bookmark(app, *done->result.captured);
    emit_bookmarks_updated(app, done->result.changed);
    if (done->status)
        app.emit("mcp-status", records::assistant::respond_mcp_status(*done->status));
    co_return std::move(done->result.reply);
}

// The parameters are taken by value because the coroutine is spawned and runs on after the accept
// loop has moved to its next client.
asio::awaitable<void> serve_capture_pipe_connection(shell::AppHandle app,
                                                    std::shared_ptr<shell::DbState> db,
                                                    std::shared_ptr<ChannelState> channel,
                                                    Local::socket socket) {
    const LineRead line = co_await read_request_line(socket);
    // Nothing usable was read, so the failure is logged and the connection closed unanswered.
    if (line.timed_out || line.failure) {
        write_capture_log(k_log_prefix, line.timed_out ? "no message" : *line.failure);
        co_return;
    }

    std::string reply;
    // Tested before parsing: a line over the limit may have been cut off by the reader. The count
    // includes the line feed.
    if (line.bytes.size() > k_max_request_line_bytes) {
        reply = pipe_error_reply("invalid_request", k_unknown_message);
    } else if (auto envelope = parse_json_Envelope(line.bytes); !envelope) {
        reply = pipe_error_reply("invalid_request", k_unknown_message);
    } else if (envelope->assistant) {
        auto answered = co_await serve_assistant_request(app, db, std::move(envelope->message));
        if (!answered)
            co_return;
        reply = std::move(*answered);
    } else {
        BlockingPool* pool = app.services().blocking_pool();
        if (pool == nullptr) {
            write_capture_log(k_log_prefix, "no blocking pool to run the request on");
            co_return;
        }
        // Like the assistant's wait, this has to look at the message before the job takes it.
        if (captures(*envelope->extension))
            co_await shell::wait_for_beside_writers(db);
        auto job = [db, channel, message = std::move(*envelope->extension)]() {
            return handle_on_pool(*db, *channel, message);
        };
        auto done = co_await run_blocking(*pool, std::move(job));
        if (!done) {
            write_capture_log(k_log_prefix, done.error().message);
            co_return;
        }
        if (done->captured)
            emit_captured_bookmark(app, *done->captured);
        // Building the status locks connections_mutex, which handle_on_pool holds while it works,
        // so this can only follow the finished job.
        if (done->status_changed)
            emit_capture_status(app, *channel);
        // There may be no desktop, in which case the request is still answered.
        if (done->show_window) {
            if (auto desktop = app.desktop())
                desktop->show_and_focus_main_window();
        }
        reply = std::move(done->reply);
    }
    // The line feed ends the reply for the client.
    reply += '\n';
    auto [ec, written] =
        co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    static_cast<void>(written);
    // By now the work is done, so a client that has left costs only its answer. A link sent again
    // with the same request id is then answered from its receipt.
    if (ec)
        write_capture_log(k_log_prefix, ec.message());
    // The client may have closed already, so an error here means nothing.
    boost::system::error_code ignored;
    socket.shutdown(Local::socket::shutdown_both, ignored);
}

// A peer whose user cannot be determined is treated as another user.
bool same_user(Local::socket& socket) {
    const auto uid = platform::peer_uid(socket.native_handle());
    return uid && *uid == ::geteuid();
}

asio::awaitable<void> accept_capture_pipe_clients(shell::AppHandle app,
                                                  std::shared_ptr<shell::DbState> db,
                                                  std::shared_ptr<ChannelState> channel,
                                                  std::shared_ptr<platform::UniqueFd> lock,
                                                  Local::acceptor acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Out of descriptors and the like: a pause keeps a lasting failure from
            // spinning while the loop keeps accepting.
            co_await sleep_for(k_accept_pause);
            continue;
        }
        // Another user's connection is dropped unanswered.
        if (!same_user(socket))
            continue;
        // Each client is served by its own coroutine, so a slow one does not hold up the next
        // accept, and an error that escapes it is logged without ending the loop.
        spawn(app.runtime(), serve_capture_pipe_connection(app, db, channel, std::move(socket)),
              [](TaskResult<void> result) {
                  if (!result)
                      write_capture_log(k_log_prefix, result.error().message);
              });
    }
    // The lock is held for as long as the loop runs.
    static_cast<void>(lock);
}

// Recording comes first because the emitted status is built from the channel state.
void record_failure_and_emit(const shell::AppHandle& app, ChannelState& channel,
                             std::string text) {
    record_server_start_result(channel, std::move(text));
    emit_capture_status(app, channel);
}

}  // namespace

// Takes the library lock, then the journal lock. If either cannot be had, the caller gets a
// database error as its reply, not a dropped connection.
AssistantHandled handle_assistant_pipe_request(shell::DbState& db, const nlohmann::json& message) {
    AssistantHandled out;
    auto connection = assistant_writes(message) ? shell::lock_library_for_writing(db) : db.connection.lock();
    if (!connection) {
        out.result.reply = pipe_error_reply("database_error", k_database_unavailable);
        return out;
    }
    std::optional<shell::WithoutWriteWait> without_wait;
    if (db.beside_writers.active())
        without_wait.emplace(**connection);
    auto journal = db.journal.lock();
    if (!journal) {
        out.result.reply = pipe_error_reply("database_error", k_database_unavailable);
        return out;
    }
    out.result = assistant::handle_assistant_tool_request(**connection, **journal, message,
                                                          std::chrono::system_clock::now());
    // Loaded while the library lock is still held, and only when the caller's contact was noted;
    // otherwise no "mcp-status" event follows.
    if (out.result.contact_noted)
        out.status = load_mcp_status(**connection);
    return out;
}

// The line is put together first and written in one call, so that lines from several threads do
// not mix.
void write_capture_log(std::string_view prefix, std::string_view text) {
    std::string line(prefix);
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void emit_capture_status(const shell::AppHandle& app, ChannelState& channel) {
    const auto status = build_capture_status(channel, std::chrono::system_clock::now());
    app.emit("capture-status", records::respond_capture_status(status));
}

// Each step that fails records its text, emits the status and returns, so the application runs on
// without a pipe server.
void start_capture_pipe_server(const shell::AppHandle& app, std::shared_ptr<shell::DbState> db,
                               std::shared_ptr<ChannelState> channel) {
    // A client that leaves before its answer must cost a logged line, not the process.
    ::signal(SIGPIPE, SIG_IGN);

    // Loaded before any client is accepted, since the assignment would overwrite contacts noted
    // earlier. If the library cannot be locked, the start goes on with the contacts already in
    // memory.
    if (auto connection = db->connection.lock()) {
        auto stored = library_io::load_capture_connections(**connection);
        const std::lock_guard contacts(channel->connections_mutex);
        channel->connections = std::move(stored);
    }

    // A folder that is not private is refused before anything is made in it.
    auto paths = platform::capture_socket_paths();
    if (!paths) {
        record_failure_and_emit(app, *channel, paths.error().message);
        return;
    }
    // Taken before the listener is opened and later handed to the accept loop, so it covers the
    // socket's whole time in use.
    auto lock = platform::take_capture_socket_lock(paths->lock);
    if (!lock) {
        write_capture_log(k_log_prefix, lock.error().message);
        record_failure_and_emit(app, *channel, lock.error().message);
        return;
    }
    auto listener = platform::listen_capture_socket(*paths);
    if (!listener) {
        write_capture_log(k_log_prefix, listener.error().message);
        record_failure_and_emit(app, *channel, listener.error().message);
        return;
    }
    Local::acceptor acceptor(io_context_of(app.runtime()));
    boost::system::error_code ec;
    acceptor.assign(Local(), listener->release(), ec);
    if (ec) {
        write_capture_log(k_log_prefix, ec.message());
        record_failure_and_emit(app, *channel, ec.message());
        return;
    }
    // Clears the failure of an earlier start, so the status emitted next no longer shows it.
    record_server_start_result(*channel, std::nullopt);
    emit_capture_status(app, *channel);
    auto held = std::make_shared<platform::UniqueFd>(std::move(*lock));
    spawn(app.runtime(),
          accept_capture_pipe_clients(app, std::move(db), channel, std::move(held),
                                      std::move(acceptor)),
          [](TaskResult<void> result) {
              if (!result)
                  write_capture_log(k_log_prefix, result.error().message);
          });
}

// Does nothing, and records no failure, when either state is not registered.
void start_capture_pipe_server_for(const shell::AppHandle& app) {
    auto db = app.states().get<shell::DbState>();
    auto channel = app.states().get<shell::ChannelState>();
    if (db && channel)
        start_capture_pipe_server(app, std::move(db), std::move(channel));
}

}  // namespace nt::capture
