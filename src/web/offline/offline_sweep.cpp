/*
 * Compares the rows of offline_copies with the folders on disk in two passes. The first checks
 * each row against its folder and deletes the broken rows in one statement. The second walks the
 * offline folder and uses the ids gathered in the first to decide which numbered folders stay,
 * while temporary folders are judged by age alone. The rows must be deleted before the folders, so
 * that a database error ends the sweep with the files untouched.
 */
#include "web/offline/offline_sweep.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "platform/file_trees.hpp"
#include "store/trash.hpp"
#include "web/offline/offline_store.hpp"

namespace nt::web::offline {

namespace {

namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

// A save holds the library lock only for its check and install, so the sweep can run while a
// staging folder is still being filled. The age limit keeps such recent folders.
constexpr auto k_temporary_age = std::chrono::seconds(86'400);

// An optional "+" or "-", then digits only, within a signed 64-bit number.
std::optional<std::int64_t> numeric_name(std::string_view name) {
    std::string_view digits = name;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // std::from_chars reads a leading minus but refuses a plus, so only the plus is dropped: "-7"
    // gives -7, "+7" gives 7. "9223372036854775808" is one too large and gives no number.
    const std::string_view text = name.front() == '-' ? name : digits;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

struct EntryFacts {
    bool is_folder = false;
    SystemTime modified;
};

// lstat describes the entry itself, so a link to a folder is not reported as a folder and the
// sweep leaves it alone.
std::optional<EntryFacts> facts_of(const fs::path& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return EntryFacts{S_ISDIR(info.st_mode),
                      SystemTime(std::chrono::duration_cast<SystemTime::duration>(
                          std::chrono::seconds(info.st_mtim.tv_sec) +
                          std::chrono::nanoseconds(info.st_mtim.tv_nsec)))};
}

// The JSON of an article is at most this large; a larger file counts as unreadable.
constexpr std::uint64_t k_max_article_json = 16 * 1024 * 1024;

}  // namespace

// Only a missing article.html or a readable, different url condemns a copy. An article.json that
// is unreadable, malformed or without a text url returns false, so doubt keeps the copy.
bool offline_copy_is_missing_or_stale(const fs::path& offline_folder, std::int64_t bookmark_id,
                                      std::string_view url) {
    const fs::path folder = copy_folder_path(offline_folder, bookmark_id);
    std::error_code ec;
    if (!fs::is_regular_file(folder / "article.html", ec))
        return true;
    const auto text = platform::read_file_up_to(folder / "article.json", k_max_article_json);
    if (!text)
        return false;
    const auto value = json::parse_json(*text);
    if (!value || !value->is_object())
        return false;
    const auto found = value->find("url");
    if (found == value->end() || !found->is_string())
        return false;
    return found->get_ref<const std::string&>() != url;
}

db::DbResult<std::int64_t> sweep_broken_offline_copies(db::Connection& connection, SystemTime now) {
    const auto offline_folder = store::offline_folder_of_library(connection);
    if (!offline_folder)
        return 0;
    struct Row {
        std::int64_t id;
        std::string url;
    };
    // All rows are read into memory and the block ends the reading statement before the DELETE is
    // prepared.
    std::vector<Row> rows;
    {
        auto st = NT_TRY(connection.prepare("SELECT bookmark_id, url FROM offline_copies"));
        rows = NT_TRY(st.query_all([](const db::Row& row) -> db::DbResult<Row> {
            return Row{NT_TRY(row.get<std::int64_t>(0)), NT_TRY(row.get<std::string>(1))};
        }));
    }
    std::set<std::int64_t> ids;
    std::vector<std::int64_t> broken;
    for (const auto& row : rows) {
        ids.insert(row.id);
        if (offline_copy_is_missing_or_stale(*offline_folder, row.id, row.url))
            broken.push_back(row.id);
    }
    if (!broken.empty()) {
        // The ids travel as one JSON array in a single parameter, so the statement stays the same
        // however many there are.
        auto st = NT_TRY(connection.prepare(
            "DELETE FROM offline_copies WHERE bookmark_id IN (SELECT value FROM json_each(?1))"));
        NT_TRY(st.bind_text(1, json::ids_to_json_array_text(broken)));
        NT_TRY(st.execute());
    }
    const std::set<std::int64_t> broken_set(broken.begin(), broken.end());
    for (const fs::path& path : list_folder(*offline_folder)) {
        const std::string name = utf8::to_valid(path.filename().string());
        if (const auto id = numeric_name(name)) {
            // With rows 4 and 9, and 9 broken, folder "4" stays while "9" and a rowless "12" go.
            if (ids.contains(*id) && !broken_set.contains(*id))
                continue;
            if (const auto facts = facts_of(path); facts && facts->is_folder)
                static_cast<void>(platform::remove_tree_no_follow(path));
            continue;
        }
        if (name.starts_with(".partial-") || name.starts_with(".old-")) {
            const auto facts = facts_of(path);
            // The modification time must lie strictly before the limit; an entry whose facts
            // cannot be read is kept.
            if (facts && facts->is_folder && facts->modified < now - k_temporary_age)
                static_cast<void>(platform::remove_tree_no_follow(path));
        }
    }
    return static_cast<std::int64_t>(broken.size());
}

void install_offline_copy_sweep(shell::AppServices& services) {
    services.add_maintenance_job(shell::MaintenanceJob{
        std::string(k_sweep_failure_prefix),
        [](db::Connection& c) { return sweep_broken_offline_copies(c); }});
}

}  // namespace nt::web::offline
