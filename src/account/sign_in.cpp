/*
 * Asks the account service for a one-time code, exchanges the code for a session, and ends that
 * session again. Verification and sign-out both change the stored record through
 * update_account_state and build their status answer only once that save succeeded. A failed save
 * is returned as the error, and at sign-out the listeners are then not told.
 */
#include "account/sign_in.hpp"

#include <utility>

#include "account/client.hpp"
#include "core/json_write.hpp"
#include "core/runtime_asio.hpp"
#include "shell/feedback.hpp"

// Arguments of an awaited call are named values handed over with std::move: g++ 12 can
// destroy a temporary made inside a co_await expression twice.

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
    // The trimmed text is both checked and sent, so a malformed address ends here without a
    // request.
    if (!shell::looks_like_email_address(trimmed))
        co_return std::unexpected(invalid_request_error_with_reason(
            ErrorReason::invalid_email, "The email address does not look right"));
    co_return co_await send_one_time_code(std::move(app), std::move(trimmed));
}

asio::awaitable<AccountResult<std::string>> verify_sign_in_code(shell::AppHandle app,
                                                                std::string email,
                                                                std::string code) {
    nlohmann::json body = build_verify_body(email, code);
    std::string path = "verify";
    auto answer = co_await account_request(app, std::move(path), std::move(body));
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    auto session = read_verify_answer(*answer, account_now_seconds());
    if (!session)
        co_return std::unexpected(std::move(session).error());
    // Copied out first, because the session is moved into the closure below and the answer still
    // needs its address.
    std::string address = session->email;
    std::function<void(AccountRecord&)> store = [kept = std::move(*session)](AccountRecord& record) {
        record.session = kept;
    };
    auto stored = co_await update_account_state(app, std::move(store));
    if (!stored)
        co_return std::unexpected(std::move(stored).error());
    co_return account_status_json(address);
}

asio::awaitable<AccountResult<std::string>> sign_out(shell::AppHandle app) {
    const auto state = account_state_of(app);
    if (!state)
        co_return std::unexpected(internal_error("the account state is not set up"));
    auto record = co_await read_account_state(app);
    if (!record)
        co_return std::unexpected(std::move(record).error());
    // Without a session no request goes out, but the reset below still runs and clears any
    // deletion members too. The request's outcome is not looked at, so a refusal by the service
    // does not keep the person signed in here.
    if (record->session) {
        std::string token = record->session->access_token;
        co_await send_sign_out_request(app, std::move(token));
    }
    {
        // Taken before update_account_state takes the account lock, as the lock order demands; the
        // block ends the hold before the listeners run.
        auto held = co_await state->async_account_lock().lock();
        std::function<void(AccountRecord&)> reset = &reset_account_record;
        auto saved = co_await update_account_state(app, std::move(reset));
        if (!saved)
            co_return std::unexpected(std::move(saved).error());
    }
    // Whatever acted for the account stops here; the sync setting itself stays as it is.
    state->tell_session_ended(app);
    co_return account_status_json(std::nullopt);
}

}  // namespace nt::account
