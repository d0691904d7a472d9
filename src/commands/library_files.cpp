// Library import, export and restore, and the import file the person picked: rows whose
// bodies come with that subsystem.

#include "commands/bookmark_import.hpp"
#include "commands/desktop_options.hpp"
#include "commands/registration.hpp"
#include "records/csv_columns.hpp"
#include "records/export_records.hpp"
#include "records/restore_check_records.hpp"

namespace nt::commands {

void add_library_file_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("check_restore", params(db(), text("content")), later));
    rows.add(async_command(
        "export_library",
        params(db(), last_export(),
               enumeration("format", "ExportFormat", &records::deserialize_ExportFormat_from_value),
               optional_record("columns", "CsvColumns", reader_of(&records::csv_columns_reader)),
               optional_integer_list("ids")),
        later));
    rows.add(sync_command("forget_picked_import", params(state<PickedImportFile>("picked")), later));
    rows.add(async_command("import_html_bookmarks",
                           params(db(), text("htmlContent"), optional_boolean("toInbox")),
                           &import_html_bookmarks));
    rows.add(async_command("pick_import_file", params(state<PickedImportFile>("picked")), later));
    rows.add(async_command("read_picked_import", params(u64("cap")), later));
    rows.add(async_command(
        "restore_library",
        params(db(), library(), text("content"),
               enumeration("mode", "RestoreMode", &records::read_RestoreMode)),
        later));
    rows.add(sync_command("reveal_export", params(last_export()), &reveal_export));
}

}  // namespace nt::commands
