// The capture channel's commands: the status of the browser connection, and its repair
// (register the host again, restart a server that failed to start).

#include <chrono>

#include "capture/capture_channel.hpp"
#include "capture/capture_server.hpp"
#include "capture/host_registration.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "records/capture_status_records.hpp"

namespace nt::commands {

namespace {

using shell::JsonText;

CommandResult<JsonText> status_answer(capture::ChannelState& channel) {
    return JsonText{records::respond_capture_status(
        capture::build_capture_status(channel, std::chrono::system_clock::now()))};
}

CommandResult<JsonText> get_capture_status(const AppHandle&,
                                           std::shared_ptr<shell::ChannelState> channel) {
    return status_answer(*channel);
}

boost::asio::awaitable<CommandResult<JsonText>> repair_capture(
    AppHandle app, std::shared_ptr<shell::ChannelState> channel) {
    auto job = [app, channel]() -> CommandResult<JsonText> {
        capture::register_native_host_and_emit_status(app, *channel);
        // A listening server is left alone: a second start would only fail on its own lock.
        if (capture::recorded_start_failure(*channel)) {
            if (auto db = app.states().get<shell::DbState>())
                capture::start_capture_pipe_server(app, std::move(db), channel);
        }
        return status_answer(*channel);
    };
    co_return co_await detail::run_on_pool<JsonText>(app, std::move(job));
}

}  // namespace

void add_capture_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(sync_command("get_capture_status", params(state<ChannelState>("state")),
                          &get_capture_status));
    rows.add(async_command("repair_capture", params(state<ChannelState>("state")),
                           &repair_capture));
}

}  // namespace nt::commands
