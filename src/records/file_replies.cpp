#include "records/file_replies.hpp"

#include "core/overloaded.hpp"

namespace nt::records {

namespace {

// Opens the reply object with its tag; the caller adds the variant's keys and closes it.
json::JsonWriter& outcome(json::JsonWriter& w, std::string_view tag) {
    return w.begin_object().key("outcome").string(tag);
}

std::string only_outcome(std::string_view tag) {
    json::JsonWriter w;
    outcome(w, tag).end_object();
    return w.take();
}

}  // namespace

std::string serialize_pick_backup_outcome(PickBackupOutcome o) {
    json::JsonWriter w;
    std::visit(Overloaded{
                   [&](const PickBackupOutcome::Ready& r) {
                       outcome(w, "ready").key("copy");
                       serialize_BackupCopy(w, r.copy);
                   },
                   [&](const PickBackupOutcome::Cancelled&) { outcome(w, "cancelled"); },
                   [&](const PickBackupOutcome::Rejected& r) {
                       outcome(w, "rejected").key("file_name").string(r.file_name);
                       w.key("problem").raw_value(r.problem);
                   },
               },
               o.value);
    w.end_object();
    return w.take();
}

std::string serialize_pick_import_file_outcome(ImportPickOutcome o) {
    json::JsonWriter w;
    std::visit(Overloaded{
                   [&](const ImportPickOutcome::Picked& p) {
                       outcome(w, "picked").key("name").string(p.name);
                       w.key("bytes").unsigned_integer(p.bytes);
                       w.key("head").string(p.head);
                   },
                   [&](const ImportPickOutcome::Cancelled&) { outcome(w, "cancelled"); },
                   [&](const ImportPickOutcome::TooBig& t) {
                       outcome(w, "too_big").key("name").string(t.name);
                   },
               },
               o.value);
    w.end_object();
    return w.take();
}

std::string serialize_read_picked_import_outcome(ImportReadOutcome o) {
    if (const auto* read = std::get_if<ImportReadOutcome::Read>(&o.value)) {
        json::JsonWriter w;
        outcome(w, "read").key("text").string(read->text).end_object();
        return w.take();
    }
    return only_outcome("too_big");
}

std::string serialize_check_restore_outcome(CheckRestoreOutcome o) {
    json::JsonWriter w;
    std::visit(Overloaded{
                   [&](const CheckRestoreOutcome::Ready& r) {
                       outcome(w, "ready").key("preview");
                       serialize_RestorePreview(w, r.preview);
                   },
                   [&](const CheckRestoreOutcome::Rejected& r) {
                       outcome(w, "rejected").key("problem");
                       serialize_RestoreProblem(w, r.problem);
                   },
               },
               o.value);
    w.end_object();
    return w.take();
}

std::string serialize_restore_library_outcome(RestoreLibraryOutcome o) {
    json::JsonWriter w;
    std::visit(Overloaded{
                   [&](const RestoreLibraryOutcome::Restored& r) {
                       outcome(w, "restored").key("summary");
                       serialize_RestoreSummary(w, r.summary);
                   },
                   [&](const RestoreLibraryOutcome::Rejected& r) {
                       outcome(w, "rejected").key("problem");
                       serialize_RestoreProblem(w, r.problem);
                   },
                   [&](const RestoreLibraryOutcome::BackupFailed& f) {
                       outcome(w, "backup_failed").key("detail").string(f.detail);
                   },
               },
               o.value);
    w.end_object();
    return w.take();
}

std::string serialize_export_file_outcome(ExportFileOutcome o) {
    json::JsonWriter w;
    std::visit(Overloaded{
                   [&](const ExportFileOutcome::Saved& s) {
                       outcome(w, "saved").key("file_name").string(s.file_name);
                       w.key("count").unsigned_integer(s.count);
                   },
                   [&](const ExportFileOutcome::Cancelled&) { outcome(w, "cancelled"); },
                   [&](const ExportFileOutcome::Failed& f) {
                       outcome(w, "failed").key("file_name").string(f.file_name);
                       w.key("folder").string(f.folder);
                       w.key("problem").string(file_problem_name(f.problem));
                       w.key("detail").string(f.detail);
                   },
               },
               o.value);
    w.end_object();
    return w.take();
}

std::string serialize_save_backup_copy_outcome(SaveBackupCopyOutcome o) {
    json::JsonWriter w;
    std::visit(Overloaded{
                   [&](const SaveBackupCopyOutcome::Saved& s) {
                       outcome(w, "saved").key("file_name").string(s.file_name);
                   },
                   [&](const SaveBackupCopyOutcome::Cancelled&) { outcome(w, "cancelled"); },
                   [&](const SaveBackupCopyOutcome::Failed& f) {
                       outcome(w, "failed").key("file_name").string(f.file_name);
                       w.key("detail").string(f.detail);
                   },
               },
               o.value);
    w.end_object();
    return w.take();
}

std::string serialize_backup_restore_outcome(BackupRestoreOutcome o) {
    json::JsonWriter w;
    std::visit(Overloaded{
                   [&](const BackupRestoreOutcome::Restored& r) {
                       outcome(w, "restored").key("bookmarks").unsigned_integer(r.bookmarks);
                       w.key("previous").string(r.previous);
                       if (r.offline_left_out)
                           w.key("offline_left_out").boolean(*r.offline_left_out);
                       if (r.feeds_left_out)
                           w.key("feeds_left_out").boolean(*r.feeds_left_out);
                   },
                   [&](const BackupRestoreOutcome::Rejected& r) {
                       outcome(w, "rejected").key("problem").raw_value(r.problem);
                   },
                   [&](const BackupRestoreOutcome::BackupFailed& f) {
                       outcome(w, "backup_failed").key("detail").string(f.detail);
                   },
                   [&](const BackupRestoreOutcome::Failed& f) {
                       outcome(w, "failed").key("detail").string(f.detail);
                   },
               },
               o.value);
    w.end_object();
    return w.take();
}

std::string serialize_backup_folder_status(BackupFolderStatus s) {
    json::JsonWriter w;
    w.begin_object();
    w.key("library_folder").string(s.library_folder);
    w.key("backups_folder").string(s.backups_folder);
    w.key("copies").unsigned_integer(s.copies);
    w.key("bytes").unsigned_integer(s.bytes);
    w.key("last_copy").optional_string(s.last_copy);
    w.end_object();
    return w.take();
}

std::string serialize_AppSettings(AppSettings s) {
    json::JsonWriter w;
    w.begin_object();
    w.key("close_to_tray").boolean(s.close_to_tray);
    w.key("reading_mark_at_end").boolean(s.reading_mark_at_end);
    w.key("reading_save_offline").boolean(s.reading_save_offline);
    w.key("feeds_refresh_minutes").unsigned_integer(s.feeds_refresh_minutes);
    w.end_object();
    return w.take();
}

std::string serialize_mcp_setup(McpSetup s) {
    json::JsonWriter w;
    w.begin_object();
    w.key("server").string(s.server);
    w.key("installed").boolean(s.installed);
    w.key("claude_code").string(s.claude_code);
    w.key("codex").string(s.codex);
    w.key("json").string(s.json);
    w.end_object();
    return w.take();
}

}  // namespace nt::records
