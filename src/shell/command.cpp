#include "shell/command.hpp"

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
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
    if (command.prepare_job) {
        std::expected<CommandWork, Answer> work = std::unexpected(Answer{});
        try {
            work = command.prepare_job(call.app, call.args);
        } catch (const std::exception& e) {
            work = std::unexpected(detail::answer_from_error(internal_error(e.what())));
        } catch (...) {
            work = std::unexpected(detail::answer_from_unknown_exception());
        }
        if (!work) {
            std::move(call.responder).answer(std::move(work).error());
            return;
        }
        BlockingPool* pool = call.app.services().blocking_pool();
        if (!call.run_job && pool == nullptr) {
            std::move(call.responder)
                .answer(detail::answer_from_error(
                    internal_error("no blocking pool to run the command on")));
            return;
        }
        // The job answers from the thread that runs it; the responder hands the answer to
        // wherever the call came from (the window's loop, a host connection).
        std::move_only_function<void()> job =
            [work = std::move(*work), responder = std::move(call.responder)]() mutable {
                std::move(responder).answer(work());
            };
        if (call.run_job)
            call.run_job(std::move(job));
        else
            pool->post(std::move(job));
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
