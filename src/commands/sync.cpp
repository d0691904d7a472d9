// Sync with the person's other devices: turning it on and off, the group's devices, the
// status, the report and the account lookup. The bodies live with the sync service.

#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "sync_service/account_lookup.hpp"
#include "sync_service/commands.hpp"
#include "sync_service/report.hpp"
#include "sync_service/status.hpp"

namespace nt::commands {
namespace {

namespace asio = boost::asio;
using shell::AppHandle;
using shell::CommandResult;
using shell::JsonText;

// The state is looked up on each call and may be empty, in which case the caller gets an internal
// error and nothing is dereferenced. Unlike most handlers here, which return SyncStatus itself,
// this one builds the status and turns it into JSON text on the spot.
CommandResult<JsonText> get_sync_status(const AppHandle& app) {
    auto state = sync_service::sync_state_of(app);
    if (!state)
        return std::unexpected(internal_error("the sync state is not set up"));
    return JsonText{sync_service::sync_status_json(sync_service::build_sync_status(*state, app))};
}

// Returns a job instead of a result. The job holds its own copy of app, because the reference
// parameter may be gone by the time the job runs.
auto copy_sync_report(const AppHandle& app) {
    return [app]() -> CommandResult<std::string> { return sync_service::build_sync_report(app); };
}

// Takes app by value: a coroutine keeps its value parameters in its frame, while a reference could
// dangle once it suspends.
asio::awaitable<CommandResult<JsonText>> get_sync_account(AppHandle app) {
    auto account = co_await sync_service::get_sync_account(std::move(app));
    if (!account)
        co_return std::unexpected(std::move(account).error());
    co_return JsonText{sync_service::sync_account_json(*account)};
}

using sync_service::SyncStatus;

CommandResult<SyncStatus> disable_sync(const AppHandle& app) { return sync_service::disable_sync(app); }
CommandResult<SyncStatus> join_sync_again(const AppHandle& app) {
    return sync_service::join_sync_again(app);
}
// The device text belongs to this handler and is passed on by name, so it stays valid until the
// service call returns.
CommandResult<SyncStatus> approve_device(const AppHandle& app, std::string device) {
    return sync_service::approve_device(app, device);
}
CommandResult<SyncStatus> reject_device(const AppHandle& app, std::string device) {
    return sync_service::reject_device(app, device);
}
CommandResult<SyncStatus> remove_device(const AppHandle& app, std::string device) {
    return sync_service::remove_device(app, device);
}
// Both texts have the same type, so swapping them would still compile. The device comes first and
// the new name second, here and in the row that registers the command.
CommandResult<SyncStatus> rename_device(const AppHandle& app, std::string device, std::string name) {
    return sync_service::rename_device(app, device, name);
}
CommandResult<SyncStatus> request_main(const AppHandle& app) { return sync_service::request_main(app); }
// One command carries both answers: allow is true to accept and false to refuse.
CommandResult<SyncStatus> answer_main_request(const AppHandle& app, bool allow) {
    return sync_service::answer_main_request(app, allow);
}
CommandResult<SyncStatus> sync_now(const AppHandle& app) { return sync_service::sync_now(app); }
CommandResult<SyncStatus> dismiss_sync_notice(const AppHandle& app, std::string id) {
    return sync_service::dismiss_sync_notice(app, id);
}

// An absent name travels on as an empty optional, so the service can tell it from an empty text.
asio::awaitable<CommandResult<SyncStatus>> enable_sync(AppHandle app, std::optional<std::string> name) {
    co_return co_await sync_service::enable_sync(std::move(app), std::move(name));
}
asio::awaitable<CommandResult<std::string>> send_start_over_code(AppHandle app) {
    co_return co_await sync_service::send_start_over_code(std::move(app));
}
asio::awaitable<CommandResult<SyncStatus>> start_over(AppHandle app, std::string code) {
    co_return co_await sync_service::start_over(std::move(app), std::move(code));
}
// Waits up to half a second for the log writer, which is no work for the runtime's threads.
asio::awaitable<CommandResult<void>> reveal_sync_log(AppHandle app) {
    // The job has its own copy of app, since it runs apart from this coroutine's thread.
    co_return co_await run_blocking_job(app, [app] { return sync_service::reveal_sync_log(app); });
}

}  // namespace

// Each row ties a command name to a handler, and its params follow the order of the handler's
// arguments after app, which is not listed. The kind of row follows the handler's shape:
// sync_command for a direct result, pool_command for a returned job, async_command for an
// awaitable.
void add_sync_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(sync_command("answer_main_request", params(boolean("allow")), &answer_main_request));
    rows.add(sync_command("approve_device", params(text("device")), &approve_device));
    rows.add(pool_command("copy_sync_report", params(), &copy_sync_report));
    rows.add(sync_command("disable_sync", params(), &disable_sync));
    rows.add(sync_command("dismiss_sync_notice", params(text("id")), &dismiss_sync_notice));
    // optional_text matches the std::optional argument of enable_sync; the plain text parameters
    // go with std::string arguments.
    rows.add(async_command("enable_sync", params(optional_text("name")), &enable_sync));
    rows.add(async_command("get_sync_account", params(), &get_sync_account));
    rows.add(sync_command("get_sync_status", params(), &get_sync_status));
    rows.add(sync_command("join_sync_again", params(), &join_sync_again));
    rows.add(sync_command("reject_device", params(text("device")), &reject_device));
    rows.add(sync_command("remove_device", params(text("device")), &remove_device));
    rows.add(sync_command("rename_device", params(text("device"), text("name")), &rename_device));
    rows.add(sync_command("request_main", params(), &request_main));
    rows.add(async_command("reveal_sync_log", params(), &reveal_sync_log));
    rows.add(async_command("send_start_over_code", params(), &send_start_over_code));
    rows.add(async_command("start_over", params(text("code")), &start_over));
    rows.add(sync_command("sync_now", params(), &sync_now));
}

}  // namespace nt::commands
