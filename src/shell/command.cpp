#include "shell/command.hpp"

#include <nlohmann/json.hpp>

#include "core/runtime_asio.hpp"

namespace nt::shell {

std::string not_available_message(std::string_view command) {
    std::string m(command);
    m += " is not available in this build yet";
    return m;
}

namespace detail {

std::string state_not_managed_text(std::string_view key, std::string_view command) {
    std::string m = "state not managed for field `";
    m += key;
    m += "` on command `";
    m += command;
    m += "`. You must call `.manage()` before using this command";
    return m;
}

Answer answer_from_error(const CommandError& error) {
    try {
        return Answer::reject(command_error_to_json(error));
    } catch (const std::exception& e) {
        return reject_with_text(e.what());
    }
}

Answer answer_from_exception(const std::exception& e) {
    return reject_with_text(e.what());
}

Answer answer_from_unknown_exception() {
    return answer_from_error(internal_error("the command failed with an unknown exception"));
}

}  // namespace detail

void run_command(const Command& command, Call&& call) {
    if (command.mode == CommandMode::sync) {
        // Bodies catch their own exceptions; this also covers taking the parameters, so
        // that nothing thrown reaches the bridge and the call is still answered.
        Answer answer;
        try {
            answer = command.run_sync(call.app, call.args);
        } catch (const std::exception& e) {
            answer = detail::answer_from_error(internal_error(e.what()));
        } catch (...) {
            answer = detail::answer_from_unknown_exception();
        }
        std::move(call.responder).answer(std::move(answer));
        return;
    }
    // The task owns the call from here; nothing keeps its handle, so nothing waits for
    // it or cancels it.
    Runtime& runtime = call.app.runtime();
    spawn(runtime, command.run_async(std::move(call.app), std::move(call.args)),
          [responder = std::move(call.responder)](TaskResult<Answer> result) mutable {
              if (result)
                  std::move(responder).answer(std::move(*result));
              else
                  std::move(responder).answer(
                      detail::answer_from_error(internal_error(std::move(result.error().message))));
          });
}

}  // namespace nt::shell
