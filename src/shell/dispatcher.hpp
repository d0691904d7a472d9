#pragma once

// The one handler of the page's command calls. The bridge delivers each call with its
// name, arguments and responder; a known command answers through the responder exactly
// once, an unknown name is left to the bridge to answer.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "shell/app_handle.hpp"

namespace nt::shell {

// The arguments of one call: the parsed JSON value the page sent (an object, empty when
// the command has none), or the sign that the call carried raw bytes instead.
class CallArgs {
  public:
    // An empty object.
    CallArgs();
    explicit CallArgs(nlohmann::json value);
    static CallArgs bytes_payload();

    CallArgs(CallArgs&&) noexcept;
    CallArgs& operator=(CallArgs&&) noexcept;
    ~CallArgs();

    bool is_bytes_payload() const { return json_ == nullptr; }
    json::CommandArgs view() const;

  private:
    struct Bytes {};
    explicit CallArgs(Bytes);
    std::unique_ptr<nlohmann::json> json_;
};

// One answer to the page: resolved with the JSON text of the result, or rejected with a
// JSON value (a CommandError object, or a string for failures of the mechanism).
struct Answer {
    bool resolved = false;
    std::string json;

    static Answer resolve(std::string json_text) { return {true, std::move(json_text)}; }
    static Answer reject(std::string json_value_text) {
        return {false, std::move(json_value_text)};
    }
    friend bool operator==(const Answer&, const Answer&) = default;
};

// A rejection whose value is the text as a JSON string.
Answer reject_with_text(std::string_view text);

// Answers the page's pending call. One-shot: the first answer consumes it and any later
// one is ignored.
class Responder {
  public:
    using Send = std::move_only_function<void(Answer)>;

    Responder() = default;
    explicit Responder(Send send) : send_(std::move(send)) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;

    void resolve(std::string json_text) && {
        std::move(*this).answer(Answer::resolve(std::move(json_text)));
    }
    void reject(std::string json_value_text) && {
        std::move(*this).answer(Answer::reject(std::move(json_value_text)));
    }
    void answer(Answer answer) &&;

    bool pending() const { return static_cast<bool>(send_); }

  private:
    Send send_;
};

// Runs a pool command's job (which answers the call itself) somewhere it may block.
using JobRunner = std::move_only_function<void(std::move_only_function<void()> job)>;

// A call as the bridge delivers it.
struct Call {
    std::string name;
    CallArgs args;
    Responder responder;
    AppHandle app;
    // Where a pool command's job runs: empty for the blocking pool. A caller whose own
    // thread may wait (a test-host connection) runs it there, after dispatching, and so
    // saves the hand-over to a pool thread and back.
    JobRunner run_job = nullptr;
};

// Runs a known command and returns true: a synchronous one has answered when this
// returns, an asynchronous one answers from its task on the runtime. An unknown name is
// dropped unanswered and gives false. Defined beside the command table
// (commands/command_table.cpp), which is built from every family's rows.
bool dispatch_command(Call&& call);

// The bridge's rejection text for an unknown name: "Command <name> not found".
std::string command_not_found_text(std::string_view name);

}  // namespace nt::shell
