// Sync with the person's other devices: the status, the report and the account lookup; the
// other rows come with the rest of the sync service.

#include "commands/registration.hpp"
#include "sync_service/account_lookup.hpp"
#include "sync_service/report.hpp"
#include "sync_service/status.hpp"

namespace nt::commands {
namespace {

namespace asio = boost::asio;
using shell::AppHandle;
using shell::CommandResult;
using shell::JsonText;

CommandResult<JsonText> get_sync_status(const AppHandle& app) {
    auto state = sync_service::sync_state_of(app);
    if (!state)
        return std::unexpected(internal_error("the sync state is not set up"));
    return JsonText{sync_service::sync_status_json(sync_service::build_sync_status(*state, app))};
}

auto copy_sync_report(const AppHandle& app) {
    return [app]() -> CommandResult<std::string> { return sync_service::build_sync_report(app); };
}

asio::awaitable<CommandResult<JsonText>> get_sync_account(AppHandle app) {
    auto account = co_await sync_service::get_sync_account(std::move(app));
    if (!account)
        co_return std::unexpected(std::move(account).error());
    co_return JsonText{sync_service::sync_account_json(*account)};
}

}  // namespace

void add_sync_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(sync_command("answer_main_request", params(boolean("allow")), later));
    rows.add(sync_command("approve_device", params(text("device")), later));
    rows.add(pool_command("copy_sync_report", params(), &copy_sync_report));
    rows.add(sync_command("disable_sync", params(), later));
    rows.add(sync_command("dismiss_sync_notice", params(text("id")), later));
    rows.add(async_command("enable_sync", params(optional_text("name")), later));
    rows.add(async_command("get_sync_account", params(), &get_sync_account));
    rows.add(sync_command("get_sync_status", params(), &get_sync_status));
    rows.add(sync_command("join_sync_again", params(), later));
    rows.add(sync_command("reject_device", params(text("device")), later));
    rows.add(sync_command("remove_device", params(text("device")), later));
    rows.add(sync_command("rename_device", params(text("device"), text("name")), later));
    rows.add(sync_command("request_main", params(), later));
    rows.add(async_command("reveal_sync_log", params(), later));
    rows.add(async_command("send_start_over_code", params(), later));
    rows.add(async_command("start_over", params(text("code")), later));
    rows.add(sync_command("sync_now", params(), later));
}

}  // namespace nt::commands
