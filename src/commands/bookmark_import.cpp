#include "commands/bookmark_import.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "commands/frame.hpp"
#include "library_io/bookmark_file.hpp"
#include "library_io/bookmark_import.hpp"
#include "records/import_progress.hpp"
#include "records/import_report_records.hpp"
#include "store/library_writer.hpp"
#include "store/sql_functions.hpp"
#include "web/refresh/refresher.hpp"

namespace nt::commands {

namespace {

// The new bookmarks join a running preview refresh, or start one, so that their pictures
// and site names are fetched. The import has committed by now: a failed start does not make
// its answer an error.
boost::asio::awaitable<void> add_to_preview_refresh(AppHandle app, std::shared_ptr<DbState> state,
                                                    std::vector<std::int64_t> ids) {
    auto job = [app, state = std::move(state), ids = std::move(ids)]() mutable {
        static_cast<void>(web::start_preview_refresh_job(app, std::move(state),
                                                         web::RefreshRequest{std::move(ids)}, true));
    };
    static_cast<void>(co_await run_blocking_job(app, std::move(job)));
}

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

// Imports wait for each other here rather than on the database's write lock, which would
// give the later one up after the busy timeout.
std::mutex g_import_writer;

}  // namespace

CommandResult<library_io::ImportOutcome> write_import_beside_library(
    DbState& state, const library_io::ParsedBookmarkFile& file, bool to_inbox,
    const library_io::ImportProgressSink& progress) {
    const std::lock_guard one_import(g_import_writer);
    std::optional<std::filesystem::path> path;
    // Made under the library lock and gone after the writer's transaction (declared first,
    // so destroyed last): the commands' writes meanwhile wait for the commit off the lock.
    std::optional<shell::BesideWriters::Mark> beside;
    {
        auto connection = state.connection.lock();
        if (!connection)
            return std::unexpected(poisoned_lock_error());
        path = store::library_file_of(**connection);
        // A library without a file has no second connection: it is written under the lock.
        if (!path)
            return detail::to_command_result(library_io::import_html_bookmarks_into_library(
                **connection, file, to_inbox, progress));
        beside.emplace(state.beside_writers);
    }
    const auto identity = identity_of(*path);
    auto db_error = [](DbError error) -> CommandResult<library_io::ImportOutcome> {
        return std::unexpected(database_error_to_command_error(std::move(error)));
    };
    auto writer = store::open_library_writer(*path);
    if (!writer)
        return db_error(std::move(writer).error());
    auto transaction = store::WriterTransaction::begin(*writer);
    if (!transaction)
        return db_error(std::move(transaction).error());
    // The sort keys of the new bookmarks in the library's language, read now that no one
    // else can change it. Change capture needs nothing of the kind: every stamp stores the
    // last clock and counter it gave, and the writer's next stamp starts from those.
    if (auto r = store::register_sort_functions_from_settings(*writer); !r)
        return db_error(std::move(r).error());
    auto outcome = library_io::write_imported_links(*writer, file, to_inbox, progress);
    if (!outcome)
        return db_error(std::move(outcome).error());
    // The pages go to the log before the lock is taken, and the log into the file after
    // it: the commit under the lock writes only what is left.
    if (auto r = store::write_out_writer_pages(*writer); !r)
        return db_error(std::move(r).error());
    {
        // The commit under the library lock: a restore that puts another file in the
        // library's place does so under it, and the import must not land in a file that is
        // no longer the library.
        auto connection = state.connection.lock();
        if (!connection)
            return std::unexpected(poisoned_lock_error());
        if (!identity || identity_of(*path) != identity)
            return db_error(DbError::other("The library was replaced while the import ran"));
        if (auto r = transaction->commit(); !r)
            return db_error(std::move(r).error());
    }
    if (auto r = store::sync_writer_log(*writer); !r)
        return db_error(std::move(r).error());
    store::checkpoint_after_writer(*writer);
    return std::move(*outcome);
}

boost::asio::awaitable<CommandResult<shell::JsonText>> import_html_bookmarks(
    AppHandle app, std::shared_ptr<DbState> state, std::string html_content,
    std::optional<bool> to_inbox) {
    // Jobs are named, not temporaries: GCC 12 loses temporaries of a co_await expression.
    auto parse = [html = std::move(html_content)]() mutable {
        auto file = library_io::parse_netscape_bookmarks_html(html, std::chrono::system_clock::now());
        html = std::string();
        return file;
    };
    auto parsed = co_await run_blocking_job(app, std::move(parse));
    if (!parsed)
        co_return std::unexpected(std::move(parsed).error());

    auto job = [app, state, file = std::move(*parsed), inbox = to_inbox.value_or(false)]() {
        return write_import_beside_library(
            *state, file, inbox, [&app](const records::ImportProgress& progress) {
                app.emit("import-progress", records::import_progress_payload(progress));
            });
    };
    auto outcome = co_await detail::run_on_pool<library_io::ImportOutcome>(app, std::move(job));
    if (!outcome)
        co_return std::unexpected(std::move(outcome).error());
    app.emit("library-invalidated", "null");
    if (!outcome->added_ids.empty()) {
        std::vector<std::int64_t> added = std::move(outcome->added_ids);
        co_await add_to_preview_refresh(app, state, std::move(added));
    }
    co_return shell::JsonText{records::respond_html_import_report(std::move(outcome->report))};
}

}  // namespace nt::commands
