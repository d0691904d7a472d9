#pragma once

// Deleting the signed-in account, at once or at the end of its paid time, cancelling a
// scheduled deletion and asking whether the account is still there. The service's deletion
// function decides; this side carries the person's choice to it, turns its answers into
// results, notes each deletion it sends and, once the account is gone, forgets it here and
// turns sync off.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "account/session.hpp"
#include "records/account_records.hpp"
#include "shell/app_handle.hpp"

namespace nt::account {

using TimePoint = std::chrono::system_clock::time_point;

struct DeletionInfo {
    std::string email;
    bool can_wait = false;
    std::optional<TimePoint> wait_until;
    std::optional<TimePoint> scheduled;

    friend bool operator==(const DeletionInfo&, const DeletionInfo&) = default;
};

struct DeletionState {
    records::DeletionStatus status = records::DeletionStatus::active;
    std::optional<TimePoint> delete_at;

    friend bool operator==(const DeletionState&, const DeletionState&) = default;
};

// A note counts as recent for this long after it was taken.
inline constexpr std::chrono::seconds k_deletion_note_life{2'592'000};

std::optional<DeletionInfo> read_deletion_info(const nlohmann::json& answer);
std::optional<DeletionState> read_deletion_state(const nlohmann::json& answer);
std::string deletion_info_json(const DeletionInfo& info);
std::string deletion_state_json(const DeletionState& state);

CommandError map_deletion_error(std::uint16_t status, const nlohmann::json& body);

// Whether `record` holds a recent note for `email` at `now`.
bool deletion_sent_recently(const AccountRecord& record, std::string_view email, TimePoint now);

boost::asio::awaitable<AccountResult<std::string>> send_account_code(shell::AppHandle app);
boost::asio::awaitable<AccountResult<std::string>> get_account_deletion(
    shell::AppHandle app, std::optional<std::string> code);
boost::asio::awaitable<AccountResult<std::string>> delete_account(shell::AppHandle app,
                                                                  records::DeleteWhen when);
boost::asio::awaitable<AccountResult<std::string>> keep_account(shell::AppHandle app,
                                                                std::optional<std::string> code);
boost::asio::awaitable<AccountResult<std::string>> check_account_deletion(shell::AppHandle app);

}  // namespace nt::account
