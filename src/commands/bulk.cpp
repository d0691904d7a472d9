// One change to a selection of bookmarks, and undo. Both run under the library lock and
// then the journal lock, so journal entries and undos follow the order of the commits.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "core/text.hpp"
#include "records/bulk_change.hpp"
#include "records/change_replies.hpp"
#include "records/collection_records.hpp"
#include "records/undo_records.hpp"
#include "store/bookmark_writes.hpp"
#include "store/collections.hpp"
#include "store/undo_journal.hpp"

namespace nt::commands {

namespace {

using shell::JsonText;

// Brings a count into the range of the reply's 32-bit fields by clamping. -5 becomes 0 and
// 4294967296 becomes 4294967295, where a bare cast would wrap the latter to 0.
std::uint32_t as_u32(std::int64_t n) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Refuses blank names first, then runs the change as one journaled job for the whole selection, so
// the reply has a single `command` id however many bookmarks were changed.
boost::asio::awaitable<CommandResult<JsonText>> bulk_update(AppHandle app,
                                                            std::shared_ptr<DbState> state,
                                                            std::vector<std::int64_t> ids,
                                                            store::BulkChange change) {
    // Tested before the job is started, so a blank tag takes no lock. The name is not trimmed for
    // a tag: " work " goes to the store as it is, unlike a collection name below.
    if (change.action == store::BulkAction::tag && trim_white_space(change.name).empty())
        co_return std::unexpected(
            invalid_request_error_with_reason(ErrorReason::empty_tag, "Enter a tag"));
    if (change.action == store::BulkAction::new_collection) {
        // The trimmed name replaces the given one, so the test for a taken name and the write
        // inside the job both see the same text. "  Work " is looked up and created as "Work".
        change.name = store::trim_collection_name(change.name);
        // Must follow the trimming: a name of spaces becomes empty only there.
        if (change.name.empty())
            co_return std::unexpected(invalid_request_error_with_reason(
                ErrorReason::empty_collection_name, "Enter a collection name"));
    }
    // `change` is moved here, so the checks and the trimming above have to come first. The return
    // type is written out because the job returns errors and a result of different types.
    auto job = [ids = std::move(ids), change = std::move(change)](db::Connection& c,
                                                                  store::UndoJournal& journal)
        -> CommandResult<store::Journaled<store::BulkUpdateOutcome>> {
        // A new collection follows the naming rule of collections (names compared in lower
        // case), so a taken name is the collection error, not the constraint's.
        if (change.action == store::BulkAction::new_collection) {
            // Lookup and write share one job under the library lock, so no other job holding that
            // lock can take the name between them.
            auto taken = store::collection_name_taken(c, change.name, std::nullopt);
            if (!taken)
                return std::unexpected(database_error_to_command_error(std::move(taken).error()));
            if (*taken)
                return std::unexpected(records::collection_error_to_command_error(
                    store::CollectionError::of(store::CollectionError::Kind::NameTaken)));
        }
        // Reached for each action, with the new-collection case having passed the name test above.
        // A database error is mapped here because the job already answers in command errors.
        auto done = store::bulk_update_recorded(journal, c, ids, change);
        if (!done)
            return std::unexpected(database_error_to_command_error(std::move(done).error()));
        return std::move(*done);
    };
    auto done = co_await run_journaled_job(app, std::move(state), std::move(job));
    if (!done)
        co_return std::unexpected(std::move(done).error());
    // A reference, not a copy: the reply moves the collection out of `done`, after which only the
    // parts not moved may still be read.
    auto& outcome = done->result;
    capture::emit_bookmarks_updated(app, outcome.result.bookmarks);
    // Carries two numbers that are kept apart: the store's own count and the size of the list of
    // bookmarks it returned, the same list the event above was given.
    co_return JsonText{records::serialize_bulk_update_result(
        {as_u32(outcome.result.count),
         as_u32(static_cast<std::int64_t>(outcome.result.bookmarks.size())),
         records::journal_command_id(done->command), std::move(outcome.collection)})};
}

// Takes back one journal entry under both locks. Without a `command` the entry stays empty and the
// choice is left to the journal.
boost::asio::awaitable<CommandResult<JsonText>> undo(AppHandle app, std::shared_ptr<DbState> state,
                                                     std::optional<std::int64_t> command) {
    // An id below 1 was never handed out, so nothing in the journal has it.
    std::optional<std::uint64_t> entry;
    // Sends 0 and negative ids to 0. Casting -3 directly would give 18446744073709551613, a number
    // that looks like a real, very late id.
    if (command)
        entry = *command > 0 ? static_cast<std::uint64_t>(*command) : 0;
    auto job = [entry](db::Connection& c, store::UndoJournal& journal) {
        return store::undo_journal_entry(journal, c, entry);
    };
    auto outcome = co_await run_journaled_job(app, std::move(state), std::move(job));
    if (!outcome)
        co_return std::unexpected(std::move(outcome).error());
    // Of the outcomes only UndoUndone has bookmarks to announce; another outcome is answered as a
    // normal reply without an event. `undone` points into `outcome`, so this has to run before the
    // move below.
    if (const auto* undone = std::get_if<store::UndoUndone>(&*outcome))
        capture::emit_bookmarks_updated(app, undone->bookmarks);
    co_return JsonText{records::serialize_undo_outcome(std::move(*outcome))};
}

}  // namespace

// "undo" has 4 bytes, the shortest name the command table accepts.
void add_bulk_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command(
        "bulk_update",
        params(db(), integer_list("ids"),
               record("change", "BulkChange", &records::deserialize_BulkChange_from_value)),
        &bulk_update));
    rows.add(async_command("undo", params(db(), optional_integer("command")), &undo));
}

}  // namespace nt::commands
