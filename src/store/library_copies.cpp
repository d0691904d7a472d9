#include "store/library_copies.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/folders.hpp"

namespace nt::store {

TextResult<void> vacuum_library_into(db::Connection& connection,
                                     const std::filesystem::path& target) {
    const auto folder = target.parent_path();
    if (folder.empty())
        return text_error("backup path has no folder");
    if (auto ec = platform::create_private_folders(folder))
        return text_error(ec.message());
    auto partial = target;
    partial.replace_extension("db.partial");
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);

    auto fail = [&](std::string message) {
        std::error_code ec;
        std::filesystem::remove(partial, ec);
        return text_error(std::move(message));
    };
    if (auto r = connection.execute("VACUUM INTO ?1", partial.string()); !r)
        return fail(r.error().message);
    // rename(2) replaces an older copy of the same name in one step.
    if (std::rename(partial.c_str(), target.c_str()) != 0)
        return fail(std::error_code(errno, std::system_category()).message());
    return {};
}

std::filesystem::path pre_update_copy_path(const std::filesystem::path& backups_folder,
                                           std::int64_t target_version) {
    return backups_folder / ("noraltac.before-v" + std::to_string(target_version) + ".db");
}

TextResult<std::filesystem::path> backup_library_before_migration(
    db::Connection& connection, const std::filesystem::path& backups_folder,
    std::int64_t target_version) {
    auto path = pre_update_copy_path(backups_folder, target_version);
    if (auto r = vacuum_library_into(connection, path); !r)
        return std::unexpected(r.error());
    return path;
}

void prune_pre_update_copies(const std::filesystem::path& backups_folder,
                             std::int64_t target_version) {
    for (std::int64_t v = 1; v <= target_version - 2; ++v) {
        std::error_code ignored;
        std::filesystem::remove(pre_update_copy_path(backups_folder, v), ignored);
    }
}

}  // namespace nt::store
