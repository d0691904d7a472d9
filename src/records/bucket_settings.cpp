#include "records/bucket_settings.hpp"

#include <nlohmann/json.hpp>

namespace nt::records {

namespace {

using json::field;

const json::RecordReader<BucketSettings>& bucket_settings_reader() {
    static const json::RecordReader<BucketSettings> reader{
        "BucketSettings",
        {
            field("endpoint", &BucketSettings::endpoint),
            field("region", &BucketSettings::region),
            field("bucket", &BucketSettings::bucket),
            field("prefix", &BucketSettings::prefix),
            field("path_style", &BucketSettings::path_style),
            field("key_id", &BucketSettings::key_id),
            field("plain_http_ok", &BucketSettings::plain_http_ok),
        }};
    return reader;
}

const json::ChoiceReader<BucketKind>& bucket_kind_reader() {
    static const json::ChoiceReader<BucketKind> reader{"BucketKind",
                                                       {{"bucket", BucketKind::bucket}}};
    return reader;
}

const json::RecordReader<Feedback>& feedback_reader() {
    static const json::RecordReader<Feedback> reader{
        "Feedback",
        {
            field("kind", &Feedback::kind, &deserialize_FeedbackKind_from_value),
            field("message", &Feedback::message),
            json::optional_field("email", &Feedback::email),
            json::optional_field("report", &Feedback::report),
            field("language", &Feedback::language),
        }};
    return reader;
}

}  // namespace

json::ReadResult<BucketSettings> read_BucketSettings(const nlohmann::json& value) {
    return bucket_settings_reader()(value);
}

nlohmann::json BucketSettings_to_value(const BucketSettings& s) {
    nlohmann::json v = nlohmann::json::object();
    v["endpoint"] = s.endpoint;
    v["region"] = s.region;
    v["bucket"] = s.bucket;
    v["prefix"] = s.prefix;
    v["path_style"] = s.path_style;
    v["key_id"] = s.key_id;
    v["plain_http_ok"] = s.plain_http_ok;
    return v;
}

TextResult<BucketSettings> deserialize_BucketSettings_command_arg(std::string_view command,
                                                                  const json::CommandArgs& args) {
    return json::command_arg(command, args, "settings", &read_BucketSettings);
}

nlohmann::json BucketKind_to_value(BucketKind kind) {
    return std::string(bucket_kind_reader().name_of(kind));
}

json::ReadResult<BucketKind> read_BucketKind(const nlohmann::json& value) {
    return bucket_kind_reader()(value);
}

json::ReadResult<Feedback> read_Feedback(const nlohmann::json& value) {
    return feedback_reader()(value);
}

TextResult<Feedback> deserialize_send_feedback_arg(const json::CommandArgs& args) {
    return json::command_arg("send_feedback", args, "feedback", &read_Feedback);
}

}  // namespace nt::records
