/*
 * Sends finished library copies to the chosen backup folders, and hands the bucket places to an
 * archive run, with one thread per folder and one for all buckets. A run works from a snapshot of
 * the destinations, holds no lock of its own while files are copied, and records each folder's
 * outcome afterwards through change_destinations. A copy gets its final name only by renaming a
 * flushed part file, and pruning touches only names recorded as written there. Adding a folder
 * takes the places lock first and the destinations lock inside it, so that order has to be kept.
 */
#include "backup/folder_places.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "archive/fd.hpp"
#include "backup/bucket_jobs.hpp"
#include "backup/bucket_places.hpp"
#include "core/utf8.hpp"
#include "shell/app_handle.hpp"
#include "store/library_copies.hpp"
#include "store/library_inspection.hpp"
#include "store/library_state.hpp"

namespace nt::backup {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Newest records come first in the removed list, so cutting it to this length drops the oldest.
constexpr std::size_t k_removed_kept = 20;
// The age is counted from the last write, so a part file that another run is still filling stays
// below it.
constexpr auto k_part_file_age = std::chrono::seconds(3600);

// The components that name a folder, without the empty ones a trailing or doubled
// separator gives.
std::vector<fs::path> components_of(const fs::path& p) {
    // For example /data/./copies/ normalises to /data/copies/, whose last component is empty;
    // without the test below it would differ from /data/copies.
    std::vector<fs::path> out;
    for (const auto& c : p.lexically_normal())
        if (!c.empty())
            out.push_back(c);
    return out;
}

// Compares the text alone and never reads the disk, so it also works for a folder that is not
// reachable just now. Links are not resolved, unlike in folder_compare_key.
bool same_folder(const fs::path& a, const fs::path& b) {
    return components_of(a) == components_of(b);
}

using archive::Fd;

// Takes the error number as an argument, so that errno is read before another call can change it.
std::string errno_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

// Copies every byte of `from` into `to` in the kernel where it can, else through a buffer.
// Answers 0 or the errno of the failure.
int copy_bytes(int from, int to) {
    // Both ways of copying move the descriptors' own file offsets. When the kernel way gives up
    // part of the way through, the buffer loop therefore goes on at the same byte, and the flag is
    // never set back.
    bool kernel = true;
    std::vector<char> buffer;
    for (;;) {
        if (kernel) {
            // One call copies at most 1 GiB and may copy less, so it is repeated until it answers
            // 0, the end of the source. A file of 2.5 GiB needs at least three calls and the final
            // one.
            const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
            if (n > 0)
                continue;
            if (n == 0)
                return 0;
            if (errno == EINTR)
                continue;
            // These errors mean that the kernel cannot copy between this pair of files, such as
            // two file systems, and lead to the buffer. Anything else, such as a full disk, is a
            // real failure and is returned.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                errno != EPERM)
                return errno;
            kernel = false;
            // The 1 MiB buffer is allocated only once the kernel way has failed.
            buffer.resize(1 << 20);
        }
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            return 0;
        // write may take fewer bytes than asked. If 1048576 were read and 400000 written, the next
        // turn writes the remaining 648576 from offset 400000.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += put;
        }
    }
}

// The copy into the part file, flushed to disk, then renamed over the target: the target's
// name only ever holds a whole copy, also across a power loss.
TextResult<void> write_through_part_file(const fs::path& copy, const fs::path& part,
                                         const fs::path& target) {
    Fd from(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    if (from.get() < 0)
        return text_error(errno_text(errno));
    struct stat st {};
    // The check asks the open descriptor rather than the path, so it holds for the very file that
    // is read below.
    if (::fstat(from.get(), &st) != 0)
        return text_error(errno_text(errno));
    if (!S_ISREG(st.st_mode))
        return text_error("the copy is not a regular file");
    // O_EXCL and O_NOFOLLOW make the open fail if the name exists already, even as a link, so
    // nothing is overwritten through it. The mode keeps the read and write bits of the source:
    // 0755 becomes 0644, less the umask.
    Fd to(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 st.st_mode & 0666));
    if (to.get() < 0)
        return text_error(errno_text(errno));
    if (const int failed = copy_bytes(from.get(), to.get()); failed != 0)
        return text_error(errno_text(failed));
    // close is checked too, because some file systems, network ones above all, report a failed
    // write only then. Both must succeed before the rename puts the file in place of an older one.
    if (::fsync(to.get()) != 0 || to.close() != 0)
        return text_error(errno_text(errno));
    // Part and target lie in the same folder, so the rename stays within one file system and
    // replaces an older file of that name in one step.
    if (::rename(part.c_str(), target.c_str()) != 0)
        return text_error(errno_text(errno));
    // The rename lives in the folder; a failed flush of it still leaves a whole copy.
    Fd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0)
        (void)::fsync(folder.get());
    return {};
}

// Accepts only names that carry both the automatic copy prefix and the .part ending, so part files
// of other programs in the folder are left alone. A file that cannot be examined counts as not
// old.
bool is_old_part_file(const fs::directory_entry& entry, system_clock::time_point now) {
    const std::string name = entry.path().filename().native();
    if (!utf8::is_valid(name) || name.size() < 14 || !name.starts_with(store::k_automatic_copy_prefix) ||
        !name.ends_with(".part"))
        return false;
    struct stat st {};
    // lstat looks at the entry itself, so a link is judged by its own time and not by that of its
    // target.
    if (::lstat(entry.path().c_str(), &st) != 0)
        return false;
    // With the limit of 3600 seconds and a clock at 12:00:00, a file last changed at 11:00:00
    // exactly is kept and one changed at 10:59:59 is cleared.
    const auto modified = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A time in the future is kept: it may be a copy under way on a computer whose clock
    // runs ahead.
    return modified <= now && now - modified > k_part_file_age;
}

// Clearing is best effort: a folder that cannot be listed, or a file that cannot be removed, ends
// without a report and does not stop the copy that follows.
void clear_old_part_files(const fs::path& folder) {
    const auto now = system_clock::now();
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (is_old_part_file(*it, now)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// An entry is considered only if its name is in the written list, or was just written, and also
// reads as an automatic copy with a time. Copies that another computer put in the same folder, and
// the person's own files, are therefore never candidates.
void prune_chosen_folder(const fs::path& folder, const std::string& just_written,
                         const std::vector<std::string>& written) {
    std::vector<store::DatedCandidate> candidates;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        // The new name is tested apart from the list because it is recorded only later, in
        // record_folder_copy_result.
        if (name != just_written && std::ranges::find(written, name) == written.end())
            continue;
        if (const auto at = store::automatic_copy_time(name))
            candidates.push_back({it->path(), *at});
    }
    for (const auto& path : store::choose_backups_to_keep(candidates)) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

void write_failure_line(std::string_view prefix, const std::exception_ptr& failure) {
    write_error_line(std::string(prefix) + failure_text(failure));
}

}  // namespace

EmitFn emitter_of(const shell::AppHandle& app) {
    // The function holds its own copy of the handle, so it can be used after the caller's handle
    // is gone.
    return [app](std::string_view event, std::string_view payload) { app.emit(event, payload); };
}

// Resolving reads the disk and fails for a missing folder, so the key of one folder can change
// when a drive comes or goes. Callers work out both keys anew for each comparison instead of
// storing them.
std::string folder_compare_key(const fs::path& folder) {
    std::error_code error;
    // The empty folder of a bare library name is the working folder.
    const fs::path resolved = fs::canonical(folder.empty() ? fs::path(".") : folder, error);
    return utf8::to_valid((error ? folder : resolved).native());
}

// Comparing components and not text keeps /data/lib2 out of /data/lib, while /data/lib/copies is
// inside it. The paths are compared as given, so links must be resolved beforehand; an empty base
// contains nothing.
bool folder_is_within(const fs::path& folder, const fs::path& base) {
    const auto inner = components_of(folder);
    const auto outer = components_of(base);
    if (outer.empty() || outer.size() > inner.size())
        return false;
    return std::equal(outer.begin(), outer.end(), inner.begin());
}

std::expected<std::string, CommandError> add_backup_folder_destination(
    BackupFolderState& state, const EmitFn& emit, const fs::path& library_path,
    const fs::path& backups_folder, const fs::path& folder) {
    // Held until the function returns, so that two adds of the same folder cannot both pass the
    // checks below and then both be listed.
    auto places = state.places.lock();
    if (!places)
        return std::unexpected(poisoned_lock_error());
    const auto snapshot = snapshot_backup_folder_state(state);

    const std::string key = folder_compare_key(folder);
    // A folder inside the library's folder or the backups folder is refused as well as those
    // folders themselves.
    if (folder_is_within(key, folder_compare_key(library_path.parent_path())) ||
        folder_is_within(key, folder_compare_key(backups_folder)))
        return std::unexpected(invalid_request_error_with_reason(
            ErrorReason::backup_folder_in_library, "The folder is the library's own"));
    for (const auto& destination : snapshot.destinations) {
        // Bucket entries give a null pointer here and are skipped.
        const auto* place = std::get_if<records::FolderEntry>(&destination);
        if (place != nullptr && folder_compare_key(place->folder) == key)
            return std::unexpected(invalid_request_error_with_reason(
                ErrorReason::backup_folder_taken, "The folder is in the list already"));
    }
    // The matching records are found before the change, so the disk is not read for compare keys
    // while the destinations lock is held. The change then recognises them by their plain path
    // text.
    std::vector<std::string> earlier;
    for (const auto& removed : snapshot.removed)
        if (folder_compare_key(removed.folder) == key)
            earlier.push_back(removed.folder.native());

    // Made outside the change because change_destinations answers summaries, and the caller needs
    // the id.
    const std::string id = new_uuid_string();
    auto changed = change_destinations(state, emit, [&](records::BackupFolderState& c) {
        std::vector<std::string> written;
        // Joins the names of all matching records without duplicates and takes the records off the
        // list: [a, b] and [b, c] give [a, b, c]. With these names the new place can go on pruning
        // copies written before the folder was removed.
        std::erase_if(c.removed, [&](const records::Removed& r) {
            if (std::ranges::find(earlier, r.folder.native()) == earlier.end())
                return false;
            for (const auto& name : r.written)
                if (std::ranges::find(written, name) == written.end())
                    written.push_back(name);
            return true;
        });
        records::FolderEntry place;
        place.id = id;
        // The path is stored as it was chosen, not as its compare key.
        place.folder = folder;
        place.written = std::move(written);
        c.destinations.emplace_back(std::move(place));
        return std::expected<void, CommandError>{};
    });
    if (!changed)
        return std::unexpected(std::move(changed.error()));
    return id;
}

std::expected<void, CommandError> open_backup_folder(BackupFolderState& state,
                                                     const FolderOpener& opener,
                                                     const std::string& id) {
    // With a poisoned lock the snapshot is empty, so the answer is then not_found. The id of a
    // bucket place gives not_found too, since there is no folder to open.
    const auto snapshot = snapshot_backup_folder_state(state);
    for (const auto& destination : snapshot.destinations) {
        const auto* place = std::get_if<records::FolderEntry>(&destination);
        if (place == nullptr || place->id != id)
            continue;
        auto opened = opener(fs::path(utf8::to_valid(place->folder.native())));
        if (!opened)
            return std::unexpected(CommandError{std::move(opened.error()), ErrorCode::internal, {}});
        return {};
    }
    return std::unexpected(CommandError{"No such backup folder", ErrorCode::not_found, {}});
}

std::expected<Summaries, CommandError> remove_backup_folder(BackupFolderState& state,
                                                            const EmitFn& emit,
                                                            const std::string& id,
                                                            const BucketRemoved& bucket_removed) {
    // The bucket entry is copied before the change, because afterwards it is no longer in the list
    // to hand to bucket_removed.
    std::optional<records::BucketEntry> removed_bucket;
    for (const auto& destination : snapshot_backup_folder_state(state).destinations) {
        if (const auto* bucket = std::get_if<records::BucketEntry>(&destination);
            bucket != nullptr && bucket->id == id) {
            removed_bucket = *bucket;
            break;
        }
    }
    auto changed = change_destinations(state, emit, [&](records::BackupFolderState& c) {
        const auto found = std::ranges::find_if(c.destinations, [&](const records::Destination& d) {
            return std::visit([&](const auto& place) { return place.id == id; }, d);
        });
        if (found == c.destinations.end())
            return std::expected<void, CommandError>{};
        if (const auto* folder = std::get_if<records::FolderEntry>(&*found)) {
            records::Removed record{folder->folder, folder->written};
            // Dropping an earlier record of the same folder first leaves just the latest one,
            // which goes to the front. When there are 20 others already, the last of them falls
            // off.
            std::erase_if(c.removed, [&](const records::Removed& r) {
                return records::names_same_folder(r, record);
            });
            c.removed.insert(c.removed.begin(), std::move(record));
            if (c.removed.size() > k_removed_kept)
                c.removed.resize(k_removed_kept);
        } else {
            remember_removed_bucket(c, std::get<records::BucketEntry>(*found));
        }
        // Erased last, since both branches above still read the entry through the iterator.
        c.destinations.erase(found);
        return std::expected<void, CommandError>{};
    });
    if (!changed)
        return changed;
    // Reached only when the change was written, and after its lock was released, so the callback
    // may itself change the destinations.
    if (removed_bucket && bucket_removed)
        bucket_removed(*removed_bucket);
    return changed;
}

TextResult<std::string> copy_into_chosen_folder(const fs::path& folder, const fs::path& copy,
                                                const std::vector<std::string>& written) {
    std::error_code error;
    // The folder is not created when it is missing: a drive that is not plugged in has to show as
    // a failed copy.
    if (!fs::is_directory(folder, error))
        return text_error("the folder is not there");
    clear_old_part_files(folder);
    const std::string name = copy.filename().native();
    if (name.empty() || !utf8::is_valid(name))
        return text_error("a copy without a name");
    const fs::path target = folder / name;
    // The random part keeps two copies running at once from sharing a part file. The .part ending
    // is what is_old_part_file looks for when a stopped run leaves one behind.
    const fs::path part = folder / (name + "." + new_uuid_string() + ".part");
    if (auto done = write_through_part_file(copy, part, target); !done) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return std::unexpected(std::move(done.error()));
    }
    // Pruning comes only after the new copy is in place, so a failed copy never costs an older
    // one.
    prune_chosen_folder(folder, name, written);
    return name;
}

std::expected<Summaries, CommandError> record_folder_copy_result(
    BackupFolderState& state, const EmitFn& emit, const FolderCopyJob& job,
    const TextResult<std::string>& result) {
    return change_destinations(state, emit, [&](records::BackupFolderState& c) {
        const auto now = system_clock::now();
        for (auto& destination : c.destinations) {
            auto* place = std::get_if<records::FolderEntry>(&destination);
            // Both id and folder must match the job. If the place was removed while the copy ran,
            // nothing matches, and the list is written and announced as it was.
            if (place == nullptr || place->id != job.id || !same_folder(place->folder, job.folder))
                continue;
            place->failed = !result.has_value();
            // Only a success touches the time and the names. After a failure, for instance with
            // the drive unplugged, the last good time and the written list stay as they were.
            if (result) {
                place->last_copy = now;
                if (std::ranges::find(place->written, *result) == place->written.end())
                    place->written.push_back(*result);
                // Names whose files went (pruned, or deleted by hand) leave the list.
                std::erase_if(place->written, [&](const std::string& name) {
                    std::error_code missing;
                    (void)fs::symlink_status(place->folder / name, missing);
                    // A missing file is reported through the error code, so a code that is set
                    // takes the name off the list.
                    return static_cast<bool>(missing);
                });
            }
            break;
        }
        return std::expected<void, CommandError>{};
    });
}

void run_folder_copy_job(BackupFolderState& state, const EmitFn& emit, const FolderCopyJob& job) {
    auto result = copy_into_chosen_folder(job.folder, job.copy, job.written);
    if (!result)
        write_error_line("Copying the backup to a chosen folder failed: " + result.error().message);
    // A result that cannot be recorded leaves the copy in the folder; the next copy
    // records again.
    (void)record_folder_copy_result(state, emit, job, result);
}

void copy_to_backup_places(BackupFolderState& state, const EmitFn& emit, const fs::path& copy,
                           const std::optional<std::string>& only_id, const BucketRun& bucket_run) {
    const auto snapshot = snapshot_backup_folder_state(state);
    // The list is complete before any thread starts. The threads hold references to its elements,
    // which a later push_back could move.
    std::vector<FolderCopyJob> jobs;
    std::vector<records::BucketEntry> buckets;
    for (const auto& destination : snapshot.destinations) {
        if (const auto* bucket = std::get_if<records::BucketEntry>(&destination)) {
            if (!only_id || bucket->id == *only_id)
                buckets.push_back(*bucket);
            continue;
        }
        const auto* place = std::get_if<records::FolderEntry>(&destination);
        if (place == nullptr || (only_id && place->id != *only_id))
            continue;
        jobs.push_back({place->id, place->folder, place->written, copy});
    }
    // Declared after jobs and buckets, and so destroyed before them: the threads are joined while
    // what they refer to still exists.
    std::vector<std::jthread> threads;
    // All bucket places share one thread: their run builds one archive for all of them.
    if (!buckets.empty() && bucket_run) {
        // The body moves the buckets out, so it may run just once. That holds, because a thread
        // that could not be started has not run it.
        const auto body = [&bucket_run, &buckets] {
            try {
                bucket_run(std::move(buckets));
            } catch (...) {
                write_failure_line("Archiving to the buckets failed: ", std::current_exception());
            }
        };
        try {
            threads.emplace_back(body);
        } catch (const std::system_error&) {
            // Without a new thread the work is done on this one, later but not lost.
            body();
        }
    }
    for (const auto& job : jobs) {
        const auto body = [&state, &emit, &job] {
            // An exception leaving a thread would end the process.
            try {
                run_folder_copy_job(state, emit, job);
            } catch (...) {
                write_failure_line("Copying the backup to a chosen folder failed: ",
                                   std::current_exception());
            }
        };
        try {
            threads.emplace_back(body);
        } catch (const std::system_error&) {
            // Runs this folder's copy here before the loop goes on to the next folder.
            body();
        }
    }
    // The jthreads join as they go.
}

void spawn_copy_to_backup_places(const shell::AppHandle& app, const fs::path& copy,
                                 std::optional<std::string> only_id) {
    auto state = app.states().get<BackupFolderState>();
    if (!state)
        return;
    // A thread that cannot be started costs this round of copies and leaves a line; the work is
    // not done on the caller's thread, which would then have to wait for it.
    try {
        // The thread is detached and outlives this call, so it holds its own copies of the handle,
        // the path and the id, and a share of the state.
        std::thread([app, state, copy, only_id = std::move(only_id)] {
            // Made first in the thread, so it is still held while the places are served and a
            // failure is written.
            const shell::BackgroundThreads::Presence presence(app.services().background());
            try {
                copy_to_backup_places(*state, emitter_of(app), copy, only_id,
                                      [&app](std::vector<records::BucketEntry> buckets) {
                                          run_bucket_archives_thread(app, std::move(buckets));
                                      });
            } catch (...) {
                write_failure_line("Sending the backup to the backup places failed: ",
                                   std::current_exception());
            }
        }).detach();
    } catch (const std::system_error& e) {
        write_error_line(std::string("Sending the backup to the backup places failed: ") + e.what());
    }
}

void spawn_first_copy_for_new_folder(const shell::AppHandle& app, std::string place_id) {
    try {
        std::thread([app, place_id = std::move(place_id)] {
            const shell::BackgroundThreads::Presence presence(app.services().background());
            try {
                // Both states are looked up on the new thread; if either is not registered the
                // thread ends without a word.
                auto library = app.states().get<store::Library>();
                auto state = app.states().get<BackupFolderState>();
                if (!library || !state)
                    return;
                const store::LibraryPaths paths{library->db_path(), library->backups_folder()};
                // When no new copy could be made nothing is sent, and the new place stays listed
                // without a first copy.
                auto made = store::make_automatic_backup_if_sound(paths, system_clock::now());
                if (!made) {
                    write_error_line("A backup for the chosen folder failed: " + made.error().message);
                    return;
                }
                // Passing the id limits the run to the new place, so the other destinations do not
                // receive this extra copy.
                copy_to_backup_places(*state, emitter_of(app), *made, place_id);
            } catch (...) {
                write_failure_line("A backup for the chosen folder failed: ",
                                   std::current_exception());
            }
        }).detach();
    } catch (const std::system_error& e) {
        write_error_line(std::string("A backup for the chosen folder failed: ") + e.what());
    }
}

void install_backup_places(shell::AppServices& services) {
    // The sender only starts a thread and returns, so whoever made the copy does not wait for slow
    // folders or buckets.
    services.set_copy_sender([](const shell::AppHandle& app, const fs::path& copy) {
        spawn_copy_to_backup_places(app, copy);
    });
}

}  // namespace nt::backup
