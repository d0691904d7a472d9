// Account sign-in and session: rows whose bodies come with the account service.

#include "commands/registration.hpp"
#include "records/account_records.hpp"

namespace nt::commands {

void add_account_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("check_account_deletion", params(), later));
    rows.add(async_command(
        "delete_account",
        params(enumeration("when", "DeleteWhen", &records::deserialize_DeleteWhen_from_value)),
        later));
    rows.add(async_command("get_account_deletion", params(optional_text("code")), later));
    rows.add(async_command("keep_account", params(optional_text("code")), later));
    rows.add(async_command("send_account_code", params(), later));
    rows.add(async_command("send_sign_in_code", params(text("email")), later));
    rows.add(async_command("verify_sign_in_code", params(text("email"), text("code")), later));
    rows.add(async_command("sign_out", params(), later));
}

}  // namespace nt::commands
