// Sync with the person's other devices: rows whose bodies come with the sync service.

#include "commands/registration.hpp"

namespace nt::commands {

void add_sync_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(sync_command("answer_main_request", params(boolean("allow")), later));
    rows.add(sync_command("approve_device", params(text("device")), later));
    rows.add(async_command("copy_sync_report", params(), later));
    rows.add(sync_command("disable_sync", params(), later));
    rows.add(sync_command("dismiss_sync_notice", params(text("id")), later));
    rows.add(async_command("enable_sync", params(optional_text("name")), later));
    rows.add(async_command("get_sync_account", params(), later));
    rows.add(sync_command("get_sync_status", params(), later));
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
