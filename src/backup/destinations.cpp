/*
 * Loads, holds and rewrites the list of backup destinations. Loading turns the file's text into
 * contents plus two flags, one for parts that could not be read and one for the single-folder
 * shape that has to be rewritten as a list. After that, change_destinations is the path for edits:
 * it changes a copy under the destinations lock, writes the file, and only then replaces what
 * memory holds. Readers take copies through snapshot_backup_folder_state, so they never hold the
 * lock while they work.
 */
#include "backup/destinations.hpp"

#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/state_file.hpp"
#include "core/uid.hpp"
#include "shell/state_registry.hpp"

namespace nt::backup {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view k_unread_entry = "A backup folder entry could not be read: ";

// Reads each element of a list member with reader; one that does not read is left out
// with a line on standard error.
template <typename T, typename Reader>
std::vector<T> read_list(const Json& object, const char* name, const Reader& reader,
                         bool& damaged, const ReportFn& report) {
    std::vector<T> out;
    const auto found = object.find(name);
    // An absent member is an empty list and no damage, while a member of another type marks the
    // document damaged.
    if (found == object.end())
        return out;
    if (!found->is_array()) {
        damaged = true;
        return out;
    }
    for (const auto& element : *found) {
        auto read = reader(element);
        if (!read) {
            report(std::string(k_unread_entry) + read.error().message);
            // The remaining entries still load. The flag makes the first later change set the file
            // aside, so the entry that was left out is not lost with the rewrite.
            damaged = true;
            continue;
        }
        out.push_back(std::move(*read));
    }
    return out;
}

LoadedDestinations read_document(const Json& value, const ReportFn& report) {
    LoadedDestinations loaded;
    if (!value.is_object()) {
        loaded.damaged = true;
        return loaded;
    }
    // The presence of this member decides the shape. It has to be tested first, because
    // serialize_backup_folder_file writes the single-folder members beside the list, and they must
    // not be taken for the whole content.
    if (value.contains("destinations")) {
        auto& c = loaded.contents;
        c.destinations = read_list<records::Destination>(value, "destinations",
                                                         &records::read_destination_entry,
                                                         loaded.damaged, report);
        c.removed = read_list<records::Removed>(value, "removed", &records::read_Removed,
                                                loaded.damaged, report);
        // A computer id that is missing or no string is left unset without marking damage;
        // push_bucket_place makes one when it needs it.
        if (const auto computer = value.find("computer");
            computer != value.end() && computer->is_string())
            c.computer = computer->get<std::string>();
        c.removed_buckets = read_list<records::RemovedBucket>(
            value, "removed_buckets", &records::read_RemovedBucket, loaded.damaged, report);
        return loaded;
    }
    auto single = records::read_Single(value);
    if (!single) {
        loaded.damaged = true;
        return loaded;
    }
    if (single->folder) {
        records::FolderEntry entry;
        // The single-folder shape is read without an id, so the entry gets a fresh one. The
        // rewrite asked for below puts it on disk, or the next load would make a different id.
        entry.id = new_uuid_string();
        entry.folder = std::move(*single->folder);
        entry.last_copy = single->last_copy;
        entry.failed = single->failed;
        entry.written = std::move(single->written);
        loaded.contents.destinations.emplace_back(std::move(entry));
    }
    // Set even when no folder was chosen. This path never sets the damaged flag, so the rewrite at
    // load does not replace a file that failed to read.
    loaded.rewrite = true;
    return loaded;
}

}  // namespace

void write_error_line(std::string_view line) {
    std::string text(line);
    // The line end is joined on first so that the whole line goes out in one write, which keeps
    // lines from several threads from mixing.
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

fs::path backup_folder_file_for(const fs::path& library_path) {
    const fs::path folder = library_path.parent_path();
    // A bare library name such as "library.json" has no parent, and the file name is then used
    // relative to the working directory.
    if (folder.empty())
        return fs::path(k_backup_folder_file_name);
    return folder / k_backup_folder_file_name;
}

LoadedDestinations read_backup_folder_text(std::string_view text, const ReportFn& report) {
    // An empty report function falls back to standard error, so the readers below can call it
    // without checking.
    const ReportFn to = report ? report : ReportFn(&write_error_line);
    const auto reader = [&to](const Json& value) -> json::ReadResult<LoadedDestinations> {
        return read_document(value, to);
    };
    auto loaded = json::read_json_text(text, reader);
    if (!loaded) {
        LoadedDestinations none;
        // Text that does not read at all gives empty contents marked damaged, so the caller still
        // gets a usable state.
        none.damaged = true;
        return none;
    }
    return std::move(*loaded);
}

std::shared_ptr<BackupFolderState> load_backup_folder_state(const fs::path& library_path) {
    auto state = std::make_shared<backup::BackupFolderState>();
    state->library_path = library_path;
    state->file = backup_folder_file_for(library_path);

    LoadedDestinations loaded;
    // Three outcomes are told apart: a read error marks damage, a file that is absent leaves the
    // empty defaults, and text that is present gets parsed.
    auto text = read_text_if_present(state->file);
    if (!text)
        loaded.damaged = true;
    else if (*text)
        loaded = read_backup_folder_text(**text);

    {
        // The block lets go of the destinations lock before snapshot_backup_folder_state takes it
        // again below.
        auto held = state->destinations.lock_ignoring_poison();
        held->contents = loaded.contents;
        held->set_aside_before_write = loaded.damaged;
    }
    if (loaded.rewrite) {
        // A failed rewrite costs only a line on standard error; memory already holds the list, and
        // the next change writes it.
        if (auto written = write_backup_folder_file(*state, snapshot_backup_folder_state(*state));
            !written)
            write_error_line("Rewriting the backup folders as a list failed: " +
                             written.error().message);
    }
    return state;
}

std::shared_ptr<BackupFolderState> install_backup_folder_state(shell::StateRegistry& states,
                                                               const fs::path& library_path) {
    // The first state installed wins, and the library path of a later call is not looked at.
    if (auto existing = states.get<BackupFolderState>())
        return existing;
    auto state = load_backup_folder_state(library_path);
    states.manage(state);
    return states.get<BackupFolderState>();
}

records::BackupFolderState snapshot_backup_folder_state(BackupFolderState& state) {
    auto held = state.destinations.lock();
    // A poisoned lock reads as no destinations, so callers cannot tell it from an empty list.
    // Edits do not rely on this copy: change_destinations reports the poisoned lock as an error.
    if (!held)
        return {};
    return (*held)->contents;
}

TextResult<std::string> serialize_backup_folder_file(const records::BackupFolderState& contents) {
    auto value = NT_TRY(records::BackupFolderState_to_value(contents));
    // Repeats the first folder entry as top-level members in the single-folder shape. For a
    // bucket, folder A and folder B, those are the members of A; with buckets alone none are
    // added.
    for (const auto& destination : contents.destinations) {
        const auto* folder = std::get_if<records::FolderEntry>(&destination);
        if (folder == nullptr)
            continue;
        const records::Single single{folder->folder, folder->last_copy, folder->failed,
                                     folder->written};
        auto top = NT_TRY(records::Single_to_value(single));
        for (auto& [key, member] : top.items())
            value[key] = std::move(member);
        break;
    }
    // With the strict handler, dump throws on text that is not valid UTF-8 and does not write
    // replacement characters.
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
}

std::expected<void, CommandError> write_backup_folder_file(
    const BackupFolderState& state, const records::BackupFolderState& contents) {
    // The bytes are complete before the file is touched, so contents that do not serialize leave
    // the old file as it was.
    auto bytes = serialize_backup_folder_file(contents);
    if (!bytes)
        return std::unexpected(CommandError{std::move(bytes.error().message), ErrorCode::internal, {}});
    if (auto written = write_json_file(state.file, *bytes, WriteMode::durable); !written)
        return std::unexpected(CommandError{written.error().message(), ErrorCode::internal, {}});
    return {};
}

fs::path backup_state_folder(const BackupFolderState& state) {
    return state.file.parent_path();
}

Summaries destination_summaries(const std::vector<records::Destination>& destinations) {
    Summaries out;
    out.reserve(destinations.size());
    for (const auto& d : destinations)
        out.push_back(records::destination_to_place_row(d));
    return out;
}

std::string serialize_summaries(const Summaries& summaries) {
    return records::serialize_backup_places(summaries);
}

std::string new_uuid_string() {
    return new_uuid_v4_text();
}

// The callback runs with the destinations lock held, so it should work on the contents it is given
// and not ask for a snapshot. When it fails, neither memory nor the file has changed.
std::expected<Summaries, CommandError> change_destinations(BackupFolderState& state,
                                                           const EmitFn& emit,
                                                           const Change& change) {
    Summaries summaries;
    {
        auto held = state.destinations.lock();
        if (!held)
            return std::unexpected(poisoned_lock_error());
        auto copy = (*held)->contents;
        if (auto changed = change(copy); !changed)
            return std::unexpected(std::move(changed.error()));
        // What could not be read at start-up is kept beside the file before the file
        // is replaced by what could.
        if ((*held)->set_aside_before_write) {
            // Must come before the write, which would replace the only copy of the unread parts.
            // The flag is cleared at once, so later changes do not set the file aside again.
            set_aside_damaged(state.file);
            (*held)->set_aside_before_write = false;
        }
        // Memory is replaced only after this succeeds, so it does not get ahead of the file.
        if (auto written = write_backup_folder_file(state, copy); !written)
            return std::unexpected(std::move(written.error()));
        (*held)->contents = std::move(copy);
        // Built under the lock, so the summaries match exactly what was just saved.
        summaries = destination_summaries((*held)->contents.destinations);
    }
    // Sent after the lock is released, so a listener may read the destinations in turn. By now the
    // change is saved, and an exception from the listener does not turn it into a failure.
    if (emit) {
        try {
            emit(records::k_backup_folder_event, serialize_summaries(summaries));
        } catch (...) {
            // The page asks for the list again when it loads; a lost event costs nothing.
        }
    }
    return summaries;
}

// The pointer must not be null, as rethrowing a null one is undefined. An exception not derived
// from std::exception has no text to give and falls through to the general wording.
std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "an unknown failure";
}

}  // namespace nt::backup
