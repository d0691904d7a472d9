// Account sign-in and session: sign-in with an e-mailed code, sign-out, and deleting or
// keeping the account.

#include "account/deletion.hpp"
#include "account/session.hpp"
#include "account/sign_in.hpp"
#include "commands/registration.hpp"
#include "records/account_records.hpp"

namespace nt::commands {
namespace {

namespace asio = boost::asio;
using shell::AppHandle;
using shell::CommandResult;
using shell::JsonText;

// Shared ending of the commands below: an error is moved through unchanged, and a success is
// wrapped as the JSON text of the reply.
template <typename T>
CommandResult<JsonText> as_json_text(account::AccountResult<T>&& result) {
    if (!result)
        return std::unexpected(std::move(result).error());
    return JsonText{std::move(*result)};
}

// Success carries no value here, so the result is returned directly and not through as_json_text.
// As in the other commands, the arguments are taken by value, because a coroutine may go on after
// its caller's own objects are gone.
asio::awaitable<CommandResult<void>> send_sign_in_code(AppHandle app, std::string email) {
    co_return co_await account::send_sign_in_code(std::move(app), std::move(email));
}

// Both texts are moved on as received; this layer does not trim or test them.
asio::awaitable<CommandResult<JsonText>> verify_sign_in_code(AppHandle app, std::string email,
                                                             std::string code) {
    co_return as_json_text(
        co_await account::verify_sign_in_code(std::move(app), std::move(email), std::move(code)));
}

asio::awaitable<CommandResult<JsonText>> sign_out(AppHandle app) {
    co_return as_json_text(co_await account::sign_out(std::move(app)));
}

asio::awaitable<CommandResult<JsonText>> send_account_code(AppHandle app) {
    co_return as_json_text(co_await account::send_account_code(std::move(app)));
}

// A missing code stays nullopt on its way to the account code, distinct from an empty text.
asio::awaitable<CommandResult<JsonText>> get_account_deletion(AppHandle app,
                                                              std::optional<std::string> code) {
    co_return as_json_text(co_await account::get_account_deletion(std::move(app), std::move(code)));
}

// when arrives as an enumeration value, already converted by the reader that the registration
// names.
asio::awaitable<CommandResult<JsonText>> delete_account(AppHandle app, records::DeleteWhen when) {
    co_return as_json_text(co_await account::delete_account(std::move(app), when));
}

asio::awaitable<CommandResult<JsonText>> keep_account(AppHandle app,
                                                      std::optional<std::string> code) {
    co_return as_json_text(co_await account::keep_account(std::move(app), std::move(code)));
}

// The signed-in e-mail and a pending deletion, never a token.
asio::awaitable<CommandResult<JsonText>> get_account(AppHandle app) {
    // Unlike its neighbours, this command receives a record and not a finished reply, so the JSON
    // is built here from that record.
    auto record = co_await account::read_account_state(std::move(app));
    if (!record)
        co_return std::unexpected(std::move(record).error());
    co_return JsonText{account::account_info_json(*record)};
}

asio::awaitable<CommandResult<JsonText>> check_account_deletion(AppHandle app) {
    co_return as_json_text(co_await account::check_account_deletion(std::move(app)));
}

}  // namespace

// The names are what callers use, and the parameters are listed in the order of the coroutine's
// arguments after the app handle. Changing a coroutine's signature means changing its row as well.
void add_account_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("check_account_deletion", params(), &check_account_deletion));
    // The value of when goes through its own deserializer before the coroutine is called, so
    // delete_account has no text to interpret.
    rows.add(async_command(
        "delete_account",
        params(enumeration("when", "DeleteWhen", &records::deserialize_DeleteWhen_from_value)),
        &delete_account));
    rows.add(async_command("get_account", params(), &get_account));
    // optional_text matches the std::optional argument, so a call without a code still reaches the
    // command.
    rows.add(async_command("get_account_deletion", params(optional_text("code")),
                           &get_account_deletion));
    rows.add(async_command("keep_account", params(optional_text("code")), &keep_account));
    rows.add(async_command("send_account_code", params(), &send_account_code));
    rows.add(async_command("send_sign_in_code", params(text("email")), &send_sign_in_code));
    // Both arguments are strings, so the compiler would not notice if the two were swapped here.
    rows.add(async_command("verify_sign_in_code", params(text("email"), text("code")),
                           &verify_sign_in_code));
    rows.add(async_command("sign_out", params(), &sign_out));
}

}  // namespace nt::commands
