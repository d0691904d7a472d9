#pragma once

// The argument records of the bucket and feedback commands: where an S3-compatible storage
// bucket is and how to talk to it (also kept, as a JSON object value, inside a bucket
// destination entry), the kind tag of such an entry, and a piece of feedback.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "records/account_records.hpp"
#include "core/result.hpp"

namespace nt::records {

// ---- Bucket settings ----

// The access secret of key_id is no part of this record: it travels as an argument of its
// own and is kept in the bucket secrets file.
struct BucketSettings {
    std::string endpoint;
    std::string region;
    std::string bucket;
    std::string prefix;
    bool path_style = false;
    std::string key_id;
    bool plain_http_ok = false;

    friend bool operator==(const BucketSettings&, const BucketSettings&) = default;
};

// From a JSON object (all seven keys required) or an array of exactly seven values.
json::ReadResult<BucketSettings> read_BucketSettings(const nlohmann::json& value);
// The object value embedded in a bucket destination entry (keys in ascending byte order).
nlohmann::json BucketSettings_to_value(const BucketSettings& settings);
// The argument `settings` of add_backup_bucket and test_backup_bucket.
TextResult<BucketSettings> deserialize_BucketSettings_command_arg(std::string_view command,
                                                                  const json::CommandArgs& args);

// The one-name choice that marks a destination entry as a bucket.
enum class BucketKind : std::uint8_t { bucket };

nlohmann::json BucketKind_to_value(BucketKind kind);
json::ReadResult<BucketKind> read_BucketKind(const nlohmann::json& value);

// ---- Feedback ----

// FeedbackKind and the posted record: records/account_records.hpp.

// A piece of feedback as the front end gives it; the texts are kept exactly as given.
struct Feedback {
    FeedbackKind kind = FeedbackKind::bug;
    std::string message;
    std::optional<std::string> email;
    std::optional<std::string> report;
    std::string language;

    friend bool operator==(const Feedback&, const Feedback&) = default;
};

// From a JSON object, or an array of exactly five values (null for no email or report).
json::ReadResult<Feedback> read_Feedback(const nlohmann::json& value);
// The argument `feedback` of send_feedback.
TextResult<Feedback> deserialize_send_feedback_arg(const json::CommandArgs& args);

}  // namespace nt::records
