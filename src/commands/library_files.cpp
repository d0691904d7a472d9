// Library import, export and restore, and the import file the person picked.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/desktop_options.hpp"
#include "commands/file_dialogs.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "library_io/library_files.hpp"
#include "records/csv_columns.hpp"
#include "records/export_records.hpp"
#include "records/file_replies.hpp"
#include "records/restore_check_records.hpp"

namespace nt::commands {

namespace fs = std::filesystem;

namespace {

using shell::JsonText;
using shell::PickedImportFile;

CommandResult<void> set_picked(PickedImportFile& picked, std::optional<fs::path> path) {
    auto guard = picked.path.lock();
    if (!guard)
        return std::unexpected(poisoned_lock_error());
    **guard = std::move(path);
    return {};
}

// The head of the chosen file, remembered for the later full read; a file too large is
// not remembered.
CommandResult<records::ImportPickOutcome> read_picked_file(PickedImportFile& picked,
                                                           const fs::path& path) {
    using Outcome = records::ImportPickOutcome;
    std::string name = library_io::file_name_text(path);
    auto file = library_io::open_regular_file(path);
    if (!file)
        return std::unexpected(library_io::io_error_to_command_error(file.error()));
    if (file->size > library_io::k_max_picked_file_bytes)
        return Outcome{Outcome::TooBig{std::move(name)}};
    auto head = library_io::read_up_to(file->fd.get(), library_io::k_picked_head_bytes);
    if (!head)
        return std::unexpected(library_io::io_error_to_command_error(head.error()));
    file->fd.reset();
    NT_TRY(set_picked(picked, path));
    return Outcome{Outcome::Picked{std::move(name), static_cast<std::uint32_t>(file->size),
                                   library_io::bytes_to_string_lossy(std::move(*head))}};
}

boost::asio::awaitable<CommandResult<JsonText>> pick_import_file(
    AppHandle app, std::shared_ptr<PickedImportFile> picked) {
    if (auto cleared = set_picked(*picked, std::nullopt); !cleared)
        co_return std::unexpected(std::move(cleared.error()));
    shell::FileDialog dialog;
    dialog.kind = shell::FileDialog::Kind::open;
    auto chosen = co_await choose_file(app, std::move(dialog));
    if (!chosen)
        co_return std::unexpected(std::move(chosen.error()));
    if (!*chosen)
        co_return JsonText{records::serialize_pick_import_file_outcome(
            {records::ImportPickOutcome::Cancelled{}})};
    auto job = [picked, path = std::move(**chosen)] { return read_picked_file(*picked, path); };
    auto outcome = co_await run_blocking_job(app, std::move(job));
    if (!outcome)
        co_return std::unexpected(std::move(outcome.error()));
    co_return JsonText{records::serialize_pick_import_file_outcome(std::move(*outcome))};
}

// The remembered file is taken out first: whatever happens, a second read needs a new pick.
CommandResult<records::ImportReadOutcome> read_picked_import_file(PickedImportFile& picked,
                                                                  std::uint64_t cap) {
    using Outcome = records::ImportReadOutcome;
    std::optional<fs::path> path;
    {
        auto guard = picked.path.lock();
        if (!guard)
            return std::unexpected(poisoned_lock_error());
        path = std::exchange(**guard, std::nullopt);
    }
    if (!path)
        return std::unexpected(invalid_request_error("No file is picked"));
    const std::uint64_t limit = std::min(cap, library_io::k_max_picked_file_bytes);
    auto text = library_io::read_text_file_capped(*path, limit);
    if (!text)
        return std::unexpected(library_io::io_error_to_command_error(text.error()));
    if (!*text)
        return Outcome{Outcome::TooBig{}};
    return Outcome{Outcome::Read{std::move(**text)}};
}

boost::asio::awaitable<CommandResult<JsonText>> read_picked_import(AppHandle app,
                                                                   std::uint64_t cap) {
    auto picked = app.states().get<PickedImportFile>();
    if (!picked)
        co_return std::unexpected(internal_error(
            "state() called before manage() for noraltac_lib::commands::PickedImportFile"));
    auto job = [picked, cap] { return read_picked_import_file(*picked, cap); };
    auto outcome = co_await run_blocking_job(app, std::move(job));
    if (!outcome)
        co_return std::unexpected(std::move(outcome.error()));
    co_return JsonText{records::serialize_read_picked_import_outcome(std::move(*outcome))};
}

CommandResult<void> forget_picked_import(const AppHandle&,
                                         std::shared_ptr<PickedImportFile> picked) {
    return set_picked(*picked, std::nullopt);
}

}  // namespace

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
    rows.add(sync_command("forget_picked_import", params(state<PickedImportFile>("picked")),
                          &forget_picked_import));
    rows.add(async_command("import_html_bookmarks",
                           params(db(), text("htmlContent"), optional_boolean("toInbox")), later));
    rows.add(async_command("pick_import_file", params(state<PickedImportFile>("picked")),
                           &pick_import_file));
    rows.add(async_command("read_picked_import", params(u64("cap")), &read_picked_import));
    rows.add(async_command(
        "restore_library",
        params(db(), library(), text("content"),
               enumeration("mode", "RestoreMode", &records::read_RestoreMode)),
        later));
    rows.add(sync_command("reveal_export", params(last_export()), &reveal_export));
}

}  // namespace nt::commands
