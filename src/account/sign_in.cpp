#include "account/sign_in.hpp"

#include <utility>

#include "account/client.hpp"
#include "core/json_write.hpp"
#include "core/runtime_asio.hpp"
#include "shell/feedback.hpp"

namespace nt::account {

namespace asio = boost::asio;

std::string account_status_json(const std::optional<std::string>& email) {
    json::JsonWriter w;
    w.begin_object();
    w.key("email").optional_string(email);
    w.end_object();
    return w.take();
}

asio::awaitable<AccountResult<void>> send_sign_in_code(shell::AppHandle app, std::string email) {
    std::string trimmed = trim_typed_email(email);
    if (!shell::looks_like_email_address(trimmed))
        co_return std::unexpected(invalid_request_error_with_reason(
            ErrorReason::invalid_email, "The email address does not look right"));
    co_return co_await send_one_time_code(std::move(app), std::move(trimmed));
}

asio::awaitable<AccountResult<std::string>> verify_sign_in_code(shell::AppHandle app,
                                                                std::string email,
                                                                std::string code) {
    auto nt_awaited_36 = co_await account_request(app, "verify", build_verify_body(email, code));
    if (!nt_awaited_36)
        co_return std::unexpected(std::move(nt_awaited_36).error());
    auto answer = std::move(*nt_awaited_36);
    auto session = NT_CO_TRY(read_verify_answer(answer, account_now_seconds()));
    std::string address = session.email;
    auto nt_awaited_37 = co_await update_account_state(
        app, [session = std::move(session)](AccountRecord& record) { record.session = session; });
    if (!nt_awaited_37)
        co_return std::unexpected(std::move(nt_awaited_37).error());
    co_return account_status_json(address);
}

asio::awaitable<AccountResult<std::string>> sign_out(shell::AppHandle app) {
    const auto state = account_state_of(app);
    if (!state)
        co_return std::unexpected(internal_error("the account state is not set up"));
    auto nt_awaited_38 = co_await read_account_state(app);
    if (!nt_awaited_38)
        co_return std::unexpected(std::move(nt_awaited_38).error());
    auto record = std::move(*nt_awaited_38);
    if (record.session)
        co_await send_sign_out_request(app, record.session->access_token);
    {
        auto held = co_await state->async_account_lock().lock();
        auto nt_awaited_39 = co_await update_account_state(app, &reset_account_record);
        if (!nt_awaited_39)
            co_return std::unexpected(std::move(nt_awaited_39).error());
    }
    // Whatever acted for the account stops here; the sync setting itself stays as it is.
    state->tell_session_ended(app);
    co_return account_status_json(std::nullopt);
}

}  // namespace nt::account
