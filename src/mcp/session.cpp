#include "mcp/session.hpp"

#include <fcntl.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/request_envelope.hpp"
#include "mcp/server_info.hpp"
#include "mcp_tools/tool_specs.hpp"

namespace nt::mcp {

namespace asio = boost::asio;

namespace {

// Where an answer goes: straight out as a line, or into its place in a batch's answer,
// which leaves as one line once every request of the batch is answered.
struct Batch {
    std::vector<std::optional<std::string>> answers;
    std::size_t open = 0;
};
struct Reply {
    std::shared_ptr<Batch> batch;
    std::size_t slot = 0;
};

// How the session speaks, decided by its first exchanges: initialize (or any request
// without an envelope) settles on a negotiated revision; an enveloped request on the
// envelope revisions. A server/discover alone settles nothing: the client may still fall
// back to initialize when it speaks no revision the discover answer names.
enum class Era : std::uint8_t { opening, probed, negotiated, envelope };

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
    static constexpr std::size_t k_max_subscriptions = 1024;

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
        auto parsed = json::parse_json(line.text);
        if (!parsed) {
            send(error_line(nullptr, k_parse_error, "Parse error"));
            return;
        }
        if (parsed->is_array() && era_ == Era::negotiated && accepts_batches(protocol_version_))
            return on_batch(std::move(*parsed));
        on_message(read_incoming_value(std::move(*parsed)), Reply{});
    }

    // A batch is answered by one array of the answers to its requests, in their order;
    // notifications and responses in it get none, and a batch of only those no line at all.
    void on_batch(nlohmann::json batch) {
        if (batch.empty()) {
            send(error_line(nullptr, k_invalid_request, "Invalid Request"));
            return;
        }
        std::vector<Incoming> messages;
        messages.reserve(batch.size());
        auto answers = std::make_shared<Batch>();
        for (auto& element : batch) {
            messages.push_back(read_incoming_value(std::move(element)));
            const auto kind = messages.back().kind;
            if (kind == Incoming::Kind::request || kind == Incoming::Kind::invalid)
                ++answers->open;
        }
        answers->answers.resize(answers->open);
        std::size_t slot = 0;
        for (auto& in : messages) {
            const auto kind = in.kind;
            const bool answered =
                kind == Incoming::Kind::request || kind == Incoming::Kind::invalid;
            // The handshake is never part of a batch.
            if (kind == Incoming::Kind::request && in.method == "initialize") {
                respond(Reply{answers, slot++},
                        error_json(in.id, k_invalid_request, "Invalid Request"));
                continue;
            }
            on_message(std::move(in), answered ? Reply{answers, slot++} : Reply{});
        }
    }

    void on_message(Incoming in, const Reply& reply) {
        switch (in.kind) {
        case Incoming::Kind::invalid:
            respond(reply, error_json(in.id, in.error_code,
                                      in.error_code == k_parse_error ? "Parse error"
                                                                     : "Invalid Request"));
            return;
        case Incoming::Kind::response:
            return;
        case Incoming::Kind::notification:
            if (in.method == "notifications/cancelled")
                cancel(in.params);
            return;
        case Incoming::Kind::request:
            handle_request(std::move(in), reply);
            return;
        }
    }

    void handle_request(Incoming in, const Reply& reply) {
        const bool claim = has_envelope_claim(in.params);
        if (era_ == Era::envelope) {
            if (in.method == "initialize" && !claim) {
                // Settled on the envelope revisions: no falling back to the handshake.
                const auto asked = initialize_version(in.params);
                return respond(reply, error_json(in.id, k_unsupported_protocol_version,
                                                 unsupported_version_message(asked),
                                                 unsupported_version_data(asked)));
            }
            return handle_envelope_request(std::move(in), reply);
        }
        if (era_ == Era::negotiated)
            return handle_negotiated_request(std::move(in), reply);
        // Opening or probed: the request decides.
        if (!claim || (in.method == "initialize" && !has_valid_envelope(in.params))) {
            era_ = Era::negotiated;
            return handle_negotiated_request(std::move(in), reply);
        }
        handle_envelope_request(std::move(in), reply);
    }

    static std::optional<std::string> initialize_version(const nlohmann::json& params) {
        const auto version = params.is_object() ? params.find("protocolVersion") : params.end();
        if (version == params.end() || !version->is_string())
            return std::nullopt;
        return version->get<std::string>();
    }

    void handle_negotiated_request(Incoming in, const Reply& reply) {
        if (in.method == "initialize")
            return initialize(in, reply);
        if (in.method == "ping")
            return respond(reply, result_json(in.id, "{}"));
        if (in.method == "tools/list")
            return list_tools(std::move(in.id), client_name_, reply);
        if (in.method == "tools/call")
            return call_tool(std::move(in), client_name_, reply);
        respond(reply, error_json(in.id, k_method_not_found, "Method not found"));
    }

    // Every request of the envelope revisions names its revision and the client's
    // capabilities; the client's name comes with each one instead of once.
    void handle_envelope_request(Incoming in, const Reply& reply) {
        const bool served = in.method == "server/discover" || in.method == "tools/list" ||
                            in.method == "tools/call" || in.method == "subscriptions/listen";
        if (!has_envelope_claim(in.params)) {
            if (!served)
                return respond(reply, error_json(in.id, k_method_not_found, "Method not found"));
            return respond(reply, error_json(in.id, k_invalid_params, k_missing_envelope));
        }
        if (auto issue = envelope_issue(*request_meta(in.params))) {
            return respond(reply, error_json(in.id, k_invalid_params,
                                             envelope_issue_message(*issue),
                                             envelope_issue_data(*issue)));
        }
        const auto version = envelope_version(in.params);
        if (!version || !is_served_envelope_revision(*version)) {
            return respond(reply, error_json(in.id, k_unsupported_protocol_version,
                                             unsupported_version_message(version),
                                             unsupported_version_data(version)));
        }
        initialized_ = true;
        if (in.method == "server/discover") {
            if (era_ == Era::opening)
                era_ = Era::probed;
            return respond(reply, result_json(in.id, stamp_result(discover_result_json(), true)));
        }
        era_ = Era::envelope;
        const std::string client = envelope_client_name(in.params);
        if (in.method == "tools/list")
            return list_tools(std::move(in.id), client, reply);
        if (in.method == "tools/call")
            return call_tool(std::move(in), client, reply);
        if (in.method == "subscriptions/listen")
            return listen(in, reply);
        respond(reply, error_json(in.id, k_method_not_found, "Method not found"));
    }

    // A subscription stays open until the client cancels it; it is never answered but by
    // the notifications it asked for, each carrying its id.
    void listen(const Incoming& in, const Reply& reply) {
        const auto filter = read_listen_filter(in.params);
        if (!filter) {
            return respond(reply, error_json(in.id, k_invalid_params,
                                             "Invalid params: 'notifications' is required and "
                                             "must be a valid SubscriptionFilter"));
        }
        const std::string key = in.id.dump();
        if (!subscriptions_.contains(key) && subscriptions_.size() >= k_max_subscriptions)
            return respond(reply, error_json(in.id, k_internal_error, "Subscription limit reached"));
        // Only the tool list changes here.
        const ListenFilter honoured{filter->tools_list_changed};
        subscriptions_[key] = Subscription{in.id, honoured};
        send(listen_acknowledged_json(in.id, honoured) + "\n");
    }

    // The exchange of a cancelled request still runs to its end (the application may already
    // be changing the library), but its response is not sent. A cancelled subscription ends.
    void cancel(const nlohmann::json& params) {
        if (!params.is_object())
            return;
        const auto id = params.find("requestId");
        if (id == params.end())
            return;
        const std::string key = id->dump();
        if (subscriptions_.erase(key) > 0)
            return;
        if (waiting_.contains(key))
            cancelled_.insert(key);
    }

    // Whether the answer to this request is still wanted; forgets the request either way.
    bool still_wanted(const nlohmann::json& id) {
        const std::string key = id.dump();
        waiting_.erase(key);
        return cancelled_.erase(key) == 0;
    }

    void initialize(const Incoming& in, const Reply& reply) {
        const auto version = initialize_version(in.params);
        if (!version) {
            respond(reply, error_json(in.id, k_invalid_params, "Invalid params: protocolVersion"));
            return;
        }
        client_name_ = client_name_of(in.params);
        protocol_version_ = negotiate_protocol_version(*version);
        respond(reply, result_json(in.id, initialize_result_json(protocol_version_)));
        initialized_ = true;
    }

    // Results of the envelope revisions say they are complete and who answered.
    std::string result_of(std::string_view result, bool cacheable) const {
        return era_ == Era::envelope ? stamp_result(result, cacheable) : std::string(result);
    }

    void list_tools(nlohmann::json id, std::string client, const Reply& reply) {
        waiting_.insert(id.dump());
        exchange(tools_list_message(client), false,
                 [this, id = std::move(id), reply](const AppAnswer& answer) {
                     const Access level = list_level(answer);
                     adds_allowed_.note_list(level);
                     if (!still_wanted(id))
                         return drop(reply);
                     json::JsonWriter w;
                     w.begin_object().key("tools").raw_value(mcp_tools::tool_list_json(level));
                     w.end_object();
                     respond(reply, result_json(id, result_of(w.text(), true)));
                 });
    }

    void call_tool(Incoming in, std::string client, const Reply& reply) {
        const nlohmann::json& params = in.params;
        const auto name = params.is_object() ? params.find("name") : params.end();
        if (!params.is_object() || name == params.end() || !name->is_string()) {
            respond(reply, error_json(in.id, k_invalid_params, "Invalid params: name"));
            return;
        }
        nlohmann::json arguments;
        if (const auto given = params.find("arguments"); given != params.end()) {
            if (!given->is_object() && !given->is_null()) {
                respond(reply, error_json(in.id, k_invalid_params, "Invalid params: arguments"));
                return;
            }
            arguments = *given;
        }
        const bool refusals_as_tool_errors =
            era_ == Era::envelope || refused_arguments_are_tool_errors(protocol_version_);
        waiting_.insert(in.id.dump());
        exchange(tool_call_message(client, name->get_ref<const std::string&>(), arguments), true,
                 [this, id = std::move(in.id), reply,
                  refusals_as_tool_errors](const AppAnswer& answer) {
                     if (!answer) {
                         if (!still_wanted(id))
                             return drop(reply);
                         respond(reply,
                                 result_json(id, result_of(error_tool_result(answer.error()), false)));
                         return;
                     }
                     if (adds_allowed_.note_call(answer_access(*answer)))
                         tools_list_changed();
                     if (!still_wanted(id))
                         return drop(reply);
                     const CallOutcome outcome =
                         answer_to_tool_result(*answer, refusals_as_tool_errors);
                     if (outcome.invalid_params)
                         respond(reply, error_json(id, k_invalid_params, *outcome.invalid_params));
                     else
                         respond(reply, result_json(id, result_of(outcome.tool_result, false)));
                 });
    }

    // A negotiated session hears of the change unasked; an envelope session only on the
    // subscriptions that asked for it.
    void tools_list_changed() {
        static constexpr std::string_view method = "notifications/tools/list_changed";
        if (era_ != Era::envelope)
            return send(notification_line(method));
        for (const auto& [key, subscription] : subscriptions_) {
            if (subscription.filter.tools_list_changed)
                send(subscription_notification_json(subscription.id, method) + "\n");
        }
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

    void respond(const Reply& reply, std::string message) {
        if (!reply.batch) {
            message += '\n';
            return send(std::move(message));
        }
        reply.batch->answers[reply.slot] = std::move(message);
        close_slot(*reply.batch);
    }

    // A request of a batch that gets no answer (it was cancelled).
    void drop(const Reply& reply) {
        if (reply.batch)
            close_slot(*reply.batch);
    }

    void close_slot(Batch& batch) {
        if (--batch.open > 0)
            return;
        std::string line;
        for (const auto& answer : batch.answers) {
            if (!answer)
                continue;
            line += line.empty() ? '[' : ',';
            line += *answer;
        }
        if (line.empty())
            return;
        line += "]\n";
        send(std::move(line));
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

    struct Subscription {
        nlohmann::json id;
        ListenFilter filter;
    };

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
    Era era_ = Era::opening;
    // The revision initialize settled on; empty before.
    std::string protocol_version_;
    std::string client_name_;
    AddsAllowed adds_allowed_;
    // Requests waiting for the application and those of them the client cancelled, by the
    // compact text of their id.
    std::set<std::string> waiting_;
    std::set<std::string> cancelled_;
    // Open subscriptions of an envelope session, by the compact text of their id.
    std::map<std::string, Subscription> subscriptions_;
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
