/*
 * Stands in for a person at the file dialogs: answers are queued from JSON, and each dialog takes
 * the oldest one while its own request is recorded for the report. The queue and the record share
 * one mutex, so tests can add answers or read the report while dialogs are being opened. JSON is
 * parsed and a dialog is described before the lock is taken, which keeps the locked part short.
 */
#include "dialog_queue.hpp"

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace nt::testhost {

std::expected<std::string, std::string> DialogQueue::add_answers(std::string_view body) {
    auto parsed = json::parse_json(body);
    if (!parsed || !parsed->is_object() || !parsed->contains("answers") ||
        !(*parsed)["answers"].is_array())
        return std::unexpected(std::string("expected {\"answers\": [...]}"));
    // Answers are collected here first, so a bad item leaves the queue as it was: if the third of
    // three is refused, the first two are not queued either.
    std::vector<Answer> read;
    for (const auto& item : (*parsed)["answers"]) {
        if (!item.is_object())
            return std::unexpected(std::string("an answer is an object"));
        // The forms are tried in order, so an item with both a path and a uri counts as a path. A
        // path that is not a string falls through to the other forms.
        if (item.contains("path") && item["path"].is_string()) {
            const auto path = item["path"].get<std::string>();
            if (path.empty() || path.front() != '/')
                return std::unexpected(std::string("a chosen path is absolute"));
            read.push_back({Answer::Kind::path, path});
        } else if (item.contains("uri") && item["uri"].is_string()) {
            read.push_back({Answer::Kind::uri, item["uri"].get<std::string>()});
        } else if (item.contains("cancel") && item["cancel"] == true) {
            // Only the value true counts; {"cancel": false} is refused.
            read.push_back({Answer::Kind::cancel, {}});
        } else {
            return std::unexpected(std::string("an answer holds path, uri or cancel"));
        }
    }
    std::lock_guard lock(mutex_);
    for (auto& answer : read)
        answers_.push_back(std::move(answer));
    json::JsonWriter w;
    // The count covers the whole queue: two answers still waiting plus three new ones report 5.
    w.begin_object().key("queued").unsigned_integer(answers_.size()).end_object();
    return w.take();
}

std::string DialogQueue::report() {
    std::lock_guard lock(mutex_);
    json::JsonWriter w;
    w.begin_object().key("asked").begin_array();
    // Each entry is already a finished JSON object, so it is inserted raw; writing it as a string
    // would quote it.
    for (const auto& ask : asked_)
        w.raw_value(ask);
    w.end_array().key("queued").unsigned_integer(answers_.size()).end_object();
    return w.take();
}

std::expected<shell::FileChoice, std::string> DialogQueue::answer(const shell::FileDialog& dialog,
                                                                  bool have_main_window) {
    json::JsonWriter w;
    w.begin_object();
    w.key("kind").string(dialog.kind == shell::FileDialog::Kind::save     ? "save"
                         : dialog.kind == shell::FileDialog::Kind::folder ? "folder"
                                                                           : "open");
    // Only the dialogs that set a title report one.
    if (dialog.title)
        w.key("title").string(*dialog.title);
    w.key("filters").begin_array();
    for (const auto& filter : dialog.filters) {
        w.begin_object().key("name").string(filter.name).key("extensions").begin_array();
        for (const auto& extension : filter.extensions)
            w.string(extension);
        w.end_array().end_object();
    }
    w.end_array();
    w.key("folder");
    if (dialog.starting_folder)
        w.string(dialog.starting_folder->string());
    else
        w.null();
    w.key("name").optional_string(dialog.proposed_name);
    w.key("parent");
    // The parent is reported as "main" only when the dialog asks for it and such a window exists.
    if (dialog.parent_main_window && have_main_window)
        w.string("main");
    else
        w.null();
    w.end_object();

    std::lock_guard lock(mutex_);
    // The request is recorded before the queue is looked at, so a dialog dismissed for want of an
    // answer still appears in the report.
    asked_.push_back(w.take());
    if (answers_.empty())
        return shell::FileChoice();
    Answer next = std::move(answers_.front());
    answers_.pop_front();
    switch (next.kind) {
    case Answer::Kind::path:
        return shell::FileChoice(std::filesystem::path(next.text));
    case Answer::Kind::uri:
        // Only addresses that name no local file are queued this way.
        return std::unexpected(std::string(shell::k_not_a_local_path));
    case Answer::Kind::cancel:
        break;
    }
    return shell::FileChoice();
}

}  // namespace nt::testhost
