// What AI assistants may do with the library, and how to set them up.

#include <system_error>
#include <utility>

#include "assistant/mcpb_bundle.hpp"
#include "capture/mcp_settings.hpp"
#include "commands/file_dialogs.hpp"
#include "commands/frame.hpp"
#include "core/json_write.hpp"
#include "library_io/library_files.hpp"
#include "platform/folders.hpp"
#include "commands/registration.hpp"
#include "mcp_tools/tool_args.hpp"
#include "records/assistant_status.hpp"
#include "records/file_replies.hpp"

namespace nt::commands {

namespace {

using shell::JsonText;
namespace fs = std::filesystem;

// Null when nothing was saved, else the saved file's name.
std::string serialize_save_mcpb_response(const std::optional<std::string>& name) {
    // The literal `null` is already valid JSON, so a cancelled dialog needs no writer.
    if (!name)
        return "null";
    std::string out;
    // The name goes through the JSON writer because it may hold characters that need escaping:
    // `a"b.mcpb` is answered as `"a\"b.mcpb"`.
    json::write_json_string_value(out, *name);
    return out;
}

// The bundle carries a copy of the tool server program, so the program must be there
// before the person is asked where to put the file.
boost::asio::awaitable<CommandResult<JsonText>> save_mcpb(AppHandle app) {
    auto server = capture::mcp_server_exe_path();
    if (!server)
        co_return std::unexpected(internal_error(std::move(server.error())));
    // The overload with an error code does not throw. A lookup that fails counts as not found, so
    // it gets the same `server_missing` answer as an absent program.
    std::error_code ec;
    if (!fs::exists(*server, ec))
        co_return std::unexpected(command_error_with_reason(
            ErrorCode::not_found, ErrorReason::server_missing, "noraltac-mcp is not next to the app"));

    shell::FileDialog dialog;
    dialog.kind = shell::FileDialog::Kind::save;
    dialog.filters = {shell::FileFilter{"Claude Desktop", {"mcpb"}}};
    dialog.proposed_name = std::string(assistant::k_bundle_file_name);
    dialog.starting_folder = platform::downloads_folder();
    auto chosen = co_await choose_file(app, std::move(dialog));
    // `chosen` has two layers: no value is a failed dialog and becomes an error, an empty optional
    // is a cancel and becomes `null`, and only past both checks may `**chosen` be read.
    if (!chosen)
        co_return std::unexpected(std::move(chosen.error()));
    if (!*chosen)
        co_return JsonText{serialize_save_mcpb_response(std::nullopt)};
    const fs::path destination = **chosen;
    // The job owns copies of both paths, since it runs on another thread while this coroutine is
    // suspended.
    auto job = [server = *server, destination]() -> CommandResult<void> {
        auto built = assistant::build_mcpb_bundle(server, destination);
        if (!built)
            return std::unexpected(internal_error(std::move(built.error())));
        return {};
    };
    auto built = co_await run_blocking_job(app, std::move(job));
    // One check is enough: the job's own CommandResult comes back merged with the runner's, so
    // this covers both a job that could not run and a bundle that could not be built.
    if (!built)
        co_return std::unexpected(std::move(built.error()));
    // Showing it is a courtesy: the file is saved either way.
    if (auto desktop = app.desktop())
        static_cast<void>(desktop->show_file_selected(destination));
    co_return JsonText{serialize_save_mcpb_response(library_io::file_name_text(destination))};
}

// Touches neither the library nor the disk lookup that `save_mcpb` does: the setup text is built
// from the path alone, whether or not a program is there.
CommandResult<JsonText> get_mcp_setup(const AppHandle&) {
    auto server = capture::mcp_server_exe_path();
    if (!server)
        return std::unexpected(internal_error(std::move(server.error())));
    return JsonText{records::serialize_mcp_setup(capture::build_mcp_setup(*server))};
}

boost::asio::awaitable<CommandResult<JsonText>> get_mcp_status(AppHandle app,
                                                               std::shared_ptr<DbState> state) {
    // The status is read from the library connection, so the read has to run as a library job and
    // not here.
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
    // Saving and reading back happen in one job, so the answer shows what the library now holds
    // rather than echoing the request. If saving fails, NT_TRY leaves the job at once and no
    // status is read.
    auto job = [access](db::Connection& c) -> db::DbResult<JsonText> {
        NT_TRY(capture::save_mcp_access_setting(c, access));
        return JsonText{records::assistant::respond_mcp_status(capture::load_mcp_status(c))};
    };
    auto status = co_await run_library_job(app, std::move(state), std::move(job));
    // Sent only after a successful save, with the same text as the reply, so listeners and the
    // caller see the same status.
    if (status)
        app.emit("mcp-status", status->text);
    co_return status;
}

}  // namespace

// The entries in `params` must follow the order and types of the handler's parameters after the
// AppHandle: `set_mcp_access` takes the library state first and the level second, and so does its
// row.
void add_assistant_access_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(sync_command("get_mcp_setup", params(), &get_mcp_setup));
    rows.add(async_command("get_mcp_status", params(db()), &get_mcp_status));
    rows.add(async_command("save_mcpb", params(), &save_mcpb));
    rows.add(async_command(
        "set_mcp_access",
        params(db(),
               enumeration("access", "Access", &mcp_tools::deserialize_Access_from_value)),
        &set_mcp_access));
}

}  // namespace nt::commands
