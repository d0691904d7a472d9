#include "records/account_records.hpp"

#include <nlohmann/json.hpp>

#include "core/time.hpp"

namespace nt::records {

namespace {

const json::RecordReader<SentDeletion>& sent_deletion_reader() {
    static const json::RecordReader<SentDeletion> reader{
        "SentDeletion",
        {
            json::field("email", &SentDeletion::email),
            json::field("at", &SentDeletion::at, &json::read_datetime_utc),
        }};
    return reader;
}

const json::ChoiceReader<DeletionStatus>& deletion_status_names() {
    static const json::ChoiceReader<DeletionStatus> names{
        "DeletionStatus",
        {
            {"deleted", DeletionStatus::deleted},
            {"scheduled", DeletionStatus::scheduled},
            {"kept", DeletionStatus::kept},
            {"active", DeletionStatus::active},
            {"signed_out", DeletionStatus::signed_out},
        }};
    return names;
}

const json::ChoiceReader<DeleteWhen>& delete_when_reader() {
    static const json::ChoiceReader<DeleteWhen> reader{
        "DeleteWhen", {{"now", DeleteWhen::now}, {"period_end", DeleteWhen::period_end}}};
    return reader;
}

const json::ChoiceReader<FeedbackKind>& feedback_kind_reader() {
    static const json::ChoiceReader<FeedbackKind> reader{"FeedbackKind",
                                                         {
                                                             {"bug", FeedbackKind::bug},
                                                             {"idea", FeedbackKind::idea},
                                                             {"question", FeedbackKind::question},
                                                         }};
    return reader;
}

}  // namespace

void serialize_SentDeletion(const SentDeletion& sent, json::JsonWriter& w) {
    w.begin_object();
    w.key("email").string(sent.email);
    w.key("at").string(format_datetime_utc(sent.at));
    w.end_object();
}

json::ReadResult<SentDeletion> deserialize_SentDeletion_from_value(const nlohmann::json& value) {
    return sent_deletion_reader()(value);
}

json::ReadResult<SentDeletion> deserialize_SentDeletion_from_text(std::string_view text) {
    return json::read_json_text(text, sent_deletion_reader());
}

std::string_view deletion_status_name(DeletionStatus status) {
    return deletion_status_names().name_of(status);
}

void serialize_DeletionStatus(DeletionStatus status, json::JsonWriter& w) {
    w.string(deletion_status_name(status));
}

std::string_view delete_when_name(DeleteWhen when) {
    return delete_when_reader().name_of(when);
}

json::ReadResult<DeleteWhen> deserialize_DeleteWhen_from_value(const nlohmann::json& value) {
    return delete_when_reader()(value);
}

TextResult<DeleteWhen> deserialize_delete_account_when_arg(const json::CommandArgs& args) {
    return json::command_arg("delete_account", args, "when", delete_when_reader());
}

std::string_view feedback_kind_name(FeedbackKind kind) {
    return feedback_kind_reader().name_of(kind);
}

void serialize_FeedbackKind(FeedbackKind kind, json::JsonWriter& w) {
    w.string(feedback_kind_name(kind));
}

json::ReadResult<FeedbackKind> deserialize_FeedbackKind_from_value(const nlohmann::json& value) {
    return feedback_kind_reader()(value);
}

void serialize_FeedbackSubmission(const FeedbackSubmission& s, json::JsonWriter& w) {
    w.begin_object();
    w.key("kind");
    serialize_FeedbackKind(s.kind, w);
    w.key("message").string(s.message);
    w.key("email").optional_string(s.email);
    w.key("report").optional_string(s.report);
    w.key("app_version").string(s.app_version);
    w.key("os").string(s.os);
    w.key("language").string(s.language);
    w.key("source").string("app");
    w.end_object();
}

std::string feedback_submission_body(const FeedbackSubmission& submission) {
    json::JsonWriter w;
    serialize_FeedbackSubmission(submission, w);
    return w.take();
}

}  // namespace nt::records
