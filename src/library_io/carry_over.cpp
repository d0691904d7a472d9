#include "library_io/carry_over.hpp"

#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/uid.hpp"
#include "store/library_inspection.hpp"
#include "sync/baseline.hpp"
#include "sync/capture_functions.hpp"
#include "sync/store_error.hpp"

namespace nt::library_io {

namespace {

void warn(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

db::DbResult<void> copy_tombstones(db::Connection& restored, const std::filesystem::path& replaced) {
    auto copy = NT_TRY(store::open_outside_library_copy(replaced));
    auto read = NT_TRY(copy.prepare(
        "SELECT uid, kind, deleted_at, purged_at, merged_into FROM tombstones ORDER BY rowid"));
    auto write = NT_TRY(restored.cached(
        "INSERT INTO tombstones (uid, kind, deleted_at, purged_at, merged_into) VALUES (?1, "
        "?2, ?3, ?4, ?5) ON CONFLICT (uid) DO NOTHING"));
    return read.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        NT_TRY(write->bind_all(NT_TRY(row.get<std::string>(0)), NT_TRY(row.get<std::string>(1)),
                               NT_TRY(row.get<std::optional<std::string>>(2)),
                               NT_TRY(row.get<std::optional<std::string>>(3)),
                               NT_TRY(row.get<std::optional<std::string>>(4))));
        NT_TRY(write->execute());
        return {};
    });
}

}  // namespace

db::DbResult<std::uint64_t> carry_over_replaced_library_purges(db::Connection& restored,
                                                               const std::filesystem::path& replaced) {
    if (auto copied = copy_tombstones(restored, replaced); !copied)
        warn("The purges of the replaced library were not carried over: " +
             copied.error().message);
    std::uint64_t renewed = 0;
    for (const std::string table : {"bookmarks", "collections", "tags", "feeds"}) {
        std::vector<std::pair<std::int64_t, std::string>> rows;
        {
            auto st = NT_TRY(restored.prepare("SELECT id, uid FROM " + table +
                                              " WHERE uid IN (SELECT uid FROM tombstones) ORDER BY id"));
            NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
                rows.emplace_back(NT_TRY(row.get<std::int64_t>(0)), NT_TRY(row.get<std::string>(1)));
                return {};
            }));
        }
        for (const auto& [id, old_uid] : rows) {
            const std::string uid = new_uuid_text();
            renewed += static_cast<std::uint64_t>(
                NT_TRY(restored.execute("UPDATE " + table + " SET uid = ?1 WHERE id = ?2", uid, id)));
            if (table == "bookmarks")
                NT_TRY(restored.execute("UPDATE duplicates_dismissed SET uid = ?1 WHERE uid = ?2",
                                        uid, old_uid));
        }
    }
    return renewed;
}

db::DbResult<void> carry_over_replaced_library(db::Connection& restored,
                                               const store::SyncSettings& settings,
                                               const std::filesystem::path&) {
    const auto to_db = sync::sync_library_error_to_sqlite_error;
    NT_TRY(restored.exec_batch(sync::k_clear_sync_state_sql));
    NT_TRY_MAP(sync::set_sync_capture(restored, false), to_db);
    // The kept rows ("hlc" among them) go back first, so the new replica's clocks continue
    // above every clock the replaced library gave.
    auto write = NT_TRY(restored.prepare("INSERT INTO sync_meta (key, value) VALUES (?1, ?2)"));
    for (const auto& [key, value] : settings) {
        NT_TRY(write.bind_text(1, key));
        NT_TRY(std::visit(
            [&](const auto& v) -> db::DbResult<void> {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::monostate>)
                    return write.bind_null(2);
                else if constexpr (std::is_same_v<V, db::Blob>)
                    return write.bind_blob(2, db::BlobView(v.data(), v.size()));
                else
                    return write.bind(2, v);
            },
            value));
        NT_TRY(write.execute());
        write.reset();
    }
    NT_TRY_MAP(sync::install_sync_replica(restored, sync::new_random_replica_id()), to_db);
    NT_TRY_MAP(sync::run_sync_baseline(restored), to_db);
    return {};
}

store::ReplacedLibraryCarryOver replaced_library_carry_over() {
    store::ReplacedLibraryCarryOver carry;
    carry.purges = [](db::Connection& restored,
                      const std::filesystem::path& replaced) -> db::DbResult<void> {
        NT_TRY(carry_over_replaced_library_purges(restored, replaced));
        return {};
    };
    carry.sync = [](db::Connection& restored, const store::SyncSettings& settings,
                    const std::filesystem::path& replaced) {
        return carry_over_replaced_library(restored, settings, replaced);
    };
    return carry;
}

}  // namespace nt::library_io
