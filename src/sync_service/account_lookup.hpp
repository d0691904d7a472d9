#pragma once

// Which computer is the main computer (the hub) of the signed-in person's sync group, as the
// sync service knows it: a GET of the account address derived from the relay address, with
// the person's session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "sync/values.hpp"

namespace nt::sync_service {

struct SyncAccount {
    std::optional<std::string> main_name;
    std::optional<bool> main_online;
    std::optional<std::uint64_t> main_last_seen;
    friend bool operator==(const SyncAccount&, const SyncAccount&) = default;
};

std::string sync_account_json(const SyncAccount& account);

struct AccountAddress {
    std::string url;
    bool plain_http = false;
};

// ws:// becomes http:// and wss:// https://; a path ending in /v1/sync (slashes at the end
// aside) keeps what comes before it, and /v1/account follows. Any other scheme, or a text
// that is no URL, gives none. A ws:// address off this computer gives none too: the request
// carries the person's token, which must not cross a network in the clear.
std::optional<AccountAddress> sync_account_url(std::string_view relay_address);

std::expected<SyncAccount, CommandError> read_sync_account_answer(std::uint16_t status,
                                                                  std::string_view body,
                                                                  const sync::DeviceId& own_id);

boost::asio::awaitable<std::expected<SyncAccount, CommandError>> get_sync_account(
    shell::AppHandle app);

}  // namespace nt::sync_service
