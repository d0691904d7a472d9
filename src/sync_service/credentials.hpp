#pragma once

// The token a sync client's relay connection asks for before every attempt: the signed-in
// account's, and only while it is still the account the client was started for.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/app_handle.hpp"
#include "sync/net_types.hpp"

namespace nt::sync_service {

// The access token, or one of "no account credentials", "the account changed", "the account
// service: <its text>". Every call leaves one "credentials..." line in the sync log; another
// account wakes the start task so that it replaces the client.
boost::asio::awaitable<std::expected<std::string, std::string>> client_credentials(
    shell::AppHandle app, std::string account_id, bool refresh);

// The credentials source a client hands its connection task.
sync::CredentialsSource make_credentials_source(shell::AppHandle app, std::string account_id);

}  // namespace nt::sync_service
