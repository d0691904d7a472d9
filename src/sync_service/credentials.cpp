/*
 * Fetches the account's access token for a sync client and hands it over only if it belongs to the
 * account the client was started for. Each outcome sets both a result and a log text, and the
 * token itself is not logged.
 */
#include "sync_service/credentials.hpp"

#include "account/session.hpp"
#include "sync_service/identity.hpp"
#include "sync_service/state.hpp"

namespace nt::sync_service {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::string, std::string>> client_credentials(
    shell::AppHandle app, std::string account_id, bool refresh) {
    auto state = sync_state_of(app);
    auto session = co_await account::refresh_account_session(app, refresh);
    std::string outcome;
    std::expected<std::string, std::string> result;
    // The session has two layers: an error means the account service failed, and an empty value
    // means nobody is signed in.
    if (!session) {
        outcome = "failed (the account service)";
        result = std::unexpected("the account service: " + session.error().message);
    } else if (!*session) {
        outcome = "none (signed out)";
        result = std::unexpected(std::string("no account credentials"));
    } else {
        // A token whose account cannot be read is treated like one of another account.
        const auto token_account = account_id_from_token(**session);
        if (token_account && *token_account == account_id) {
            outcome = "ok";
            result = std::move(**session);
        } else {
            outcome = "another account signed in";
            if (state)
                state->wake_sync_start();
            result = std::unexpected(std::string("the account changed"));
        }
    }
    if (state)
        log_sync_line(*state, std::string("credentials") + (refresh ? " refreshed" : "") + ": " + outcome);
    co_return result;
}

sync::CredentialsSource make_credentials_source(shell::AppHandle app, std::string account_id) {
    // The source owns copies of the handle and the id, so it can be called repeatedly after its
    // maker has returned.
    return [app = std::move(app), account_id = std::move(account_id)](bool refresh) {
        return client_credentials(app, account_id, refresh);
    };
}

}  // namespace nt::sync_service
