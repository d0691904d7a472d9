// Backup archives, backup destinations and library copies: rows whose bodies come with
// those subsystems.

#include "commands/registration.hpp"
#include "records/backup_args.hpp"
#include "records/bucket_ref.hpp"
#include "records/bucket_settings.hpp"

namespace nt::commands {

namespace {

json::ReadResult<records::BucketRef<records::BucketSettings>> read_bucket_ref(
    const nlohmann::json& value) {
    return records::deserialize_BucketRef_from_value<records::BucketSettings>(
        value, &records::read_BucketSettings);
}

}  // namespace

void add_backup_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    const auto bucket_ref = [] { return record("bucket", "BucketRef", &read_bucket_ref); };
    const auto bucket_settings = [] {
        return record("settings", "BucketSettings", &records::read_BucketSettings);
    };

    // Backup archives.
    rows.add(async_command(
        "restore_archive",
        params(library(), bucket_ref(), text("key"), optional_text("passphrase")), later));

    // Backup destinations.
    rows.add(async_command("add_backup_bucket",
                           params(bucket_settings(), text("secret"), optional_text("passphrase")),
                           later));
    rows.add(async_command("add_backup_folder", params(text("title")), later));
    rows.add(sync_command("get_backup_folders", params(state<BackupFolderState>("state")), later));
    rows.add(async_command("list_archives", params(bucket_ref()), later));
    rows.add(sync_command("open_backup_folder",
                          params(state<BackupFolderState>("state"), text("id")), later));
    rows.add(sync_command("remove_backup_folder",
                          params(state<BackupFolderState>("state"), text("id")), later));
    rows.add(async_command("test_backup_bucket", params(bucket_settings(), text("secret")), later));

    // Library copies in the backups folder.
    rows.add(async_command("back_up_now", params(library()), later));
    rows.add(sync_command("get_data_summary", params(library()), later));
    rows.add(async_command("list_backups", params(library()), later));
    rows.add(async_command("pick_backup", params(library(), state<PickedBackup>("picked")), later));
    rows.add(async_command("restore_backup",
                           params(library(), state<PickedBackup>("picked"),
                                  record("source", "BackupSource", &records::read_BackupSource)),
                           later));
    rows.add(async_command("save_backup_copy", params(library(), last_export()), later));
}

}  // namespace nt::commands
