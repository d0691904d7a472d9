// Library import, export and restore, and the import file the person picked.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/bookmark_import.hpp"
#include "commands/desktop_options.hpp"
#include "commands/file_dialogs.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "commands/library_replaced.hpp"
#include "library_io/csv_export.hpp"
#include "library_io/json_check.hpp"
#include "library_io/json_export.hpp"
#include "library_io/json_restore.hpp"
#include "library_io/library_files.hpp"
#include "library_io/netscape_html.hpp"
#include "records/csv_columns.hpp"
#include "records/export_records.hpp"
#include "records/file_replies.hpp"
#include "records/restore_check_records.hpp"

namespace nt::commands {

namespace fs = std::filesystem;

namespace {

using shell::JsonText;
using shell::PickedImportFile;

// Replaces the remembered path under its lock; nullopt forgets it. When the lock is poisoned the
// old path stays and the caller gets the error.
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
    // A file of exactly the limit is accepted. One above it is a normal answer, not an error, and
    // returns before set_picked, so the path cleared by pick_import_file stays cleared.
    if (file->size > library_io::k_max_picked_file_bytes)
        return Outcome{Outcome::TooBig{std::move(name)}};
    auto head = library_io::read_up_to(file->fd.get(), library_io::k_picked_head_bytes);
    if (!head)
        return std::unexpected(library_io::io_error_to_command_error(head.error()));
    // The descriptor is not kept for the full read: just the path is remembered, and
    // read_picked_import_file opens the file again. It then sees whatever the file holds at that
    // time, which is why it checks the size anew.
    file->fd.reset();
    NT_TRY(set_picked(picked, path));
    // The cast to 32 bits loses nothing, because the size was checked above: 256 MiB is 268435456,
    // far below 4294967296. The head ends at a byte count and so may cut a multi-byte character in
    // two, which the conversion to text has to tolerate.
    return Outcome{Outcome::Picked{std::move(name), static_cast<std::uint32_t>(file->size),
                                   library_io::bytes_to_string_lossy(std::move(*head))}};
}

// Clears the earlier pick, shows the open dialog, then reads the head of the chosen file on the
// pool. The path is remembered by that last step alone, so read_picked_import works only after a
// pick that got to its end.
boost::asio::awaitable<CommandResult<JsonText>> pick_import_file(
    AppHandle app, std::shared_ptr<PickedImportFile> picked) {
    // This has to come before the dialog: a dismissed dialog, a failed read or a file that is too
    // large then leaves nothing picked, instead of the file from an earlier pick.
    if (auto cleared = set_picked(*picked, std::nullopt); !cleared)
        co_return std::unexpected(std::move(cleared.error()));
    shell::FileDialog dialog;
    dialog.kind = shell::FileDialog::Kind::open;
    auto chosen = co_await choose_file(app, std::move(dialog));
    if (!chosen)
        co_return std::unexpected(std::move(chosen.error()));
    // The result has two layers: the outer one is a failure of the dialog, the inner one is empty
    // when the dialog was dismissed. Dismissal is answered as Cancelled, not as an error.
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
        // Taking the path and clearing it are one step under the lock, so of two reads at once one
        // gets the file and the other answers that no file is picked. The block ends before the
        // file is read, so a slow disk does not hold up a new pick.
        auto guard = picked.path.lock();
        if (!guard)
            return std::unexpected(poisoned_lock_error());
        path = std::exchange(**guard, std::nullopt);
    }
    if (!path)
        return std::unexpected(invalid_request_error("No file is picked"));
    // The caller can lower the limit but not raise it: a cap of 1000 reads at most 1000 bytes,
    // while a cap of 1 GiB is cut to k_max_picked_file_bytes.
    const std::uint64_t limit = std::min(cap, library_io::k_max_picked_file_bytes);
    auto text = library_io::read_text_file_capped(*path, limit);
    if (!text)
        return std::unexpected(library_io::io_error_to_command_error(text.error()));
    // An empty value inside a successful read means the text went over the limit, for instance
    // because the file grew after it was picked or the cap is below its size.
    if (!*text)
        return Outcome{Outcome::TooBig{}};
    return Outcome{Outcome::Read{std::move(**text)}};
}

boost::asio::awaitable<CommandResult<JsonText>> read_picked_import(AppHandle app,
                                                                   std::uint64_t cap) {
    // The command's row declares cap alone, so the state is looked up here. The pointer can be
    // null and is tested before the job dereferences it.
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

// Succeeds when nothing is picked too, since storing nullopt again changes nothing. A read that
// has already taken the path out goes on with its file.
CommandResult<void> forget_picked_import(const AppHandle&,
                                         std::shared_ptr<PickedImportFile> picked) {
    return set_picked(*picked, std::nullopt);
}

// ---- Restoring a library JSON copy -----------------------------------------------------

// A text larger than any file the picker reads is refused before it is parsed.
CommandResult<void> check_content_size(std::string_view content) {
    // The size is counted in bytes, and exactly the limit passes. Both check_restore and
    // restore_library call this before they hand the text to the pool.
    if (content.size() > library_io::k_max_picked_file_bytes)
        return std::unexpected(invalid_request_error("The copy is larger than 256 MiB"));
    return {};
}

// The copy is checked on the pool without any lock; the lock is held only for the count.
boost::asio::awaitable<CommandResult<JsonText>> check_restore(AppHandle app,
                                                              std::shared_ptr<DbState> state,
                                                              std::string content) {
    if (auto sized = check_content_size(content); !sized)
        co_return std::unexpected(std::move(sized.error()));
    auto check = [content = std::move(content)] {
        return library_io::check_library_json_preview(content);
    };
    auto checked = co_await run_blocking_job(app, std::move(check));
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    // run_blocking_job flattens a CommandResult but no other expected, so the check's own result
    // arrives whole inside checked. The outer error is a job that failed; the inner one is a copy
    // that was refused, answered as Rejected with its reason.
    if (!*checked)
        co_return JsonText{records::serialize_check_restore_outcome(
            {records::CheckRestoreOutcome::Rejected{std::move(checked->error())}})};
    // The lambda is not mutable, so the copy is const in it and a second run of the job counts
    // from the same data.
    auto count = [copy = std::move(**checked)](db::Connection& c) {
        return library_io::count_all_bookmarks(c, copy);
    };
    auto preview = co_await run_library_job(app, std::move(state), std::move(count));
    if (!preview)
        co_return std::unexpected(std::move(preview.error()));
    co_return JsonText{records::serialize_check_restore_outcome(
        {records::CheckRestoreOutcome::Ready{std::move(*preview)}})};
}

// Checks the copy without a lock, restores it under the library and journal locks, and emits the
// event once both are released. The text is checked in full again here, because it comes from the
// caller and nothing ties it to an earlier check_restore.
boost::asio::awaitable<CommandResult<JsonText>> restore_library(
    AppHandle app, std::shared_ptr<DbState> state, std::shared_ptr<shell::Library> library,
    std::string content, records::RestoreMode mode) {
    using Outcome = records::RestoreLibraryOutcome;
    if (auto sized = check_content_size(content); !sized)
        co_return std::unexpected(std::move(sized.error()));
    auto check = [content = std::move(content)] { return library_io::check_library_json(content); };
    auto checked = co_await run_blocking_job(app, std::move(check));
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    if (!*checked)
        co_return JsonText{records::serialize_restore_library_outcome(
            {Outcome::Rejected{std::move(checked->error())}})};
    // The handle is copied into the job because it is needed again for the event. The backups
    // folder is asked for here, before any lock is taken.
    auto job = [app, document = std::move(**checked), mode,
                folder = library->backups_folder()](db::Connection& c, store::UndoJournal& journal)
        -> db::DbResult<Outcome> {
        auto done = NT_TRY(library_io::restore_library_from_json(c, document, mode, folder));
        // A failed backup is an outcome of its own, not a database error. It returns before the
        // journal is cleared, so the undo entries survive it.
        if (auto* failed = std::get_if<library_io::JsonBackupFailed>(&done))
            return Outcome{Outcome::BackupFailed{std::move(failed->detail)}};
        // In any other mode the entries stay. Clearing them needs the journal lock, which is why
        // this runs through run_journaled_job.
        if (mode == records::RestoreMode::replace) {
            // Nothing from before the replacement can be undone against the new rows.
            journal.entries.clear();
            // Runs while the job still holds both locks, so no other job under the library lock
            // gets in between the restore and this step.
            after_library_replaced(app, c);
        }
        return Outcome{Outcome::Restored{std::get<library_io::JsonRestored>(std::move(done)).summary}};
    };
    auto outcome = co_await run_journaled_job(app, std::move(state), std::move(job));
    if (!outcome)
        co_return std::unexpected(std::move(outcome.error()));
    // Rejected and BackupFailed answer without the event; a restore in either mode sends it.
    if (std::holds_alternative<Outcome::Restored>(outcome->value))
        app.emit("library-invalidated", "null");
    co_return JsonText{records::serialize_restore_library_outcome(std::move(*outcome))};
}

// ---- Exports ---------------------------------------------------------------------------

// The whole text of the export in the chosen format, built under the library lock.
db::DbResult<library_io::ExportText> build_export(
    db::Connection& c, records::ExportFormat format, const std::optional<records::CsvColumns>& columns,
    char32_t separator, const std::optional<std::vector<std::int64_t>>& ids) {
    // Columns and separator matter for CSV alone; ids is handed to the writer of each format.
    switch (format) {
    case records::ExportFormat::html:
        return library_io::write_library_netscape_html(c, ids);
    case records::ExportFormat::csv:
        // The command refused a CSV export without titles before any dialog.
        return library_io::write_library_csv(c, ids, columns.value_or(records::CsvColumns{}),
                                             separator);
    case records::ExportFormat::json:
        break;
    }
    return library_io::build_library_json_export(c, ids, std::chrono::system_clock::now());
}

// A JSON export written into its file as the rows are read, under the library lock: the
// file's open or a write failed, or its bookmarks are all in the file, waiting for the flush
// to disk and the rename, which wait for no lock.
struct StreamedExport {
    // Holds either the open writer or the reason there is none. A file failure travels inside the
    // value, so that export_library can answer it as Failed, while a database error takes the
    // DbResult channel.
    std::expected<library_io::AtomicFileWriter, library_io::WriteFailure> file;
    std::uint32_t count = 0;
};

db::DbResult<StreamedExport> stream_json_export(
    db::Connection& c, const fs::path& path, const std::optional<std::vector<std::int64_t>>& ids) {
    StreamedExport out{library_io::AtomicFileWriter::open(path)};
    // A file that cannot be opened ends the job before any row is read. The result is still a
    // success for the database, with the failure in file and a count of 0.
    if (!out.file)
        return out;
    // A failed write is parked here instead of going straight into out.file, because the callback
    // is working through the writer that out.file holds. The swap waits until the streaming has
    // returned.
    std::optional<library_io::WriteFailure> failed;
    const auto count = NT_TRY(library_io::stream_library_json_export(
        c, ids, std::chrono::system_clock::now(), [&](std::string_view piece) {
            auto written = out.file->append(piece);
            if (!written)
                failed = std::move(written.error());
            return written.has_value();
        }));
    // With the writer replaced by the failure, the commit step in export_library finds nothing to
    // commit.
    if (failed)
        out.file = std::unexpected(std::move(*failed));
    out.count = count.value_or(0);
    return out;
}

// Asks for the target first, so no library lock is held while the person decides. JSON is then
// streamed into the file under the lock and committed after it; HTML and CSV are built as one text
// under the lock and written by a second job. Both ways meet in written and count.
boost::asio::awaitable<CommandResult<JsonText>> export_library(
    AppHandle app, std::shared_ptr<DbState> state, std::shared_ptr<shell::LastExport> last,
    records::ExportFormat format, std::optional<records::CsvColumns> columns,
    std::optional<std::vector<std::int64_t>> ids) {
    using Outcome = records::ExportFileOutcome;
    if (format == records::ExportFormat::csv && !columns)
        co_return std::unexpected(invalid_request_error("CSV needs column titles"));
    shell::FileDialog dialog;
    dialog.kind = shell::FileDialog::Kind::save;
    dialog.filters = {{library_io::export_filter_name(format),
                       {std::string(library_io::export_extension(format))}}};
    dialog.proposed_name =
        library_io::export_file_name(format, ids.has_value(), std::chrono::system_clock::now());
    auto chosen = co_await choose_file(app, std::move(dialog));
    if (!chosen)
        co_return std::unexpected(std::move(chosen.error()));
    if (!*chosen)
        co_return JsonText{records::serialize_export_file_outcome({Outcome::Cancelled{}})};
    // Kept as a constant, since the jobs take copies of it and the answer and the remembered
    // export need it afterwards.
    const fs::path path = std::move(**chosen);

    // What the export's file came to, and the bookmarks in it.
    std::expected<void, library_io::WriteFailure> written;
    std::uint32_t count = 0;
    if (format == records::ExportFormat::json) {
        auto stream = [path, ids = std::move(ids)](db::Connection& c) {
            return stream_json_export(c, path, ids);
        };
        // On the pool thread once the library lock is let go.
        auto commit = [](StreamedExport streamed) {
            // Commits if streaming left a writer. A failed commit replaces it in the same field,
            // so the single test of streamed->file below covers a failed open, write or commit.
            if (streamed.file)
                if (auto done = streamed.file->commit(); !done)
                    streamed.file = std::unexpected(std::move(done.error()));
            return streamed;
        };
        auto streamed =
            co_await run_library_job(app, std::move(state), std::move(stream), std::move(commit));
        // A poisoned lock, a database error or a failed job ends here as a command error; trouble
        // with the file itself is still inside the value.
        if (!streamed)
            co_return std::unexpected(std::move(streamed.error()));
        count = streamed->count;
        // A default-constructed expected<void> is a success, so written needs setting here just
        // for a failure.
        if (!streamed->file)
            written = std::unexpected(std::move(streamed->file.error()));
    } else {
        // The list separator is read for CSV alone; the comma is a filler that the HTML writer
        // never receives.
        const char32_t separator =
            format == records::ExportFormat::csv ? library_io::read_csv_list_separator() : U',';
        auto build = [format, columns = std::move(columns), separator,
                      ids = std::move(ids)](db::Connection& c) {
            return build_export(c, format, columns, separator, ids);
        };
        auto built = co_await run_library_job(app, std::move(state), std::move(build));
        if (!built)
            co_return std::unexpected(std::move(built.error()));
        count = built->count;
        // The text is moved out after its count has been read. The library lock is already free
        // here, so a slow disk does not block other library jobs.
        auto write = [path, text = std::move(built->text)] {
            return library_io::write_file_atomically(path, text);
        };
        auto wrote = co_await run_blocking_job(app, std::move(write));
        if (!wrote)
            co_return std::unexpected(std::move(wrote.error()));
        written = std::move(*wrote);
    }
    if (!written)
        co_return JsonText{records::serialize_export_file_outcome(
            {Outcome::Failed{library_io::file_name_text(path), library_io::folder_text(path),
                             written.error().problem, std::move(written.error().detail)}})};
    {
        // Reached after the file is in place, so a cancelled or failed export leaves the path of
        // the earlier one.
        auto guard = last->path.lock();
        if (!guard)
            co_return std::unexpected(poisoned_lock_error());
        **guard = path;
    }
    co_return JsonText{records::serialize_export_file_outcome(
        {Outcome::Saved{library_io::file_name_text(path), count}})};
}

}  // namespace

// Binds each command name to its function. The entries in params have to follow the order of the
// function's parameters after the application handle: export_library takes the database, the last
// export, format, columns and ids in just that order. Functions returning an awaitable are added
// with async_command.
void add_library_file_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("check_restore", params(db(), text("content")), &check_restore));
    rows.add(async_command(
        "export_library",
        params(db(), last_export(),
               enumeration("format", "ExportFormat", &records::deserialize_ExportFormat_from_value),
               optional_record("columns", "CsvColumns", reader_of(&records::csv_columns_reader)),
               optional_integer_list("ids")),
        &export_library));
    // A synchronous row suits this one, as it does no more than set a path under a lock.
    rows.add(sync_command("forget_picked_import", params(state<PickedImportFile>("picked")),
                          &forget_picked_import));
    rows.add(async_command("import_html_bookmarks",
                           params(db(), text("htmlContent"), optional_boolean("toInbox")),
                           &import_html_bookmarks));
    rows.add(async_command("pick_import_file", params(state<PickedImportFile>("picked")),
                           &pick_import_file));
    rows.add(async_command("read_picked_import", params(u64("cap")), &read_picked_import));
    rows.add(async_command(
        "restore_library",
        params(db(), library(), text("content"),
               enumeration("mode", "RestoreMode", &records::read_RestoreMode)),
        &restore_library));
    // Gets the same last-export state that export_library fills after a successful save.
    rows.add(sync_command("reveal_export", params(last_export()), &reveal_export));
}

}  // namespace nt::commands
