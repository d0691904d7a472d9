// Library-wide repairs: rebuilding the search index and replacing moved addresses.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "capture/capture.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "records/change_replies.hpp"
#include "store/link_checks.hpp"
#include "store/search_index.hpp"
#include "store/undo_journal.hpp"

namespace nt::commands {

namespace {

using shell::JsonText;

// Takes no arguments beyond the state. The store's count is the command's answer as it stands, and
// a failed rebuild comes back through the same value.
boost::asio::awaitable<CommandResult<std::int64_t>> rebuild_search_index(
    AppHandle app, std::shared_ptr<DbState> state) {
    auto job = [](db::Connection& c) { return store::rebuild_search_index_table(c); };
    auto count = co_await run_library_job(app, std::move(state), std::move(job));
    // Sent only after a successful rebuild, so listeners are not told to reload for a job that
    // failed.
    if (count)
        app.emit("library-invalidated", "null");
    co_return count;
}

// Pins a large count to the top of the 32-bit range instead of letting it wrap: 4294967296 gives
// 4294967295, where a bare cast would give 0.
std::uint32_t capped(std::uint64_t n) {
    return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

boost::asio::awaitable<CommandResult<JsonText>> replace_addresses(AppHandle app,
                                                                  std::shared_ptr<DbState> state,
                                                                  std::vector<std::int64_t> ids) {
    // The job owns the id list, because it may run after this coroutine has suspended. The inner
    // lambda borrows the list and the connection by reference, so it must not outlive this call.
    auto job = [ids = std::move(ids)](db::Connection& c, store::UndoJournal& journal) {
        return store::run_with_journal(
            journal, c, store::JournalAction::replace, ids,
            [&] { return store::replace_moved_addresses(c, ids); },
            [](const store::ReplacedAddresses& r) {
                // A view into the result, not a copy, so it is valid only while the result's
                // bookmark list is alive and unchanged.
                return std::span<const store::Bookmark>(r.bookmarks);
            });
    };
    auto done = co_await run_journaled_job(app, std::move(state), std::move(job));
    if (!done)
        co_return std::unexpected(std::move(done.error()));
    // Refers into done, which therefore has to stay intact until the reply is complete.
    const auto& replaced = done->result.bookmarks;
    capture::emit_bookmarks_updated(app, replaced);
    records::ReplaceAddressesResult reply;
    reply.replaced = capped(replaced.size());
    reply.skipped = capped(static_cast<std::uint64_t>(done->result.unchanged));
    // Only a single replacement has one address to show. With none, front() would have nothing to
    // refer to, and with several the reply carries just the counts.
    if (replaced.size() == 1)
        reply.address = replaced.front().url;
    reply.command = records::journal_command_id(done->command);
    co_return JsonText{records::serialize_replace_addresses_result(reply)};
}

}  // namespace

void add_maintenance_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("rebuild_search_index", params(db()), &rebuild_search_index));
    rows.add(
        async_command("replace_addresses", params(db(), integer_list("ids")), &replace_addresses));
}

}  // namespace nt::commands
