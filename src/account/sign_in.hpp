#pragma once

// The three commands through which the person signs in with an e-mailed code and signs out.
// None emits an event: the page learns the outcome from the answer.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/session.hpp"
#include "shell/app_handle.hpp"

namespace nt::account {

// {"email": the stored session's address or null}.
std::string account_status_json(const std::optional<std::string>& email);

// JSON null on success.
boost::asio::awaitable<AccountResult<void>> send_sign_in_code(shell::AppHandle app,
                                                              std::string email);
// The AccountStatus of the new session.
boost::asio::awaitable<AccountResult<std::string>> verify_sign_in_code(shell::AppHandle app,
                                                                       std::string email,
                                                                       std::string code);
// The AccountStatus with email null.
boost::asio::awaitable<AccountResult<std::string>> sign_out(shell::AppHandle app);

}  // namespace nt::account
