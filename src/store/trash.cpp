#include "store/trash.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/utf8.hpp"
#include "platform/file_trees.hpp"
#include "sqlite3.h"

namespace nt::store {

std::optional<std::filesystem::path> offline_folder_of_library(db::Connection& connection) {
    const char* file = sqlite3_db_filename(connection.raw(), "main");
    if (file == nullptr || *file == '\0' || !utf8::is_valid(file))
        return std::nullopt;
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    if (parent.empty())
        return std::nullopt;
    return parent / "offline";
}

void remove_offline_copy_folders(db::Connection& connection, std::span<const std::int64_t> ids) {
    const auto folder = offline_folder_of_library(connection);
    if (!folder)
        return;
    for (const std::int64_t id : ids)
        static_cast<void>(platform::remove_tree_no_follow(*folder / std::to_string(id)));
}

namespace {

db::DbResult<Bookmark> read_back(db::Connection& connection, std::int64_t id) {
    auto loaded = NT_TRY(load_bookmark_by_id(connection, id));
    if (!loaded)
        return std::unexpected(DbError::no_row());
    return std::move(*loaded);
}

struct ScopeSql {
    std::string_view condition;
    db::SqlValue value;
};

ScopeSql scope_sql(const PurgeScope& scope) {
    if (const auto* one = std::get_if<PurgeOne>(&scope))
        return {"id = ?1", one->id};
    if (const auto* list = std::get_if<PurgeIds>(&scope))
        return {"id IN (SELECT value FROM json_each(?1))", db::ids_to_json_sql_param(list->ids)};
    if (const auto* before = std::get_if<PurgeTrashedBefore>(&scope))
        return {"deleted_at <= ?1", before->cutoff};
    return {"?1 IS NULL", std::monostate{}};
}

db::DbResult<void> bind_value(db::Statement& st, int index, const db::SqlValue& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value))
        return st.bind_int64(index, *i);
    if (const auto* s = std::get_if<std::string>(&value))
        return st.bind_text(index, *s);
    return st.bind_null(index);
}

}  // namespace

// The change and its read-back go together: a read that fails must not leave a change
// behind that the caller was told did not happen.
db::DbResult<Bookmark> trash_bookmark_row(db::Connection& connection, std::int64_t id) {
    const std::string now = now_timestamp_text();
    return db::in_savepoint(connection, "trash_bookmark", [&]() -> db::DbResult<Bookmark> {
        NT_TRY(connection.execute(
            "UPDATE bookmarks SET deleted_at=?1, updated_at=?1, revision=revision+1 WHERE id=?2 "
            "AND deleted_at IS NULL",
            now, id));
        return read_back(connection, id);
    });
}

db::DbResult<Bookmark> move_bookmark_to_trash(db::Connection& connection, std::int64_t id) {
    return trash_bookmark_row(connection, id);
}

db::DbResult<Bookmark> restore_bookmark_from_trash(db::Connection& connection, std::int64_t id,
                                                   bool back_to_inbox) {
    const std::string now = now_timestamp_text();
    return db::in_savepoint(connection, "restore_bookmark", [&]() -> db::DbResult<Bookmark> {
        NT_TRY(connection.execute(
            back_to_inbox ? "UPDATE bookmarks SET deleted_at=NULL, updated_at=?1, "
                            "revision=revision+1, triaged_at=NULL WHERE id=?2 AND deleted_at IS "
                            "NOT NULL"
                          : "UPDATE bookmarks SET deleted_at=NULL, updated_at=?1, "
                            "revision=revision+1 WHERE id=?2 AND deleted_at IS NOT NULL",
            now, id));
        return read_back(connection, id);
    });
}

db::DbResult<Journaled<Bookmark>> trash_bookmark_recorded(UndoJournal& journal,
                                                          db::Connection& connection,
                                                          std::int64_t id) {
    return run_with_journal(
        journal, connection, JournalAction::trash, std::span(&id, 1),
        [&] { return move_bookmark_to_trash(connection, id); },
        [](const Bookmark& b) { return std::span<const Bookmark>(&b, 1); });
}

db::DbResult<Journaled<Bookmark>> restore_bookmark_recorded(UndoJournal& journal,
                                                            db::Connection& connection,
                                                            std::int64_t id) {
    return run_with_journal(
        journal, connection, JournalAction::restore, std::span(&id, 1),
        [&] { return restore_bookmark_from_trash(connection, id, false); },
        [](const Bookmark& b) { return std::span<const Bookmark>(&b, 1); });
}

db::DbResult<std::vector<PurgedBookmark>> purge_trashed_bookmarks(
    db::Connection& connection, const PurgeScope& scope,
    const std::function<void()>& wake_picture_cleanup) {
    const ScopeSql sql = scope_sql(scope);
    const std::string condition = "deleted_at IS NOT NULL AND " + std::string(sql.condition);
    const std::string now = now_timestamp_text();

    auto transaction = NT_TRY(db::Transaction::begin(connection));

    std::vector<PurgedBookmark> purged;
    {
        auto st =
            NT_TRY(connection.prepare("SELECT id, revision FROM bookmarks WHERE " + condition));
        NT_TRY(bind_value(st, 1, sql.value));
        purged = NT_TRY(st.query_all([](const db::Row& row) -> db::DbResult<PurgedBookmark> {
            auto id = NT_TRY(row.get<std::int64_t>(0));
            auto revision = NT_TRY(row.get<std::int64_t>(1));
            return PurgedBookmark{id, revision};
        }));
    }
    {
        auto st = NT_TRY(connection.prepare(
            "INSERT OR REPLACE INTO tombstones (uid, kind, deleted_at, purged_at) SELECT uid, "
            "'bookmark', deleted_at, ?2 FROM bookmarks WHERE " +
            condition));
        NT_TRY(bind_value(st, 1, sql.value));
        NT_TRY(st.bind_text(2, now));
        NT_TRY(st.execute());
    }
    {
        auto st = NT_TRY(connection.prepare("DELETE FROM bookmarks WHERE " + condition));
        NT_TRY(bind_value(st, 1, sql.value));
        NT_TRY(st.execute());
    }
    NT_TRY(db::commit_library_transaction(std::move(transaction)));

    {
        std::vector<std::int64_t> ids;
        ids.reserve(purged.size());
        for (const auto& p : purged)
            ids.push_back(p.id);
        remove_offline_copy_folders(connection, ids);
    }
    if (!purged.empty() && wake_picture_cleanup)
        wake_picture_cleanup();
    return purged;
}

}  // namespace nt::store
