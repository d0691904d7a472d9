#include "core/error.hpp"

#include <array>
#include <cerrno>
#include <utility>

#include "core/json_write.hpp"

namespace nt {

namespace {

constexpr std::array<std::string_view, 10> k_code_names = {
    "invalid_request", "not_found", "conflict", "database_busy",  "disk_full",
    "read_only",       "database_error", "internal", "network", "not_implemented",
};

constexpr std::array<std::string_view, 45> k_reason_names = {
    "empty_tag",
    "empty_collection_name",
    "collection_name_taken",
    "collection_too_deep",
    "collection_inside_itself",
    "empty_title",
    "bookmark_gone",
    "not_in_trash",
    "invalid_url",
    "unsupported_url",
    "nothing_exported",
    "copy_gone",
    "library_opening",
    "empty_message",
    "message_too_long",
    "invalid_email",
    "no_connection",
    "service_failed",
    "too_many_messages",
    "proxy_failed",
    "no_connection_or_proxy",
    "no_connection_or_system_proxy",
    "server_missing",
    "wrong_code",
    "signed_out",
    "update_needed",
    "fresh_sign_in",
    "review_account",
    "deletion_unknown",
    "backup_folder_taken",
    "backup_folder_in_library",
    "bucket_wrong_keys",
    "bucket_missing",
    "bucket_offline",
    "bucket_refused",
    "bucket_plain_http",
    "bucket_bad_endpoint",
    "bucket_keyring",
    "wrong_passphrase",
    "archive_damaged",
    "archive_other_key",
    "no_account",
    "no_paid_time",
    "payments_not_stopped",
    "payment_pending",
};
static_assert(k_reason_names.size() == static_cast<std::size_t>(ErrorReason::payment_pending) + 1);

constexpr std::array<std::string_view, 4> k_problem_names = {"disk_full", "no_permission",
                                                             "in_use", "other"};

// SQLite result codes, spelled out here so this header-light module need not pull in
// sqlite3.h.
constexpr int k_sqlite_busy = 5;
constexpr int k_sqlite_locked = 6;
constexpr int k_sqlite_readonly = 8;
constexpr int k_sqlite_full = 13;
constexpr int k_sqlite_constraint = 19;
constexpr int k_sqlite_constraint_foreignkey = 787;
constexpr int k_sqlite_constraint_primarykey = 1555;
constexpr int k_sqlite_constraint_unique = 2067;

}  // namespace

std::string_view error_code_name(ErrorCode code) {
    return k_code_names[static_cast<std::size_t>(code)];
}

std::string_view error_reason_name(ErrorReason reason) {
    return k_reason_names[static_cast<std::size_t>(reason)];
}

std::string_view file_problem_name(FileProblem problem) {
    return k_problem_names[static_cast<std::size_t>(problem)];
}

std::optional<ErrorCode> error_code_from_name(std::string_view name) {
    for (std::size_t i = 0; i < k_code_names.size(); ++i)
        if (k_code_names[i] == name) return static_cast<ErrorCode>(i);
    return std::nullopt;
}

std::optional<ErrorReason> error_reason_from_name(std::string_view name) {
    for (std::size_t i = 0; i < k_reason_names.size(); ++i)
        if (k_reason_names[i] == name) return static_cast<ErrorReason>(i);
    return std::nullopt;
}

CommandError invalid_request_error(std::string message) {
    return {std::move(message), ErrorCode::invalid_request, std::nullopt};
}

CommandError command_error_with_reason(ErrorCode code, ErrorReason reason, std::string message) {
    return {std::move(message), code, reason};
}

CommandError invalid_request_error_with_reason(ErrorReason reason, std::string message) {
    return {std::move(message), ErrorCode::invalid_request, reason};
}

CommandError network_error_from_http_error(ErrorReason reason, std::string http_error_text) {
    return {std::move(http_error_text), ErrorCode::network, reason};
}

CommandError database_error_to_command_error(DbError error) {
    ErrorCode code = ErrorCode::database_error;
    switch (error.kind) {
        case DbError::Kind::no_row:
            code = ErrorCode::not_found;
            break;
        case DbError::Kind::other:
            code = ErrorCode::database_error;
            break;
        case DbError::Kind::sqlite:
            if (error.extended_code == k_sqlite_constraint_foreignkey) {
                code = ErrorCode::not_found;
            } else if (error.extended_code == k_sqlite_constraint_primarykey ||
                       error.extended_code == k_sqlite_constraint_unique) {
                code = ErrorCode::conflict;
            } else {
                switch (error.primary_code) {
                    case k_sqlite_busy:
                    case k_sqlite_locked:
                        code = ErrorCode::database_busy;
                        break;
                    case k_sqlite_readonly:
                        code = ErrorCode::read_only;
                        break;
                    case k_sqlite_full:
                        code = ErrorCode::disk_full;
                        break;
                    case k_sqlite_constraint:
                        code = ErrorCode::invalid_request;
                        break;
                    default:
                        code = ErrorCode::database_error;
                }
            }
            break;
    }
    return {std::move(error.message), code, std::nullopt};
}

CommandError internal_error(std::string message) {
    return {std::move(message), ErrorCode::internal, std::nullopt};
}

CommandError poisoned_lock_error() { return internal_error(std::string(k_poisoned_lock_message)); }

CommandError not_implemented_error(std::string message) {
    return {std::move(message), ErrorCode::not_implemented, std::nullopt};
}

std::string command_error_to_json(const CommandError& error) {
    json::JsonWriter w;
    w.begin_object();
    w.key("code").string(error_code_name(error.code));
    w.key("message").string(error.message);
    if (error.detail) w.key("detail").string(error_reason_name(*error.detail));
    w.end_object();
    return w.take();
}

FileProblem file_problem_from_error(std::error_code error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        switch (error.value()) {
            // Another process holds the file: a busy text file, a busy device or a file
            // mounted over the target.
            case ETXTBSY:
            case EBUSY:
                return FileProblem::in_use;
            case ENOSPC:
            case EDQUOT:
                return FileProblem::disk_full;
            case EACCES:
            case EPERM:
            case EROFS:
                return FileProblem::no_permission;
            default:
                break;
        }
    }
    return FileProblem::other;
}

}  // namespace nt
