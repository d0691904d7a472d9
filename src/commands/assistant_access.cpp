// What AI assistants may do with the library, and how to set them up.

#include <utility>

#include "capture/mcp_settings.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "mcp_tools/tool_args.hpp"
#include "records/assistant_status.hpp"
#include "records/file_replies.hpp"

namespace nt::commands {

namespace {

using shell::JsonText;

CommandResult<JsonText> get_mcp_setup(const AppHandle&) {
    auto server = capture::mcp_server_exe_path();
    if (!server)
        return std::unexpected(internal_error(std::move(server.error())));
    return JsonText{records::serialize_mcp_setup(capture::build_mcp_setup(*server))};
}

boost::asio::awaitable<CommandResult<JsonText>> get_mcp_status(AppHandle app,
                                                               std::shared_ptr<DbState> state) {
    auto job = [](db::Connection& c) -> db::DbResult<JsonText> {
        return JsonText{records::assistant::respond_mcp_status(capture::load_mcp_status(c))};
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// The pipe server reads the level at every assistant request, so the change holds from
// the next one on.
boost::asio::awaitable<CommandResult<JsonText>> set_mcp_access(AppHandle app,
                                                               std::shared_ptr<DbState> state,
                                                               capture::Access access) {
    auto job = [access](db::Connection& c) -> db::DbResult<JsonText> {
        NT_TRY(capture::save_mcp_access_setting(c, access));
        return JsonText{records::assistant::respond_mcp_status(capture::load_mcp_status(c))};
    };
    auto status = co_await run_library_job(app, std::move(state), std::move(job));
    if (status)
        app.emit("mcp-status", status->text);
    co_return status;
}

}  // namespace

void add_assistant_access_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(sync_command("get_mcp_setup", params(), &get_mcp_setup));
    rows.add(async_command("get_mcp_status", params(db()), &get_mcp_status));
    rows.add(async_command("save_mcpb", params(), later));
    rows.add(async_command(
        "set_mcp_access",
        params(db(),
               enumeration("access", "Access", &mcp_tools::deserialize_Access_from_value)),
        &set_mcp_access));
}

}  // namespace nt::commands
