// Shareable lists: rows whose bodies come with the list files.

#include "commands/registration.hpp"
#include "records/list_import_records.hpp"

namespace nt::commands {

void add_list_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command(
        "build_bundle_list",
        params(db(), record("model", "BundleModel", &records::deserialize_BundleModel_from_value)),
        later));
    rows.add(sync_command("cancel_list_download", params(u32("ticket")), later));
    rows.add(async_command("download_list", params(text("url"), u32("ticket")), later));
    rows.add(async_command("import_list",
                           params(db(), text("text"),
                                  record("options", "ListImportOptions",
                                         &records::deserialize_ListImportOptions_from_value)),
                           later));
    rows.add(async_command("preview_list", params(db(), text("text"), text("source")), later));
    rows.add(async_command("read_list_file", params(text("path")), later));
    rows.add(async_command("save_list",
                           params(last_export(), text("text"), text("id"), optional_text("name")),
                           later));
}

}  // namespace nt::commands
