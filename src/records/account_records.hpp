#pragma once

// Records around deleting the person's account and sending feedback: the note of a sent
// deletion kept in the account state file, the deletion status and timing choices, the
// feedback kind and the body posted to the feedback service.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"

namespace nt::records {

// ---- SentDeletion: {"email", "at"}, or [email, at] ----

struct SentDeletion {
    std::string email;
    std::chrono::system_clock::time_point at;

    friend bool operator==(const SentDeletion&, const SentDeletion&) = default;
};

// Written into the account state file, in that file's (pretty) layout; `at` in UTC with a
// fraction only when the time has sub-second digits.
void serialize_SentDeletion(const SentDeletion& sent, json::JsonWriter& writer);
// Both keys required; `at` is an RFC 3339 date-time, held in UTC.
json::ReadResult<SentDeletion> deserialize_SentDeletion_from_value(const nlohmann::json& value);
// Straight from text, where a key given twice is refused as a duplicate field.
json::ReadResult<SentDeletion> deserialize_SentDeletion_from_text(std::string_view text);

// ---- DeletionStatus: written as its bare name ----

enum class DeletionStatus : std::uint8_t { deleted, scheduled, kept, active, signed_out };

std::string_view deletion_status_name(DeletionStatus status);
void serialize_DeletionStatus(DeletionStatus status, json::JsonWriter& writer);

// ---- DeleteWhen: "now" or "period_end", only read ----

enum class DeleteWhen : std::uint8_t { now, period_end };

// The name, passed on unchanged to the account service.
std::string_view delete_when_name(DeleteWhen when);
json::ReadResult<DeleteWhen> deserialize_DeleteWhen_from_value(const nlohmann::json& value);
// The argument `when` of delete_account.
TextResult<DeleteWhen> deserialize_delete_account_when_arg(const json::CommandArgs& args);

// ---- FeedbackKind: "bug", "idea" or "question" ----

enum class FeedbackKind : std::uint8_t { bug, idea, question };

std::string_view feedback_kind_name(FeedbackKind kind);
void serialize_FeedbackKind(FeedbackKind kind, json::JsonWriter& writer);
json::ReadResult<FeedbackKind> deserialize_FeedbackKind_from_value(const nlohmann::json& value);

// ---- FeedbackSubmission: the body posted to the feedback service ----

// Filled by the feedback check, which trims and cuts the texts; written as it stands.
struct FeedbackSubmission {
    FeedbackKind kind = FeedbackKind::bug;
    std::string message;
    std::optional<std::string> email;
    std::optional<std::string> report;
    std::string app_version;
    std::string os;
    std::string language;

    friend bool operator==(const FeedbackSubmission&, const FeedbackSubmission&) = default;
};

// {"kind","message","email","report","app_version","os","language","source":"app"}:
// every key always written, an absent address or report as null.
void serialize_FeedbackSubmission(const FeedbackSubmission& submission, json::JsonWriter& writer);
// The compact body text, sent as application/json.
std::string feedback_submission_body(const FeedbackSubmission& submission);

}  // namespace nt::records
