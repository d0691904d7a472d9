/*
 * Brings what must survive from a replaced library into the restored one. Without sync, that is
 * the record of purged items, after which restored rows that share a uid with a purged item get
 * new uids. With sync, the old sync state is cleared, the saved settings go back in, live
 * bookmarks the restored content lacks are put in the trash, the purges step runs, and last a new
 * replica is installed and its baseline made. That order matters, since later steps work on the
 * rows and uids the earlier ones leave.
 */
#include "library_io/carry_over.hpp"

#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/time.hpp"
#include "core/uid.hpp"
#include "store/library_inspection.hpp"
#include "store/tags.hpp"
#include "store/url_key.hpp"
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
    // For a uid that both libraries purged, the restored library's own tombstone stays.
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

// The replaced library's live bookmarks that the new content lacks (by uid and by link), put
// into the trash so that nothing the person had is lost without a trace.
db::DbResult<std::uint64_t> keep_replaced_bookmarks_in_trash(db::Connection& restored,
                                                             const std::filesystem::path& replaced) {
    auto copy = NT_TRY(store::open_outside_library_copy(replaced));
    const std::string now = now_timestamp_text();
    auto read = NT_TRY(copy.prepare(
        "SELECT b.uid, b.url, b.title, b.description, b.image_url, b.favicon_url, b.domain, "
        "b.notes, b.is_favorite, c.uid, b.source, b.created_at, b.triaged_at, b.source_name, "
        "(SELECT json_group_array(t.name) FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
        "WHERE bt.bookmark_id = b.id), b.site_name FROM bookmarks b LEFT JOIN collections c ON "
        "c.id = b.collection_id WHERE b.deleted_at IS NULL ORDER BY b.id"));
    // Rows in the trash count as present too, and a match by either uid or URL is enough.
    auto exists = NT_TRY(restored.prepare(
        "SELECT EXISTS (SELECT 1 FROM bookmarks WHERE uid = ?1 OR url = ?2)"));
    auto collection = NT_TRY(restored.prepare("SELECT id FROM collections WHERE uid = ?1"));
    // ?13 fills both updated_at and deleted_at, so a row is in the trash from the moment it is
    // written. Parameters are matched by position; column 14 of the query above, the tag names, is
    // not bound here but unpacked below.
    auto insert = NT_TRY(restored.prepare(
        "INSERT INTO bookmarks (uid, url, title, description, image_url, favicon_url, domain, "
        "notes, is_favorite, collection_id, source, created_at, updated_at, triaged_at, "
        "deleted_at, url_key, source_name, site_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, ?12, ?13, ?14, ?13, ?15, ?16, ?17)"));
    std::uint64_t kept = 0;
    NT_TRY(read.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        using Text = std::optional<std::string>;
        const auto uid = NT_TRY(row.get<std::string>(0));
        const auto url = NT_TRY(row.get<std::string>(1));
        NT_TRY(exists.bind_all(uid, url));
        const bool present = NT_TRY(exists.query_row([](const db::Row& r) { return r.get<bool>(0); }));
        if (present)
            return {};
        // Row ids are local to each library, so the collection is matched by uid. If the restored
        // library has none with that uid, the bookmark is kept without a collection.
        std::optional<std::int64_t> collection_id;
        if (auto collection_uid = NT_TRY(row.get<Text>(9))) {
            NT_TRY(collection.bind_all(*collection_uid));
            collection_id = NT_TRY(
                collection.query_optional([](const db::Row& r) { return r.get<std::int64_t>(0); }));
        }
        NT_TRY(insert.bind_all(uid, url, NT_TRY(row.get<std::string>(2)), NT_TRY(row.get<Text>(3)),
                               NT_TRY(row.get<Text>(4)), NT_TRY(row.get<Text>(5)),
                               NT_TRY(row.get<std::string>(6)), NT_TRY(row.get<Text>(7)),
                               NT_TRY(row.get<std::int64_t>(8)), collection_id,
                               NT_TRY(row.get<Text>(10)), NT_TRY(row.get<std::string>(11)), now,
                               NT_TRY(row.get<Text>(12)), store::compute_url_key(url),
                               NT_TRY(row.get<Text>(13)), NT_TRY(row.get<Text>(15))));
        NT_TRY(insert.execute());
        // Read before the tags are added, because inserting tag rows would change the connection's
        // last rowid.
        const std::int64_t id = restored.last_insert_rowid();
        ++kept;
        std::vector<std::string> names;
        if (auto tags = NT_TRY(row.get<Text>(14))) {
            // The names arrive as one JSON array; if it does not parse, the bookmark is still
            // kept, without tags.
            if (auto parsed = json::parse_json(*tags); parsed && parsed->is_array())
                for (const auto& name : *parsed)
                    if (name.is_string())
                        names.push_back(name.get<std::string>());
        }
        if (!names.empty())
            NT_TRY(store::add_tag_to_bookmark(restored, id, names, now));
        return {};
    }));
    return kept;
}

}  // namespace

// If uid u1 is among the tombstones and a restored bookmark also has u1, the bookmark gets a fresh
// uid and the tombstone keeps u1, so the live row is no longer taken for the purged one. Returns
// the number of rows renewed.
db::DbResult<std::uint64_t> carry_over_replaced_library_purges(db::Connection& restored,
                                                               const std::filesystem::path& replaced) {
    // A failure to copy is only reported; the renewal below still runs against the tombstones the
    // restored library has.
    if (auto copied = copy_tombstones(restored, replaced); !copied)
        warn("The purges of the replaced library were not carried over: " +
             copied.error().message);
    std::uint64_t renewed = 0;
    // SQLite cannot bind a table name as a parameter, so it is joined into the text, and only from
    // this fixed list.
    for (const std::string table : {"bookmarks", "collections", "tags", "feeds"}) {
        // The rows are collected before the first update, so no update changes the column that a
        // running query is filtering on.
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
            // Dismissed duplicates refer to bookmarks by uid, so they must follow the change or
            // lose their bookmark.
            if (table == "bookmarks")
                NT_TRY(restored.execute("UPDATE duplicates_dismissed SET uid = ?1 WHERE uid = ?2",
                                        uid, old_uid));
        }
    }
    return renewed;
}

db::DbResult<std::uint64_t> carry_over_replaced_library(db::Connection& restored,
                                                        const store::SyncSettings& settings,
                                                        const std::filesystem::path& replaced) {
    const auto to_db = sync::sync_library_error_to_sqlite_error;
    NT_TRY(restored.exec_batch(sync::k_clear_sync_state_sql));
    // Capture is switched off before the rows below are inserted.
    NT_TRY_MAP(sync::set_sync_capture(restored, false), to_db);
    // The kept rows ("hlc" among them) go back first, so the new replica's clocks continue
    // above every clock the replaced library gave.
    auto write = NT_TRY(restored.prepare("INSERT INTO sync_meta (key, value) VALUES (?1, ?2)"));
    for (const auto& [key, value] : settings) {
        NT_TRY(write.bind_text(1, key));
        NT_TRY(std::visit(
            [&](const auto& v) -> db::DbResult<void> {
                using V = std::decay_t<decltype(v)>;
                // Null and blob values need their own bind calls. The blob is passed as a view
                // into settings, which outlives the execute below.
                if constexpr (std::is_same_v<V, std::monostate>)
                    return write.bind_null(2);
                else if constexpr (std::is_same_v<V, db::Blob>)
                    return write.bind_blob(2, db::BlobView(v.data(), v.size()));
                else
                    return write.bind(2, v);
            },
            value));
        NT_TRY(write.execute());
        // SQLite refuses new bindings on a statement that has run and not been reset.
        write.reset();
    }
    std::uint64_t kept = 0;
    // An error here is reported and the carry-over goes on, whereas an error in the steps after it
    // ends the whole call.
    if (auto r = keep_replaced_bookmarks_in_trash(restored, replaced); r)
        kept = *r;
    else
        warn("The bookmarks of the replaced library were not kept in the trash: " +
             r.error().message);
    // Runs once the kept bookmarks are in, so a purged uid among them is renewed too, and before
    // the baseline, which then works on the final uids.
    NT_TRY(carry_over_replaced_library_purges(restored, replaced));
    NT_TRY_MAP(sync::install_sync_replica(restored, sync::new_random_replica_id()), to_db);
    NT_TRY_MAP(sync::run_sync_baseline(restored), to_db);
    return kept;
}

// The sync callback already includes the purges step, so one restore needs only one of the two.
// Both drop the counts and capture nothing, so they can be called after this function has
// returned.
store::ReplacedLibraryCarryOver replaced_library_carry_over() {
    store::ReplacedLibraryCarryOver carry;
    carry.purges = [](db::Connection& restored,
                      const std::filesystem::path& replaced) -> db::DbResult<void> {
        NT_TRY(carry_over_replaced_library_purges(restored, replaced));
        return {};
    };
    carry.sync = [](db::Connection& restored, const store::SyncSettings& settings,
                    const std::filesystem::path& replaced) -> db::DbResult<void> {
        NT_TRY(carry_over_replaced_library(restored, settings, replaced));
        return {};
    };
    return carry;
}

}  // namespace nt::library_io
