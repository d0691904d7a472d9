#include "mcp/session.hpp"

#include <fcntl.h>

#include <array>
#include <deque>
#include <memory>
#include <set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "core/json_write.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/server_info.hpp"
#include "mcp_tools/tool_specs.hpp"

namespace nt::mcp {

namespace asio = boost::asio;

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(asio::io_context& io, asio::thread_pool& pool, const SessionOptions& options)
        : io_(io), pool_(pool), ask_(options.ask), input_(io, options.input_fd),
          output_(io, options.output_fd) {}

    ~Session() { release_streams(); }

    void start() { read_more(); }
    bool initialized() const { return initialized_; }
    int pending() const { return pending_; }

    // The descriptors are the process's standard streams: not ours to close.
    void release_streams() {
        static_cast<void>(input_.release());
        static_cast<void>(output_.release());
    }

private:
    void read_more() {
        input_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](
                                                          const boost::system::error_code& ec,
                                                          std::size_t n) {
            if (ec) {
                for (auto& line : self->splitter_.finish())
                    self->on_line(line);
                self->input_done_ = true;
                self->maybe_finish();
                return;
            }
            for (auto& line : self->splitter_.feed(std::string_view(self->buffer_.data(), n)))
                self->on_line(line);
            if (!self->ended_)
                self->read_more();
        });
    }

    void on_line(const LineSplitter::Line& line) {
        if (ended_)
            return;
        if (line.too_long) {
            send(error_line(nullptr, k_parse_error, "Parse error"));
            return;
        }
        Incoming in = read_incoming(line.text);
        switch (in.kind) {
        case Incoming::Kind::invalid:
            send(error_line(in.id, in.error_code,
                            in.error_code == k_parse_error ? "Parse error" : "Invalid Request"));
            return;
        case Incoming::Kind::response:
            return;
        case Incoming::Kind::notification:
            if (in.method == "notifications/cancelled")
                cancel(in.params);
            return;
        case Incoming::Kind::request:
            handle_request(std::move(in));
            return;
        }
    }

    void handle_request(Incoming in) {
        if (in.method == "initialize")
            return initialize(in);
        if (in.method == "ping")
            return send(result_line(in.id, "{}"));
        if (in.method == "tools/list")
            return list_tools(std::move(in.id));
        if (in.method == "tools/call")
            return call_tool(std::move(in));
        send(error_line(in.id, k_method_not_found, "Method not found"));
    }

    // The exchange of a cancelled request still runs to its end (the application may already
    // be changing the library), but its response is not sent.
    void cancel(const nlohmann::json& params) {
        if (!params.is_object())
            return;
        const auto id = params.find("requestId");
        if (id == params.end())
            return;
        const std::string key = id->dump();
        if (waiting_.contains(key))
            cancelled_.insert(key);
    }

    // Whether the answer to this request is still wanted; forgets the request either way.
    bool still_wanted(const nlohmann::json& id) {
        const std::string key = id.dump();
        waiting_.erase(key);
        return cancelled_.erase(key) == 0;
    }

    void initialize(const Incoming& in) {
        const nlohmann::json& params = in.params;
        const auto version = params.is_object() ? params.find("protocolVersion") : params.end();
        if (!params.is_object() || version == params.end() || !version->is_string()) {
            send(error_line(in.id, k_invalid_params, "Invalid params: protocolVersion"));
            return;
        }
        client_name_ = client_name_of(params);
        send(result_line(
            in.id, initialize_result_json(negotiate_protocol_version(version->get<std::string>()))));
        initialized_ = true;
    }

    void list_tools(nlohmann::json id) {
        waiting_.insert(id.dump());
        exchange(tools_list_message(client_name_), false,
                 [this, id = std::move(id)](const AppAnswer& answer) {
                     const Access level = list_level(answer);
                     adds_allowed_.note_list(level);
                     if (!still_wanted(id))
                         return;
                     json::JsonWriter w;
                     w.begin_object().key("tools").raw_value(mcp_tools::tool_list_json(level));
                     w.end_object();
                     send(result_line(id, w.text()));
                 });
    }

    void call_tool(Incoming in) {
        const nlohmann::json& params = in.params;
        const auto name = params.is_object() ? params.find("name") : params.end();
        if (!params.is_object() || name == params.end() || !name->is_string()) {
            send(error_line(in.id, k_invalid_params, "Invalid params: name"));
            return;
        }
        nlohmann::json arguments;
        if (const auto given = params.find("arguments"); given != params.end()) {
            if (!given->is_object() && !given->is_null()) {
                send(error_line(in.id, k_invalid_params, "Invalid params: arguments"));
                return;
            }
            arguments = *given;
        }
        waiting_.insert(in.id.dump());
        exchange(tool_call_message(client_name_, name->get_ref<const std::string&>(), arguments),
                 true, [this, id = std::move(in.id)](const AppAnswer& answer) {
                     if (!answer) {
                         if (still_wanted(id))
                             send(result_line(id, error_tool_result(answer.error())));
                         return;
                     }
                     if (adds_allowed_.note_call(answer_access(*answer)))
                         send(notification_line("notifications/tools/list_changed"));
                     if (!still_wanted(id))
                         return;
                     const CallOutcome outcome = answer_to_tool_result(*answer);
                     if (outcome.invalid_params)
                         send(error_line(id, k_invalid_params, *outcome.invalid_params));
                     else
                         send(result_line(id, outcome.tool_result));
                 });
    }

    // Runs the exchange on the blocking pool and hands its answer back to the protocol
    // thread.
    template <typename Then>
    void exchange(nlohmann::json message, bool may_start, Then then) {
        ++pending_;
        asio::post(pool_, [self = shared_from_this(), message = std::move(message), may_start,
                           then = std::move(then)]() mutable {
            AppAnswer answer = self->ask_(message, may_start);
            asio::post(self->io_, [self, answer = std::move(answer),
                                   then = std::move(then)]() mutable {
                --self->pending_;
                if (!self->ended_)
                    then(answer);
                self->maybe_finish();
            });
        });
    }

    void send(std::string line) {
        if (ended_)
            return;
        queue_.push_back(std::move(line));
        if (!writing_)
            write_next();
    }

    void write_next() {
        writing_ = true;
        asio::async_write(output_, asio::buffer(queue_.front()),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      std::size_t) {
                              self->writing_ = false;
                              self->queue_.pop_front();
                              if (ec) {
                                  // The assistant went away: the session is over.
                                  self->end();
                                  return;
                              }
                              if (!self->queue_.empty())
                                  self->write_next();
                              else
                                  self->maybe_finish();
                          });
    }

    void maybe_finish() {
        if (input_done_ && pending_ == 0 && queue_.empty() && !writing_)
            end();
    }

    void end() {
        if (ended_)
            return;
        ended_ = true;
        queue_.clear();
        io_.stop();
    }

    asio::io_context& io_;
    asio::thread_pool& pool_;
    AskApp ask_;
    asio::posix::stream_descriptor input_;
    asio::posix::stream_descriptor output_;
    std::array<char, 65536> buffer_{};
    LineSplitter splitter_;
    std::deque<std::string> queue_;
    bool writing_ = false;
    bool input_done_ = false;
    bool ended_ = false;
    bool initialized_ = false;
    int pending_ = 0;
    std::string client_name_;
    AddsAllowed adds_allowed_;
    // Requests waiting for the application and those of them the client cancelled, by the
    // compact text of their id.
    std::set<std::string> waiting_;
    std::set<std::string> cancelled_;
};

}  // namespace

int serve_session(const SessionOptions& options) {
    // Asio makes the descriptors non-blocking; a terminal or pipe shared with the program
    // that started this one must not keep that mode after the session.
    const int input_flags = ::fcntl(options.input_fd, F_GETFL);
    const int output_flags = ::fcntl(options.output_fd, F_GETFL);
    struct RestoreFlags {
        int fd, flags;
        ~RestoreFlags() {
            if (flags >= 0)
                static_cast<void>(::fcntl(fd, F_SETFL, flags));
        }
    } restore_input{options.input_fd, input_flags}, restore_output{options.output_fd, output_flags};
    asio::io_context io(1);
    auto* pool = new asio::thread_pool(options.blocking_threads);
    auto session = std::make_shared<Session>(io, *pool, options);
    // Answers of the blocking pool come back after the input may have ended; the session
    // stops the loop itself once everything asked is answered.
    auto work = asio::make_work_guard(io);
    session->start();
    io.run();
    const bool initialized = session->initialized();
    session->release_streams();
    if (session->pending() == 0) {
        pool->join();
        delete pool;
    } else {
        // An exchange still waiting for the application must not hold the exit, and its
        // answer has nobody to go to: its thread is left to end with the process.
        pool->stop();
    }
    return initialized ? 0 : 1;
}

}  // namespace nt::mcp
