#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/db_error.hpp"

namespace nt {

enum class ErrorCode : std::uint8_t {
    invalid_request,
    not_found,
    conflict,
    database_busy,
    disk_full,
    read_only,
    database_error,
    internal,
    network,
    not_implemented,
};

enum class ErrorReason : std::uint8_t {
    empty_tag,
    empty_collection_name,
    collection_name_taken,
    collection_too_deep,
    collection_inside_itself,
    empty_title,
    bookmark_gone,
    not_in_trash,
    invalid_url,
    unsupported_url,
    nothing_exported,
    copy_gone,
    library_opening,
    empty_message,
    message_too_long,
    invalid_email,
    no_connection,
    service_failed,
    too_many_messages,
    proxy_failed,
    no_connection_or_proxy,
    no_connection_or_system_proxy,
    server_missing,
    wrong_code,
    signed_out,
    update_needed,
    fresh_sign_in,
    review_account,
    deletion_unknown,
    backup_folder_taken,
    backup_folder_in_library,
    bucket_wrong_keys,
    bucket_missing,
    bucket_offline,
    bucket_refused,
    bucket_plain_http,
    bucket_bad_endpoint,
    bucket_keyring,
    wrong_passphrase,
    archive_damaged,
    archive_other_key,
    no_account,
    no_paid_time,
    payments_not_stopped,
    payment_pending,
};

// Why writing a file the person chose failed.
enum class FileProblem : std::uint8_t { disk_full, no_permission, in_use, other };

std::string_view error_code_name(ErrorCode code);
std::string_view error_reason_name(ErrorReason reason);
std::string_view file_problem_name(FileProblem problem);
std::optional<ErrorCode> error_code_from_name(std::string_view name);
std::optional<ErrorReason> error_reason_from_name(std::string_view name);

// The failure of every command body; crosses to the page as {code, message[, detail]}.
struct CommandError {
    std::string message;
    ErrorCode code = ErrorCode::internal;
    std::optional<ErrorReason> detail;

    friend bool operator==(const CommandError&, const CommandError&) = default;
};

inline constexpr std::string_view k_poisoned_lock_message =
    "poisoned lock: another task failed inside";

CommandError invalid_request_error(std::string message);
CommandError command_error_with_reason(ErrorCode code, ErrorReason reason, std::string message);
CommandError invalid_request_error_with_reason(ErrorReason reason, std::string message);
CommandError network_error_from_http_error(ErrorReason reason, std::string http_error_text);
// The command error of a database failure: the code by the failure's kind and SQLite result
// code, the failure's own text as the message, no detail.
CommandError database_error_to_command_error(DbError error);
CommandError internal_error(std::string message);
CommandError poisoned_lock_error();
CommandError not_implemented_error(std::string message);

// The compact JSON object: code, message, then detail only when there is one.
std::string command_error_to_json(const CommandError& error);

// Kind of a failed file write, from the operating system's error.
FileProblem file_problem_from_error(std::error_code error);

}  // namespace nt
