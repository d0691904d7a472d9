/*
 * Writes an already checked library copy into the database, either in place of what is there or
 * merged into it. Inside one transaction it writes collections, then tags, then bookmarks, then
 * tag links, because each later step looks up rows that the earlier ones made. A map from the uids
 * in the copy to row ids of the library ties bookmarks and child collections to their collections,
 * even where a row was matched or given another uid. A replace first makes a backup and empties
 * the four tables; a merge leaves the records it recognises as they are. Index building, search
 * indexing and sync capture are held back during the bulk of the writing and caught up before the
 * commit.
 */
#include "library_io/json_restore.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/uid.hpp"
#include "library_io/carry_over.hpp"
#include "library_io/quiet_capture.hpp"
#include "store/bookmark_batch.hpp"
#include "store/library_copies.hpp"
#include "store/library_restore.hpp"
#include "store/position_keys.hpp"
#include "store/search_index.hpp"
#include "store/tags.hpp"
#include "store/text_match.hpp"
#include "store/url_key.hpp"
#include "sync/capture_functions.hpp"
#include "sync/replica_id.hpp"
#include "sync/store_error.hpp"

namespace nt::library_io {

namespace fs = std::filesystem;

namespace {

using records::JsonCollection;
using records::RestoreMode;

db::DbResult<std::int64_t> count_tags(db::Connection& c) {
    return c.query_row("SELECT count(*) FROM tags",
                       [](const db::Row& row) { return row.get<std::int64_t>(0); });
}

// The key under which collection names are compared in a merge. A name that cannot be folded
// stands for itself, so every collection still has a key.
std::string folded(std::string_view name) {
    return store::fold_text(name).value_or(std::string(name));
}

// Collections are written parents first. Each collection's missing ancestors are found by
// walking up (the check made sure the links end), then placed top down.
std::vector<std::size_t> writing_order(const std::vector<JsonCollection>& collections) {
    // The views point into the uids of `collections`, which must stay unchanged while the map is
    // in use.
    std::unordered_map<std::string_view, std::size_t> index_of;
    for (std::size_t i = 0; i < collections.size(); ++i)
        index_of.emplace(collections[i].uid, i);
    std::vector<bool> placed(collections.size(), false);
    std::vector<std::size_t> order;
    order.reserve(collections.size());
    std::vector<std::size_t> chain;
    for (std::size_t i = 0; i < collections.size(); ++i) {
        chain.clear();
        std::optional<std::size_t> at = i;
        // Marking an entry as placed when it joins the chain, not when it is written out, keeps
        // each index in the result once. A parent uid that is not in the copy ends the walk, and
        // the collection counts as a root.
        while (at && !placed[*at]) {
            placed[*at] = true;
            chain.push_back(*at);
            at.reset();
            if (const auto& parent = collections[chain.back()].parent)
                if (const auto it = index_of.find(*parent); it != index_of.end())
                    at = it->second;
        }
        // The chain runs from child to ancestor, so it is added reversed. With C (parent B), B
        // (parent A) and A at indexes 0, 1 and 2, the first walk collects 0, 1, 2 and adds 2, 1,
        // 0; the later rounds find everything placed and add nothing.
        order.insert(order.end(), chain.rbegin(), chain.rend());
    }
    return order;
}

// Replace only: the positions of each parent's group become fresh ordering keys in the
// same order; equal positions keep the list order.
std::vector<std::optional<std::string>> ordering_keys(const std::vector<JsonCollection>& collections) {
    std::vector<std::optional<std::string>> keys(collections.size());
    std::unordered_map<std::string, std::vector<std::size_t>> groups;
    std::vector<std::size_t> top;
    for (std::size_t i = 0; i < collections.size(); ++i) {
        // A collection without a position keeps an empty key and takes no part in the ordering of
        // its group.
        if (!collections[i].position)
            continue;
        if (collections[i].parent)
            groups[*collections[i].parent].push_back(i);
        else
            top.push_back(i);
    }
    const auto assign = [&](std::vector<std::size_t>& group) {
        // The sort has to be stable for equal positions to keep their list order. Positions 5, 2,
        // 5 at indexes 0, 1, 2 sort to 1, 0, 2, and those three get the first, second and third
        // key.
        std::stable_sort(group.begin(), group.end(), [&](std::size_t a, std::size_t b) {
            return *collections[a].position < *collections[b].position;
        });
        const auto made = store::position_keys::n_keys_between(std::nullopt, std::nullopt, group.size());
        for (std::size_t k = 0; k < group.size() && k < made.size(); ++k)
            keys[group[k]] = made[k];
    };
    assign(top);
    for (auto& [parent, group] : groups)
        assign(group);
    return keys;
}

// Fills `id_of_uid` for every collection of the copy, whether its row is new or was matched, under
// the uid the copy uses. Bookmarks are filed through this map later, so an entry must be made on
// each path through the loop.
db::DbResult<void> write_collections(db::Connection& c, const std::vector<JsonCollection>& collections,
                                     RestoreMode mode,
                                     std::unordered_map<std::string, std::int64_t>& id_of_uid,
                                     records::RestoreSummary& summary) {
    const auto keys = mode == RestoreMode::replace
                          ? ordering_keys(collections)
                          : std::vector<std::optional<std::string>>(collections.size());
    // Starts with the names already in the library and grows with each insert, so in a merge a
    // later collection of the copy whose name folds the same joins the one just written.
    std::unordered_map<std::string, std::int64_t> id_of_name;
    {
        auto st = NT_TRY(c.prepare("SELECT id, name FROM collections"));
        NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            auto id = NT_TRY(row.get<std::int64_t>(0));
            id_of_name[folded(NT_TRY(row.get<std::string>(1)))] = id;
            return {};
        }));
    }
    for (const std::size_t i : writing_order(collections)) {
        const auto& col = collections[i];
        const std::string name_key = folded(col.name);
        // A merge matches by uid first and by folded name second, so a collection renamed since
        // the copy was made is still recognised. A matched row keeps its own name, colour, icon
        // and parent; only the map learns of it.
        if (mode == RestoreMode::merge) {
            auto by_uid = NT_TRY(c.prepare("SELECT id FROM collections WHERE uid = ?1"));
            NT_TRY(by_uid.bind_all(col.uid));
            const auto same_uid = NT_TRY(
                by_uid.query_optional([](const db::Row& row) { return row.get<std::int64_t>(0); }));
            if (same_uid) {
                id_of_uid[col.uid] = *same_uid;
                continue;
            }
            if (const auto it = id_of_name.find(name_key); it != id_of_name.end()) {
                id_of_uid[col.uid] = it->second;
                continue;
            }
        }
        // Parents come first in the writing order, so a parent found in the copy already has its
        // row id here. One that the copy lacks leaves the collection at the top level.
        std::optional<std::int64_t> parent;
        if (col.parent)
            if (const auto it = id_of_uid.find(*col.parent); it != id_of_uid.end())
                parent = it->second;
        const std::string uid = NT_TRY(uid_for_restore(c, col.uid));
        NT_TRY(c.execute(
            "INSERT INTO collections (uid, name, color, icon, created_at, position_key, "
            "parent_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            uid, col.name, col.color, col.icon, col.created_at, keys[i], parent));
        const std::int64_t id = c.last_insert_rowid();
        summary.collections.push_back(col.name);
        id_of_name[name_key] = id;
        // Keyed by the uid of the copy, not by the one stored: the two differ when uid_for_restore
        // gave a fresh one, and children and bookmarks still refer to the old.
        id_of_uid[col.uid] = id;
    }
    return {};
}

// Runs before the bookmarks are written, so that tags listed in the copy keep their own uid and
// creation time; a name met only on a bookmark is created later with the time of the restore.
// Names that do not normalise are passed over.
db::DbResult<void> write_tags(db::Connection& c, const std::vector<records::JsonTag>& tags) {
    for (const auto& tag : tags) {
        const auto name = store::normalize_tag_name(tag.name);
        if (!name)
            continue;
        // The insert gives way only on an equal name. A uid already held by a tag must therefore
        // be replaced beforehand, for instance when that tag was renamed after the copy was made:
        // the old name then comes in as a separate tag with a fresh uid.
        const bool taken = NT_TRY(c.query_row(
            "SELECT EXISTS (SELECT 1 FROM tags WHERE uid = ?1)",
            [](const db::Row& row) { return row.get<bool>(0); }, tag.uid));
        const std::string uid = taken ? new_uuid_text() : NT_TRY(uid_for_restore(c, tag.uid));
        NT_TRY(c.execute(
            "INSERT INTO tags (uid, name, created_at) VALUES (?1, ?2, ?3) ON CONFLICT(name) DO "
            "NOTHING",
            uid, *name, tag.created_at));
    }
    return {};
}

// The tag links of the written bookmarks, many to a statement.
db::DbResult<void> link_tags(db::Connection& c,
                             const std::vector<std::pair<std::int64_t, std::int64_t>>& links) {
    // Two parameters per link make at most 512 in a statement. 600 links go out as 256, 256 and
    // 88, so at most two different statement texts are prepared, however many links there are.
    constexpr std::size_t k_links_per_statement = 256;
    for (std::size_t start = 0; start < links.size(); start += k_links_per_statement) {
        const std::size_t n = std::min(k_links_per_statement, links.size() - start);
        std::string sql = "INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES ";
        for (std::size_t k = 0; k < n; ++k)
            sql += k ? ",(?,?)" : "(?,?)";
        // Two names on one bookmark can normalise to the same tag and give the same pair twice;
        // the second is ignored.
        sql += " ON CONFLICT DO NOTHING";
        auto st = NT_TRY(c.cached(sql));
        st->clear_bindings();
        for (std::size_t k = 0; k < n; ++k) {
            // SQL parameters count from 1: link 0 of the batch fills 1 and 2, link 1 fills 3 and
            // 4.
            NT_TRY(st->bind_int64(static_cast<int>(2 * k + 1), links[start + k].first));
            NT_TRY(st->bind_int64(static_cast<int>(2 * k + 2), links[start + k].second));
        }
        NT_TRY(st->execute());
    }
    return {};
}

db::DbResult<void> write_bookmarks(db::Connection& c,
                                   const std::vector<records::JsonBookmark>& bookmarks,
                                   const std::unordered_map<std::string, std::int64_t>& id_of_uid,
                                   RestoreMode mode, const std::string& now,
                                   records::RestoreSummary& summary) {
    auto exists = NT_TRY(c.cached("SELECT EXISTS (SELECT 1 FROM bookmarks WHERE uid = ?1 OR url = ?2)"));
    // The uids deleted for good, read once instead of asked for each bookmark.
    std::unordered_set<std::string> tombstoned;
    {
        auto st = NT_TRY(c.prepare("SELECT uid FROM tombstones"));
        NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            tombstoned.insert(NT_TRY(row.get<std::string>(0)));
            return {};
        }));
    }
    // Written oldest first, and bookmarks saved at the same time in reverse list order: the
    // library lists equal times higher id first, and so does a copy it exported, so the
    // restored ids follow the save times as a library's own ids do. Every order that breaks
    // its ties by id (the trash by deletion time, the reading list, titles) then comes back
    // as it was, and an export of the restored library gives the copy's list again.
    std::vector<std::size_t> order(bookmarks.size());
    // Starting from the reversed list is what makes the stable sort below leave equal times in
    // reverse order. If list entries 0, 1, 2 are all saved at the same time, they are written as
    // 2, 1, 0, and entry 0 gets the highest id.
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = order.size() - 1 - i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return bookmarks[a].created_at < bookmarks[b].created_at;
    });
    // The rows first, many to a statement; the copy's index of each written row.
    store::BookmarkRowWriter writer(c);
    std::vector<std::size_t> written;
    written.reserve(bookmarks.size());
    for (const std::size_t index : order) {
        const records::JsonBookmark& b = bookmarks[index];
        // A replaced library is empty here, and the check let no uid or address through
        // twice: only a merge can meet a bookmark it already has, and never one of the
        // rows still waiting in the writer.
        if (mode == RestoreMode::merge) {
            NT_TRY(exists->bind_all(b.uid, b.url));
            const bool there =
                NT_TRY(exists->query_row([](const db::Row& row) { return row.get<bool>(0); }));
            // A bookmark known by uid or by address is counted and left untouched: neither its
            // fields nor its tags are taken from the copy.
            if (there) {
                ++summary.existing;
                continue;
            }
        }
        // Stays empty when the bookmark names no collection or one the copy does not list; the
        // bookmark is then written without a collection.
        std::optional<std::int64_t> collection;
        if (b.collection)
            if (const auto it = id_of_uid.find(*b.collection); it != id_of_uid.end())
                collection = it->second;
        // The same rule as uid_for_restore, with the set read above in place of a query for each
        // row.
        NT_TRY(writer.add({tombstoned.contains(b.uid) || !plain_uuid(b.uid) ? new_uuid_text() : b.uid, b.url, b.title,
                           b.description, b.image_url, b.favicon_url, b.domain, b.notes,
                           b.is_favorite, collection, b.source, b.created_at, b.updated_at,
                           b.triaged_at, b.deleted_at, store::compute_url_key(b.url),
                           b.source_name, b.reading_at, b.reading_progress, b.read_at,
                           b.site_name}));
        // Must grow in step with writer.add: entry k here belongs to writer.ids()[k], which is how
        // the links below find their row.
        written.push_back(index);
        ++summary.added;
        // The trash goes first: a deleted bookmark that was never triaged counts as in the trash
        // and not as in the inbox.
        if (b.deleted_at)
            ++summary.in_trash;
        else if (!b.triaged_at)
            ++summary.in_inbox;
    }
    // The links refer to the rows by id, so whatever the writer still holds has to go in before
    // them.
    NT_TRY(writer.finish());
    // Then the tags, each name looked up or created once for the whole restore, in the
    // order the copy's list names them, and the links.
    std::vector<std::size_t> in_list_order(written.size());
    for (std::size_t k = 0; k < in_list_order.size(); ++k)
        in_list_order[k] = k;
    // Sorts positions in `written`, not list indexes, because the ids are looked up by position.
    // With `written` as 2, 0, 1 the result is 1, 2, 0, which visits list entries 0, 1, 2.
    std::sort(in_list_order.begin(), in_list_order.end(),
              [&](std::size_t a, std::size_t b) { return written[a] < written[b]; });
    std::unordered_map<std::string, std::int64_t> tag_ids;
    std::vector<std::pair<std::int64_t, std::int64_t>> links;
    for (const std::size_t k : in_list_order) {
        for (const auto& name : bookmarks[written[k]].tags) {
            auto normal = store::normalize_tag_name(name);
            if (!normal)
                continue;
            auto found = tag_ids.find(*normal);
            if (found == tag_ids.end()) {
                const auto tag = NT_TRY(store::get_or_create_tag(c, *normal, now));
                found = tag_ids.emplace(std::move(*normal), tag).first;
            }
            links.emplace_back(writer.ids()[k], found->second);
        }
    }
    return link_tags(c, links);
}

}  // namespace

// Parses the text and writes it out again; only a uid that comes back character for character
// passes. A spelling that parses but would be written differently is refused, so one identity
// cannot be stored under two texts.
bool plain_uuid(std::string_view uid) {
    const auto parsed = sync::parse_replica_id(uid);
    return parsed && sync::replica_id_text(*parsed) == uid;
}

// Keeps the uid of the copy where it can, so that a later merge recognises the record. A malformed
// uid, or one recorded as deleted for good, is exchanged for a new one.
db::DbResult<std::string> uid_for_restore(db::Connection& connection, std::string_view uid) {
    if (!plain_uuid(uid))
        return new_uuid_text();
    const bool purged = NT_TRY(connection.query_row(
        "SELECT EXISTS (SELECT 1 FROM tombstones WHERE uid = ?1)",
        [](const db::Row& row) { return row.get<bool>(0); }, uid));
    return purged ? new_uuid_text() : std::string(uid);
}

// A failed backup is reported as an outcome, while database failures come back as errors. Until
// the commit at the end, a step that fails returns early and leaves the transaction uncommitted.
db::DbResult<JsonRestoreOutcome> restore_library_from_json(db::Connection& connection,
                                                           const records::JsonLibrary& library,
                                                           RestoreMode mode,
                                                           const fs::path& backups_folder) {
    records::RestoreSummary summary;
    fs::path before_restore;
    if (mode == RestoreMode::replace) {
        before_restore = store::free_before_restore_backup_path(backups_folder);
        // Made before the transaction begins, since SQLite refuses VACUUM inside one. When the
        // copy fails, the restore ends here with the library unchanged and, as pruning comes
        // after, with the older backups still there.
        if (auto copied = store::vacuum_library_into(connection, before_restore); !copied)
            return JsonRestoreOutcome{JsonBackupFailed{copied.error().message}};
        store::prune_before_restore_backups(backups_folder);
        summary.backup = before_restore.filename().string();
    }

    auto transaction = NT_TRY(db::Transaction::begin(connection));
    // One time stamp for the whole restore, so all tags created along the way share it.
    const std::string now = now_timestamp_text();
    std::optional<store::SyncSettings> sync_settings;
    // Declared after the transaction, and so destroyed before it when a failure returns early.
    std::optional<sync::SyncApplyingGuard> quiet;
    std::vector<store::IndexDefinition> set_aside;
    if (mode == RestoreMode::replace) {
        // Read before the tables are emptied and handed to carry_over_replaced_library near the
        // end. It stays empty in a merge, and then both the guard and the carrying over are
        // skipped.
        sync_settings = NT_TRY(store::read_sync_meta_except_replica(connection));
        if (sync_settings) {
            auto guard = sync::begin_sync_applying(connection);
            if (!guard)
                return std::unexpected(sync::sync_library_error_to_sqlite_error(guard.error()));
            quiet.emplace(std::move(*guard));
        }
        // The emptied tables take the whole copy: their indexes are built once it is in.
        set_aside = NT_TRY(store::drop_indexes(connection, store::k_bookmark_indexes_sql));
        // Links go before the bookmarks and tags they join, and bookmarks before the collections
        // they are filed in, so no row is left pointing at a deleted one.
        NT_TRY(connection.exec_batch(
            "DELETE FROM bookmark_tags; DELETE FROM bookmarks; DELETE FROM tags; DELETE FROM "
            "collections;"));
    }
    // A merge only adds records: in a library that syncs they are stamped once they are in.
    std::optional<QuietCapture> merging;
    if (mode == RestoreMode::merge)
        if (auto began = NT_TRY(QuietCapture::begin_if_capturing(connection)))
            merging.emplace(std::move(*began));
    std::unordered_map<std::string, std::int64_t> id_of_uid;
    NT_TRY(write_collections(connection, library.collections, mode, id_of_uid, summary));
    // Taken after a replace has emptied the table and before the first tag is written, so the
    // difference covers tags from the list as well as those created for bookmarks.
    const std::int64_t tags_before = NT_TRY(count_tags(connection));
    NT_TRY(write_tags(connection, library.tags));
    // Row by row the search index flushes its pending terms at every statement; paused, the
    // rows noted are indexed once, set-based, before the commit. A failure rolls back both.
    auto cache = NT_TRY(store::LargePageCache::begin(connection));
    auto pause = NT_TRY(store::pause_search_index(connection));
    // A replace has already set its indexes aside above. For a merge the number of bookmarks in
    // the copy is passed along, existing ones included, as they are only recognised during the
    // writing.
    if (mode == RestoreMode::merge)
        set_aside =
            NT_TRY(store::drop_indexes_before_many_rows(connection, library.bookmarks.size()));
    NT_TRY(write_bookmarks(connection, library.bookmarks, id_of_uid, mode, now, summary));
    NT_TRY(store::create_indexes(connection, set_aside));
    NT_TRY(store::resume_search_index(std::move(pause), connection,
                                      store::NotedRows::new_with_sort_keys));
    if (merging)
        NT_TRY(merging->stamp(connection));
    // A merge reports the tags it added, a replace all that are there: with 40 before and 46
    // after, a merge reports 6.
    const std::int64_t tags_after = NT_TRY(count_tags(connection));
    const std::int64_t tags =
        mode == RestoreMode::merge ? tags_after - tags_before : tags_after;
    summary.tags = static_cast<std::uint32_t>(std::max<std::int64_t>(tags, 0));
    // Released once the records are in, and before the sync settings are carried over, so that
    // step runs without the guard.
    if (quiet)
        quiet->release();
    if (sync_settings)
        NT_TRY(carry_over_replaced_library(connection, *sync_settings, before_restore));
    NT_TRY(transaction.commit());
    return JsonRestoreOutcome{JsonRestored{std::move(summary)}};
}

}  // namespace nt::library_io
