#include "records/file_replies.hpp"

#include <gtest/gtest.h>

namespace nt::records {
namespace {

struct Case {
    std::string written;
    const char* json;
};

void expect_all(std::initializer_list<Case> cases) {
    for (const auto& c : cases)
        EXPECT_EQ(c.written, c.json);
}

TEST(TaggedReplies, DialogAndFileOutcomes) {
    const BackupCopy copy{"noraltac.auto-20250301-081530.db", BackupKind::automatic,
                          "2025-03-01T08:15:30.000Z", 4096, std::nullopt};
    const char* problem = R"({"problem":"newer","schema":16,"supported":15})";
    expect_all({
        {serialize_pick_backup_outcome({PickBackupOutcome::Ready{copy}}),
         R"({"outcome":"ready","copy":{"file_name":"noraltac.auto-20250301-081530.db",)"
         R"("kind":"automatic","created_at":"2025-03-01T08:15:30.000Z","bytes":4096,)"
         R"("bookmarks":null}})"},
        {serialize_pick_backup_outcome({PickBackupOutcome::Cancelled{}}),
         R"({"outcome":"cancelled"})"},
        {serialize_pick_backup_outcome({PickBackupOutcome::Rejected{"x.db", problem}}),
         R"({"outcome":"rejected","file_name":"x.db",)"
         R"("problem":{"problem":"newer","schema":16,"supported":15}})"},
        {serialize_pick_import_file_outcome({ImportPickOutcome::Picked{"b.html", 512, "<!DOC"}}),
         R"({"outcome":"picked","name":"b.html","bytes":512,"head":"<!DOC"})"},
        {serialize_pick_import_file_outcome({ImportPickOutcome::Cancelled{}}),
         R"({"outcome":"cancelled"})"},
        {serialize_pick_import_file_outcome({ImportPickOutcome::TooBig{"huge.json"}}),
         R"({"outcome":"too_big","name":"huge.json"})"},
        {serialize_read_picked_import_outcome({ImportReadOutcome::Read{"line\n"}}),
         R"({"outcome":"read","text":"line\n"})"},
        {serialize_read_picked_import_outcome({ImportReadOutcome::TooBig{}}),
         R"({"outcome":"too_big"})"},
        {serialize_export_file_outcome({ExportFileOutcome::Saved{"lib.json", 42}}),
         R"({"outcome":"saved","file_name":"lib.json","count":42})"},
        {serialize_export_file_outcome({ExportFileOutcome::Cancelled{}}),
         R"({"outcome":"cancelled"})"},
        {serialize_export_file_outcome({ExportFileOutcome::Failed{
             "lib.json", "/media/usb", FileProblem::disk_full, "No space left on device"}}),
         R"({"outcome":"failed","file_name":"lib.json","folder":"/media/usb",)"
         R"("problem":"disk_full","detail":"No space left on device"})"},
        {serialize_save_backup_copy_outcome({SaveBackupCopyOutcome::Saved{"copy.db"}}),
         R"({"outcome":"saved","file_name":"copy.db"})"},
        {serialize_save_backup_copy_outcome({SaveBackupCopyOutcome::Cancelled{}}),
         R"({"outcome":"cancelled"})"},
        {serialize_save_backup_copy_outcome({SaveBackupCopyOutcome::Failed{"copy.db", "denied"}}),
         R"({"outcome":"failed","file_name":"copy.db","detail":"denied"})"},
    });
}

TEST(TaggedReplies, RestoreOutcomes) {
    const char* problem = R"({"problem":"not_database"})";
    expect_all({
        {serialize_check_restore_outcome(
             {CheckRestoreOutcome::Ready{{3, 1, 2, "2025-03-01T08:15:30.250Z", 10}}}),
         R"({"outcome":"ready","preview":{"bookmarks":3,"collections":1,"tags":2,)"
         R"("exported_at":"2025-03-01T08:15:30.250Z","current":10}})"},
        {serialize_check_restore_outcome(
             {CheckRestoreOutcome::Rejected{{RestoreProblem::NotJson{}}}}),
         R"({"outcome":"rejected","problem":{"problem":"not_json"}})"},
        {serialize_restore_library_outcome(
             {RestoreLibraryOutcome::Restored{{1, 1, 0, 0, {}, 0, std::nullopt}}}),
         R"({"outcome":"restored","summary":{"added":1,"in_inbox":1,"in_trash":0,)"
         R"("existing":0,"collections":[],"tags":0,"backup":null}})"},
        {serialize_restore_library_outcome(
             {RestoreLibraryOutcome::Rejected{{RestoreProblem::Newer{2}}}}),
         R"({"outcome":"rejected","problem":{"problem":"newer","version":2}})"},
        {serialize_restore_library_outcome({RestoreLibraryOutcome::BackupFailed{"disk full"}}),
         R"({"outcome":"backup_failed","detail":"disk full"})"},
        {serialize_backup_restore_outcome(
             {BackupRestoreOutcome::Restored{12, "noraltac.before-restore.db", {}, {}}}),
         R"({"outcome":"restored","bookmarks":12,"previous":"noraltac.before-restore.db"})"},
        {serialize_backup_restore_outcome(
             {BackupRestoreOutcome::Restored{12, "p.db", false, true}}),
         R"({"outcome":"restored","bookmarks":12,"previous":"p.db","offline_left_out":false,)"
         R"("feeds_left_out":true})"},
        {serialize_backup_restore_outcome({BackupRestoreOutcome::Restored{0, "p.db", {}, true}}),
         R"({"outcome":"restored","bookmarks":0,"previous":"p.db","feeds_left_out":true})"},
        {serialize_backup_restore_outcome({BackupRestoreOutcome::Rejected{problem}}),
         R"({"outcome":"rejected","problem":{"problem":"not_database"}})"},
        {serialize_backup_restore_outcome({BackupRestoreOutcome::BackupFailed{"no room"}}),
         R"({"outcome":"backup_failed","detail":"no room"})"},
        {serialize_backup_restore_outcome({BackupRestoreOutcome::Failed{"locked"}}),
         R"({"outcome":"failed","detail":"locked"})"},
    });
}

TEST(PlainReplies, SummarySettingsAndSetup) {
    expect_all({
        {serialize_backup_folder_status(
             {"/home/a/.local/share/noraltac", "/home/a/.local/share/noraltac/backups", 0, 0, {}}),
         R"({"library_folder":"/home/a/.local/share/noraltac",)"
         R"("backups_folder":"/home/a/.local/share/noraltac/backups","copies":0,"bytes":0,)"
         R"("last_copy":null})"},
        {serialize_backup_folder_status(
             {"/d", "/d/backups", 3, 5000000000ull, "2025-03-01T08:15:30.000Z"}),
         R"({"library_folder":"/d","backups_folder":"/d/backups","copies":3,)"
         R"("bytes":5000000000,"last_copy":"2025-03-01T08:15:30.000Z"})"},
        {serialize_AppSettings({}),
         R"({"close_to_tray":false,"reading_mark_at_end":false,"reading_save_offline":false,)"
         R"("feeds_refresh_minutes":0})"},
        {serialize_AppSettings({true, true, false, 60}),
         R"({"close_to_tray":true,"reading_mark_at_end":true,"reading_save_offline":false,)"
         R"("feeds_refresh_minutes":60})"},
        {serialize_mcp_setup({"/usr/bin/noraltac-mcp", true,
                              "claude mcp add noraltac /usr/bin/noraltac-mcp",
                              "codex mcp add noraltac -- /usr/bin/noraltac-mcp",
                              R"({"command":"/usr/bin/noraltac-mcp"})"}),
         R"({"server":"/usr/bin/noraltac-mcp","installed":true,)"
         R"("claude_code":"claude mcp add noraltac /usr/bin/noraltac-mcp",)"
         R"("codex":"codex mcp add noraltac -- /usr/bin/noraltac-mcp",)"
         R"("json":"{\"command\":\"/usr/bin/noraltac-mcp\"}"})"},
    });
}

}  // namespace
}  // namespace nt::records
