#include "store/library_copies.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/result.hpp"
#include "core/time.hpp"
#include "platform/folders.hpp"
#include "sqlite3.h"

namespace nt::store {

namespace {

using namespace std::chrono;

std::filesystem::path partial_path_of(const std::filesystem::path& target) {
    auto partial = target;
    partial.replace_extension("db.partial");
    return partial;
}

// The folder is made and a stale partial file removed; answers the partial path.
TextResult<std::filesystem::path> start_copy(const std::filesystem::path& target) {
    const auto folder = target.parent_path();
    if (folder.empty())
        return text_error("backup path has no folder");
    if (auto ec = platform::create_private_folders(folder))
        return text_error(ec.message());
    auto partial = partial_path_of(target);
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return partial;
}

// rename(2) replaces an older copy of the same name in one step.
TextResult<void> finish_copy(const std::filesystem::path& partial,
                             const std::filesystem::path& target) {
    if (std::rename(partial.c_str(), target.c_str()) != 0) {
        const std::string message = std::error_code(errno, std::system_category()).message();
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return text_error(message);
    }
    // The rename lives in the folder: until the folder is on disk a power loss can take the
    // copy back, and a restore that relies on its before-restore copy must not commit first.
    const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return text_error(std::error_code(errno, std::system_category()).message());
    const int synced = ::fsync(dir);
    const int sync_errno = errno;
    ::close(dir);
    if (synced != 0)
        return text_error(std::error_code(sync_errno, std::system_category()).message());
    return {};
}

TextResult<void> fail_copy(const std::filesystem::path& partial, std::string message) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return text_error(std::move(message));
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

struct NameTime {
    year_month_day date;
    int hour = 0, minute = 0, second = 0;
};

// "%Y%m%d-%H%M%S", exactly 15 characters.
std::optional<NameTime> read_name_time(std::string_view text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (text.size() != 15 || text[8] != '-' || !read_fixed_digits(text, 0, 4, y) ||
        !read_fixed_digits(text, 4, 2, mo) || !read_fixed_digits(text, 6, 2, d) ||
        !read_fixed_digits(text, 9, 2, h) || !read_fixed_digits(text, 11, 2, mi) ||
        !read_fixed_digits(text, 13, 2, s))
        return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    if (!date.ok() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    return NameTime{date, h, mi, s};
}

sys_seconds utc_of(const NameTime& t) {
    return sys_days{t.date} + hours{t.hour} + minutes{t.minute} + seconds{t.second};
}

// A wall-clock time of this computer's zone; the earlier of two readings at a clock change,
// none for a time the change skipped.
std::optional<sys_seconds> local_to_utc(const NameTime& t) {
    std::optional<sys_seconds> best;
    for (const int dst : {0, 1}) {
        std::tm tm{};
        tm.tm_year = static_cast<int>(t.date.year()) - 1900;
        tm.tm_mon = static_cast<int>(static_cast<unsigned>(t.date.month())) - 1;
        tm.tm_mday = static_cast<int>(static_cast<unsigned>(t.date.day()));
        tm.tm_hour = t.hour;
        tm.tm_min = t.minute;
        tm.tm_sec = t.second;
        tm.tm_isdst = dst;
        const std::time_t when = std::mktime(&tm);
        if (when == static_cast<std::time_t>(-1))
            continue;
        std::tm back{};
        if (!::localtime_r(&when, &back))
            continue;
        // mktime normalises a reading that does not exist; only a round trip is a real one.
        if (back.tm_hour != t.hour || back.tm_min != t.minute || back.tm_sec != t.second ||
            back.tm_mday != tm.tm_mday || back.tm_isdst != dst)
            continue;
        const sys_seconds utc{seconds{when}};
        if (!best || utc < *best)
            best = utc;
    }
    return best;
}

std::string format_name_time(sys_seconds t) {
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{t - day};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02u%02u-%02d%02d%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()));
    return buffer;
}

struct IsoWeek {
    int year = 0;
    unsigned week = 0;
    friend auto operator<=>(const IsoWeek&, const IsoWeek&) = default;
};

IsoWeek iso_week_of(sys_days day) {
    const unsigned iso_weekday = weekday{day}.iso_encoding();  // Monday 1 .. Sunday 7
    const sys_days thursday = day + days{4 - static_cast<int>(iso_weekday)};
    const year iso_year = year_month_day{thursday}.year();
    const sys_days first = sys_days{iso_year / January / 1};
    return {static_cast<int>(iso_year), static_cast<unsigned>((thursday - first).count() / 7 + 1)};
}

std::optional<std::string> utf8_file_name(const std::filesystem::directory_entry& entry) {
    std::string name = entry.path().filename().string();
    // Names are compared as text: a name that is not valid UTF-8 is never a copy's.
    std::size_t i = 0;
    while (i < name.size()) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        if (len == 0 || i + len > name.size())
            return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80)
                return std::nullopt;
        }
        i += len;
    }
    return name;
}

}  // namespace

// Two copies to one name (the start-up copy and a "back up now" in the same second) share
// the partial file; one at a time, the later simply replaces the earlier.
static std::mutex& copy_lock() {
    static std::mutex lock;
    return lock;
}

TextResult<void> vacuum_library_into(db::Connection& connection,
                                     const std::filesystem::path& target) {
    const std::lock_guard one_copy_at_a_time(copy_lock());
    auto partial = NT_TRY(start_copy(target));
    if (auto r = connection.execute("VACUUM INTO ?1", partial.string()); !r)
        return fail_copy(partial, r.error().message);
    return finish_copy(partial, target);
}

db::DbResult<void> run_online_backup(db::Connection& source, db::Connection& destination,
                                     const OnlineBackupSteps& steps) {
    if (!source || !destination)
        return std::unexpected(DbError::other("the connection is closed"));
    sqlite3_backup* backup = sqlite3_backup_init(destination.raw(), "main", source.raw(), "main");
    if (!backup) {
        return std::unexpected(DbError::from_sqlite(sqlite3_extended_errcode(destination.raw()),
                                                    sqlite3_errmsg(destination.raw())));
    }
    int rc = SQLITE_BUSY;
    bool done = false;
    for (int step = 0; step < steps.max_steps && !done; ++step) {
        rc = sqlite3_backup_step(backup, steps.pages_per_step);
        if (rc == SQLITE_DONE) {
            done = true;
        } else if (rc == SQLITE_OK) {
            continue;
        } else if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
            if (steps.wait)
                steps.wait(steps.busy_pause);
            else
                std::this_thread::sleep_for(steps.busy_pause);
        } else {
            break;
        }
    }
    const int finish_rc = sqlite3_backup_finish(backup);
    if (done && finish_rc == SQLITE_OK)
        return {};
    if (!done && ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED || rc == SQLITE_OK))
        return std::unexpected(DbError::from_sqlite(SQLITE_BUSY, "the library stayed busy"));
    const int failed = done ? finish_rc : rc;
    // finish leaves the failing step's code and message on the destination connection.
    return std::unexpected(DbError::from_sqlite(failed, sqlite3_errmsg(destination.raw())));
}

TextResult<void> backup_library_into(db::Connection& connection,
                                     const std::filesystem::path& target,
                                     const OnlineBackupSteps& steps) {
    const std::lock_guard one_copy_at_a_time(copy_lock());
    auto partial = NT_TRY(start_copy(target));
    {
        auto destination = db::Connection::open(partial.string(), db::OpenFlags::read_write_create);
        if (!destination)
            return fail_copy(partial, destination.error().message);
        if (auto r = run_online_backup(connection, *destination, steps); !r)
            return fail_copy(partial, r.error().message);
    }
    // A destination in write-ahead-log mode could leave companions beside the partial file.
    std::error_code ignored;
    std::filesystem::remove(partial.string() + "-wal", ignored);
    std::filesystem::remove(partial.string() + "-shm", ignored);
    return finish_copy(partial, target);
}

// ---- Automatic copies ------------------------------------------------------------------

std::string automatic_copy_name(system_clock::time_point now) {
    return std::string(k_automatic_copy_prefix) + format_name_time(floor<seconds>(now)) + ".db";
}

std::optional<sys_seconds> automatic_copy_time(std::string_view file_name) {
    if (file_name.size() < k_automatic_copy_prefix.size() + 3 ||
        !file_name.starts_with(k_automatic_copy_prefix) || !file_name.ends_with(".db"))
        return std::nullopt;
    const auto middle = file_name.substr(k_automatic_copy_prefix.size(),
                                         file_name.size() - k_automatic_copy_prefix.size() - 3);
    const auto t = read_name_time(middle);
    if (!t)
        return std::nullopt;
    return utc_of(*t);
}

TextResult<std::filesystem::path> make_automatic_backup(db::Connection& connection,
                                                        const std::filesystem::path& backups_folder,
                                                        system_clock::time_point now) {
    auto target = backups_folder / automatic_copy_name(now);
    NT_TRY(vacuum_library_into(connection, target));
    prune_automatic_copies(backups_folder);
    return target;
}

std::vector<std::filesystem::path> choose_backups_to_keep(
    std::span<const DatedCandidate> candidates) {
    std::vector<const DatedCandidate*> order;
    order.reserve(candidates.size());
    for (const auto& c : candidates)
        order.push_back(&c);
    std::stable_sort(
        order.begin(), order.end(),
        [](const DatedCandidate* a, const DatedCandidate* b) { return a->at > b->at; });

    constexpr std::size_t k_daily = 7;
    constexpr std::size_t k_weekly = 4;
    std::set<sys_days> kept_dates;
    std::set<IsoWeek> kept_weeks;
    IsoWeek cutoff_week;
    std::vector<std::filesystem::path> to_delete;
    for (const DatedCandidate* c : order) {
        const sys_days date = floor<days>(c->at);
        const IsoWeek week = iso_week_of(date);
        bool keep = false;
        if (kept_dates.size() < k_daily) {
            if (kept_dates.insert(date).second) {
                keep = true;
                cutoff_week = week;
            }
        } else if (kept_weeks.size() < k_weekly && week < cutoff_week &&
                   !kept_weeks.contains(week)) {
            kept_weeks.insert(week);
            keep = true;
        }
        if (!keep)
            to_delete.push_back(c->path);
    }
    return to_delete;
}

void prune_automatic_copies(const std::filesystem::path& backups_folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(backups_folder, ec);
    if (ec)
        return;
    std::vector<DatedCandidate> candidates;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const auto name = utf8_file_name(*it);
        if (!name)
            continue;
        if (const auto at = automatic_copy_time(*name))
            candidates.push_back({it->path(), *at});
    }
    for (const auto& path : choose_backups_to_keep(candidates)) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

bool automatic_copy_due(const std::filesystem::path& backups_folder,
                        std::chrono::system_clock::time_point now) {
    std::optional<std::chrono::sys_seconds> newest;
    std::error_code error;
    for (std::filesystem::directory_iterator it(backups_folder, error), end; !error && it != end;
         it.increment(error)) {
        const auto time = automatic_copy_time(it->path().filename().string());
        if (time && *time <= now && (!newest || *time > *newest))
            newest = time;
    }
    return !newest || now - *newest >= std::chrono::hours(24);
}

// ---- Copies before a schema update -----------------------------------------------------

std::filesystem::path pre_update_copy_path(const std::filesystem::path& backups_folder,
                                           std::int64_t target_version) {
    return backups_folder / ("noraltac.before-v" + std::to_string(target_version) + ".db");
}

TextResult<std::filesystem::path> backup_library_before_migration(
    db::Connection& connection, const std::filesystem::path& backups_folder,
    std::int64_t target_version) {
    auto path = pre_update_copy_path(backups_folder, target_version);
    NT_TRY(vacuum_library_into(connection, path));
    return path;
}

void prune_pre_update_copies(const std::filesystem::path& backups_folder,
                             std::int64_t target_version) {
    for (std::int64_t v = 1; v <= target_version - 2; ++v) {
        std::error_code ignored;
        std::filesystem::remove(pre_update_copy_path(backups_folder, v), ignored);
    }
}

// ---- Copies before a restore -----------------------------------------------------------

std::filesystem::path free_before_restore_backup_path(const std::filesystem::path& backups_folder) {
    for (;;) {
        const auto now = floor<milliseconds>(system_clock::now());
        const auto ms = (now - floor<seconds>(now)).count();
        char millis[4];
        std::snprintf(millis, sizeof millis, "%03d", static_cast<int>(ms));
        auto path = backups_folder / (std::string(k_before_restore_prefix) +
                                      format_name_time(floor<seconds>(now)) + millis + "Z.db");
        if (!path_exists(path))
            return path;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

std::optional<sys_time<milliseconds>> before_restore_copy_time(std::string_view file_name) {
    if (file_name.size() < k_before_restore_prefix.size() + 3 ||
        !file_name.starts_with(k_before_restore_prefix) || !file_name.ends_with(".db"))
        return std::nullopt;
    const auto middle = file_name.substr(k_before_restore_prefix.size(),
                                         file_name.size() - k_before_restore_prefix.size() - 3);
    if (middle.size() == 19 && middle.back() == 'Z') {
        int ms = 0;
        if (const auto t = read_name_time(middle.substr(0, 15));
            t && read_fixed_digits(middle, 15, 3, ms))
            return utc_of(*t) + milliseconds{ms};
    }
    if (const auto t = read_name_time(middle)) {
        if (const auto utc = local_to_utc(*t))
            return sys_time<milliseconds>{*utc};
    }
    return std::nullopt;
}

void prune_before_restore_backups(const std::filesystem::path& backups_folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(backups_folder, ec);
    if (ec)
        return;
    struct Candidate {
        std::optional<sys_time<milliseconds>> at;
        std::filesystem::path path;
    };
    std::vector<Candidate> candidates;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const auto name = utf8_file_name(*it);
        if (!name || name->size() < k_before_restore_prefix.size() ||
            !name->starts_with(k_before_restore_prefix) || !name->ends_with(".db"))
            continue;
        candidates.push_back({before_restore_copy_time(*name), it->path()});
    }
    if (candidates.size() <= 2)
        return;
    // No time sorts before every time, so an unreadable name goes first.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.at != b.at)
            return a.at < b.at;
        return a.path < b.path;
    });
    for (std::size_t i = 0; i + 2 < candidates.size(); ++i) {
        std::error_code ignored;
        std::filesystem::remove(candidates[i].path, ignored);
        std::filesystem::remove(candidates[i].path.string() + "-wal", ignored);
    }
}

// ---- Shared -------------------------------------------------------------------------------

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (const unsigned char byte : digest) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

}  // namespace nt::store
