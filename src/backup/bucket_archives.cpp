/*
 * Names bucket archives, picks among them, stages them for upload and records how each bucket's
 * job ended. The naming code and the code that reads names back depend on each other: a name built
 * here carries the slug, the UTC second and the ending, and the selection functions take their
 * times from the parsed name, not from the object store. A run's pack comes from
 * `build_run_archive`, which also yields the content fingerprint; `stage_archive_for_bucket` then
 * puts it, sealed or plain, under its final name. Failures travel as one variant, which is turned
 * into text, a command error or a problem shown on the place. The functions keep no state between
 * calls.
 */
#include "backup/bucket_archives.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <sodium.h>

#include "archive/build.hpp"
#include "backup/bucket_checks.hpp"
#include "backup/destinations.hpp"
#include "core/overloaded.hpp"
#include "core/utf8.hpp"
#include "records/backup_name_filters.hpp"
#include "store/library_copies.hpp"

namespace nt::backup {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr auto k_a_day = seconds(86400);
constexpr std::size_t k_slug_length = 40;

// The last time the entry was written, without following a link.
std::optional<records::UtcTime> last_written(const fs::path& path) {
    // With `lstat` a link reports its own time, so a link to an old or missing target is judged by
    // when the link itself was made. An entry that cannot be examined gives no time, and both
    // callers then pass it over.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return records::UtcTime(duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// A time in the future counts as recent: a clock that ran ahead must not clear live work.
bool more_than_a_day_before(records::UtcTime written, records::UtcTime now) {
    // The limit is strict: an entry written exactly 86400 seconds ago still counts as recent.
    return written < now && now - written > k_a_day;
}

// Fixed-width UTC text: 2024-03-05 07:08:09.9 becomes "20240305T070809Z". The zero padding makes
// text order equal time order for four-digit years, which `find_resumable_archive` relies on when
// it compares whole names.
std::string format_archive_time(records::UtcTime at) {
    // Rounding down drops the fraction, and taking the day off the same rounded value keeps the
    // time of day between 00:00:00 and 23:59:59, even for times before 1970.
    const auto whole = floor<seconds>(at);
    const auto day = floor<days>(whole);
    const year_month_day date{day};
    const hh_mm_ss time{whole - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02ld%02ld%02lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    return text;
}

}  // namespace

// ---- Names ----

std::string computer_name_slug(std::string_view name) {
    std::string slug;
    for (const char c : name) {
        // Plain range tests instead of the locale's character functions, so the slug is the same
        // under every locale. "Büro PC 2" gives "b-ro-pc-2": both bytes of the "ü" fall into one
        // separator.
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            slug.push_back(c);
        else if (c >= 'A' && c <= 'Z')
            slug.push_back(static_cast<char>(c - 'A' + 'a'));
        else if (!slug.empty() && slug.back() != '-')
            // Every byte of a non-ASCII character lands here; the check above folds them
            // into one separator.
            slug.push_back('-');
    }
    while (slug.ends_with('-'))
        slug.pop_back();
    if (slug.size() > k_slug_length)
        slug.resize(k_slug_length);
    // The cut can fall right behind a separator: with 39 letters, a space and more letters,
    // character 40 is "-". This second trim removes it, so the result may be shorter than 40
    // characters.
    while (slug.ends_with('-'))
        slug.pop_back();
    // A name without a single ASCII letter or digit, or an empty one, ends up here, so the file
    // name never has an empty middle part.
    return slug.empty() ? std::string("computer") : slug;
}

// "Office PC" at 07:08:09 UTC on 2024-03-05, sealed, gives
// "noraltac-office-pc-20240305T070809Z.nta". Times have whole seconds only, so two archives of one
// computer within the same second and with the same ending get the same name.
std::string build_archive_file_name(std::string_view computer_name, records::UtcTime created_at,
                                    bool sealed) {
    return "noraltac-" + computer_name_slug(computer_name) + "-" + format_archive_time(created_at) +
           (sealed ? ".nta" : ".zip");
}

std::optional<std::string> newest_archive_key(std::span<const std::string> keys) {
    // Points into `keys` to avoid copying each candidate; null also marks that `newest_at` holds
    // no real time yet, so the first key that parses always wins.
    const std::string* newest = nullptr;
    records::UtcTime newest_at{};
    for (const auto& key : keys) {
        const auto parsed = records::parse_bucket_archive_key(key);
        if (!parsed)
            continue;
        const auto at = parsed->name.created_at;
        // Equal times are settled by the greater key, so the answer does not depend on the order
        // in which the keys are listed.
        if (newest == nullptr || at > newest_at || (at == newest_at && key > *newest)) {
            newest = &key;
            newest_at = at;
        }
    }
    if (newest == nullptr)
        return std::nullopt;
    return *newest;
}

std::vector<std::string> archives_to_prune(std::span<const std::string> listed,
                                           std::span<const std::string> written,
                                           std::string_view computer_id) {
    std::vector<store::DatedCandidate> candidates;
    for (const auto& key : listed) {
        // A key must pass two tests to become a candidate: it is in the place's record of written
        // archives, and its parsed computer id is this computer's. A bucket may be shared, so
        // dropping either test would let foreign or unrecorded objects into the retention rule.
        if (std::ranges::find(written, key) == written.end())
            continue;
        const auto parsed = records::parse_bucket_archive_key(key);
        if (!parsed || parsed->computer_id != computer_id)
            continue;
        candidates.push_back({fs::path(key), floor<seconds>(parsed->name.created_at)});
    }
    std::vector<std::string> out;
    for (const auto& path : store::choose_backups_to_keep(candidates))
        out.push_back(path.native());
    return out;
}

std::string archive_fingerprint(std::span<const records::ManifestFile> files) {
    // Sorts pointers, which leaves the caller's manifest in its own order and copies no entries.
    // Without the sort, the same files listed in another order would give another fingerprint.
    std::vector<const records::ManifestFile*> sorted;
    for (const auto& file : files)
        sorted.push_back(&file);
    std::ranges::sort(sorted, [](const auto* a, const auto* b) { return a->path < b->path; });
    std::string lines;
    for (const auto* file : sorted) {
        lines += file->path;
        // The NUL keeps neighbouring fields apart: without it, path "a1" with size 2 and path "a"
        // with size 12 would both start as "a12". A path cannot contain a NUL on this platform.
        lines.push_back('\0');
        lines += std::to_string(file->size);
        lines.push_back('\0');
        lines += file->sha256.text();
        lines.push_back('\n');
    }
    return store::sha256_hex(lines);
}

// ---- Errors ----

std::string fmt_bucket_archive_error(const BucketArchiveError& error) {
    return std::visit(
        Overloaded{
            [](const bucket_error::Storage& e) { return e.error.text(); },
            [](const bucket_error::Seal& e) { return archive::fmt_seal_error(e.error); },
            [](const bucket_error::Archive& e) { return archive::fmt_archive_error(e.error); },
            [](const bucket_error::Io& e) { return e.message; },
            [](const bucket_error::NoPassphrase&) {
                return std::string("the archive is sealed and no passphrase was given");
            },
            [](const bucket_error::KeyNotInBucket&) {
                return std::string("the key the archive is sealed to is not in the bucket");
            },
            [](const bucket_error::Keyring& e) { return e.message; },
        },
        error);
}

// Tells apart what the person can act on (a wrong passphrase, a key that does not match) from a
// local input or output failure, which is internal and carries no reason. Every other sealing
// error, including a kind added later, falls through to `archive_damaged`.
CommandError archive_error_to_command_error(const archive::SealError& error) {
    std::string message = archive::fmt_seal_error(error);
    if (std::holds_alternative<archive::WrongPassphrase>(error))
        return invalid_request_error_with_reason(ErrorReason::wrong_passphrase, std::move(message));
    if (std::holds_alternative<archive::KeyMismatch>(error))
        return invalid_request_error_with_reason(ErrorReason::archive_other_key, std::move(message));
    if (std::holds_alternative<archive::Io>(error))
        return CommandError{std::move(message), ErrorCode::internal, {}};
    return invalid_request_error_with_reason(ErrorReason::archive_damaged, std::move(message));
}

CommandError archive_error_to_backup_error(const BucketArchiveError& error) {
    return std::visit(
        Overloaded{
            [](const bucket_error::Storage& e) { return s3_error_to_command_error(e.error); },
            [](const bucket_error::Seal& e) { return archive_error_to_command_error(e.error); },
            [&](const bucket_error::Archive& e) {
                // These two kinds are reported as internal errors; the remaining archive errors
                // are reported as a damaged archive.
                if (std::holds_alternative<archive::NoSnapshot>(e.error) ||
                    std::holds_alternative<archive::FileFailed>(e.error))
                    return CommandError{fmt_bucket_archive_error(error), ErrorCode::internal, {}};
                return invalid_request_error_with_reason(ErrorReason::archive_damaged,
                                                         fmt_bucket_archive_error(error));
            },
            [&](const bucket_error::Io&) {
                return CommandError{fmt_bucket_archive_error(error), ErrorCode::internal, {}};
            },
            [&](const bucket_error::NoPassphrase&) {
                // A missing passphrase shares its reason with a wrong one; only the message
                // differs.
                return invalid_request_error_with_reason(ErrorReason::wrong_passphrase,
                                                         fmt_bucket_archive_error(error));
            },
            [&](const bucket_error::KeyNotInBucket&) {
                return invalid_request_error_with_reason(ErrorReason::archive_other_key,
                                                         fmt_bucket_archive_error(error));
            },
            [](const bucket_error::Keyring& e) {
                return CommandError{e.message, ErrorCode::not_found, ErrorReason::bucket_keyring};
            },
        },
        error);
}

// ---- Outcomes ----

namespace {

// Gives a problem only for keyring and storage errors. Sealing, archive and local file errors
// return nothing, so the place can be marked failed without a named problem.
std::optional<records::BucketProblem> problem_of(const BucketArchiveError& error) {
    if (std::holds_alternative<bucket_error::Keyring>(error))
        return records::BucketProblem::keyring;
    const auto* storage = std::get_if<bucket_error::Storage>(&error);
    if (storage == nullptr)
        return std::nullopt;
    // There is no `default`, so a compiler that warns about unhandled enumerators can point here
    // when a kind is added. Four different kinds are shown as `refused`.
    switch (storage->error.kind) {
        case S3ErrorKind::WrongKeys:
            return records::BucketProblem::wrong_keys;
        case S3ErrorKind::NoBucket:
            return records::BucketProblem::no_bucket;
        case S3ErrorKind::Offline:
            return records::BucketProblem::offline;
        case S3ErrorKind::Refused:
        case S3ErrorKind::PlainHttp:
        case S3ErrorKind::BadEndpoint:
        case S3ErrorKind::BadAnswer:
            return records::BucketProblem::refused;
        case S3ErrorKind::LocalFile:
            break;
    }
    return std::nullopt;
}

}  // namespace

void record_bucket_archive_outcome(std::vector<records::Destination>& destinations,
                                   std::string_view place_id, const BucketJobOutcome& outcome,
                                   records::UtcTime now) {
    // Stays valid because the vector is not resized below. A place removed while its job ran is
    // simply not found, and the outcome is dropped.
    records::BucketEntry* place = nullptr;
    for (auto& destination : destinations) {
        auto* bucket = std::get_if<records::BucketEntry>(&destination);
        if (bucket != nullptr && bucket->id == place_id) {
            place = bucket;
            break;
        }
    }
    if (place == nullptr)
        return;
    std::visit(Overloaded{
                   [&](const Checked&) {
                       // A check wrote no archive, so size, last copy, written list and
                       // fingerprint keep the values of the last archive.
                       place->failed = false;
                       place->problem.reset();
                       place->checked = now;
                   },
                   [&](const Failure& f) {
                       // A keyring that could not be looked into says nothing of the
                       // bucket: the place is not shown as unreachable for it.
                       place->failed = !std::holds_alternative<bucket_error::Keyring>(f.error);
                       // Assigned even when empty, so a problem left from an earlier failure does
                       // not linger beside a new, different one. The details of the last good
                       // archive stay.
                       place->problem = problem_of(f.error);
                   },
                   [&](const Archived& a) {
                       place->failed = false;
                       place->problem.reset();
                       place->size = a.size;
                       place->last_copy = a.created_at;
                       // Replaces the whole list instead of appending, so the outcome must carry
                       // every key that is still to count as recorded; `archives_to_prune` takes
                       // its candidates from such a list.
                       place->written = a.written;
                       place->fingerprint = a.fingerprint;
                       place->checked.reset();
                   },
               },
               outcome);
}

// ---- The staging folder ----

void clean_archive_staging(const fs::path& staging, const std::set<std::string>& keep,
                           records::UtcTime now) {
    std::error_code error;
    // Collected first and removed after the walk, because it is unspecified whether an open
    // directory iterator notices entries deleted under it. A missing staging folder sets `error`
    // and the loop does not run.
    std::vector<fs::path> old;
    for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().native();
        // A name that is not valid UTF-8 is not looked up in `keep` and is judged by age alone. A
        // folder's own time does not move when a file inside it merely grows, so a long-running
        // job needs its name in `keep`.
        if (utf8::is_valid(name) && keep.contains(name))
            continue;
        const auto written = last_written(path);
        if (written && more_than_a_day_before(*written, now))
            old.push_back(path);
    }
    for (const auto& path : old) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

std::optional<ResumableArchive> find_resumable_archive(const fs::path& folder, records::UtcTime now) {
    std::error_code error;
    std::optional<std::pair<std::string, records::UtcTime>> newest;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (!utf8::is_valid(name) || !records::parse_archive_file_name(name))
            continue;
        const auto written = last_written(it->path());
        if (!written)
            continue;
        // Compares names, not file times: with the same slug and ending, the greater name is the
        // later archive. The file time only decides `older_than_a_day`.
        if (!newest || name > newest->first)
            newest.emplace(name, *written);
    }
    if (!newest)
        return std::nullopt;
    return ResumableArchive{folder / newest->first, more_than_a_day_before(newest->second, now)};
}

std::expected<void, BucketArchiveError> stage_archive_for_bucket(
    const fs::path& source, const std::optional<records::ArchivePublicKey>& key,
    const fs::path& destination) {
    if (key) {
        if (auto sealed = archive::seal_archive(*key, source, destination); !sealed)
            return std::unexpected(BucketArchiveError{bucket_error::Seal{std::move(sealed.error())}});
        return {};
    }
    // Lies in the destination's own folder, so the final rename stays on one file system and
    // replaces the name in one step. The fresh id keeps two stagings apart. That folder must exist
    // already; it is not created here.
    const fs::path temporary = destination.parent_path() /
                               ("." + destination.filename().native() + "." + new_uuid_string() + ".tmp");
    std::error_code error;
    // A link costs no space or copying time but shares its content with `source`, so the pack must
    // not be rewritten in place while a staged link is in use.
    fs::create_hard_link(source, temporary, error);
    if (error) {
        error.clear();
        fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, error);
    }
    if (!error)
        fs::rename(temporary, destination, error);
    // Reached by a failed copy and by a failed rename alike; removing the temporary name leaves
    // `source` untouched, even when it was a link.
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(bucket_io_error(error.message()));
    }
    return {};
}

BuildResult build_run_archive(std::span<const records::BucketEntry> places,
                              std::string_view computer_name, const fs::path& library_path,
                              const fs::path& pack) {
    records::Computer computer;
    // The id comes from the first place alone, and the others are not compared with it. Without
    // places it keeps its default value.
    if (!places.empty())
        computer.id = places.front().computer;
    computer.name = std::string(computer_name);
    auto manifest = archive::build_archive(library_path, computer, pack);
    if (!manifest)
        return std::unexpected(std::move(manifest.error()));
    return archive_fingerprint(manifest->files);
}

}  // namespace nt::backup
