#include "store/bookmark_writes.hpp"

#include <algorithm>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/uid.hpp"
#include "store/search_index.hpp"
#include "store/tags.hpp"
#include "store/url_key.hpp"

namespace nt::store {

namespace {

template <typename... Args>
db::DbResult<std::int64_t> run(db::Connection& connection, std::string_view sql,
                               const Args&... values) {
    return connection.execute(sql, values...);
}

// The read-back every write ends with: a missing row is the no-row error.
db::DbResult<Bookmark> read_back(db::Connection& connection, std::int64_t id) {
    auto loaded = NT_TRY(load_bookmark_by_id(connection, id));
    if (!loaded)
        return std::unexpected(DbError::no_row());
    return std::move(*loaded);
}

db::DbResult<bool> bookmark_exists(db::Connection& connection, std::int64_t id) {
    auto st = NT_TRY(connection.prepare("SELECT 1 FROM bookmarks WHERE id=?1"));
    NT_TRY(st.bind_all(id));
    auto row = NT_TRY(st.query_optional([](const db::Row& r) { return r.get<std::int64_t>(0); }));
    return row.has_value();
}

// Per action: the condition a listed row must meet to change, and the assignments placed
// before the bookkeeping columns. ?1 is the id list, ?2 the action's value, ?3 now.
struct BulkSql {
    std::string_view condition;
    std::string_view assignments;
};

BulkSql bulk_sql(const BulkChange& change) {
    switch (change.action) {
        case BulkAction::move:
            return {"(collection_id IS NOT ?2 OR triaged_at IS NULL)",
                    "collection_id=?2, triaged_at=COALESCE(triaged_at,?3)"};
        case BulkAction::tag:
            return {
                "(triaged_at IS NULL OR NOT EXISTS (SELECT 1 FROM bookmark_tags bt WHERE "
                "bt.bookmark_id=bookmarks.id AND bt.tag_id=?2))",
                "triaged_at=COALESCE(triaged_at,?3)"};
        case BulkAction::favorite:
            return {"(is_favorite IS NOT ?2 OR triaged_at IS NULL)",
                    "is_favorite=?2, triaged_at=COALESCE(triaged_at,?3)"};
        case BulkAction::trash:
            return {"?2 IS NULL", "deleted_at=?3"};
        case BulkAction::restore:
            return {"?2 IS NULL", "deleted_at=NULL"};
        case BulkAction::reading:
            if (change.flag)
                return {"?2 IS NULL AND reading_at IS NULL",
                        "reading_at=?3, read_at=NULL, reading_progress=CASE WHEN read_at IS NULL "
                        "THEN reading_progress ELSE 0 END"};
            return {"?2 IS NULL AND reading_at IS NOT NULL", "reading_at=NULL"};
        case BulkAction::read:
            if (change.flag)
                return {"?2 IS NULL AND read_at IS NULL", "read_at=?3, reading_progress=1"};
            return {"?2 IS NULL AND (read_at IS NOT NULL OR reading_progress > 0)",
                    "read_at=NULL, reading_progress=0"};
        case BulkAction::finish:
            return {"?2 IS NULL AND reading_at IS NOT NULL AND read_at IS NULL",
                    "read_at=?3, reading_progress=1"};
        case BulkAction::new_collection:
            break;
    }
    return {};
}

}  // namespace

std::string_view bookmark_source_text(BookmarkSource source) {
    switch (source) {
        case BookmarkSource::app:
            return "app";
        case BookmarkSource::chrome:
            return "chrome";
        case BookmarkSource::edge:
            return "edge";
        case BookmarkSource::firefox:
            return "firefox";
        case BookmarkSource::extension:
            return "extension";
        case BookmarkSource::imported:
            return "import";
        case BookmarkSource::mcp:
            return "mcp";
        case BookmarkSource::safari:
            return "safari";
        case BookmarkSource::feed:
            return "feed";
        case BookmarkSource::list:
            return "list";
        case BookmarkSource::share:
            return "share";
    }
    return "app";
}

db::DbResult<Bookmark> insert_bookmark_unless_url_exists(db::Connection& connection,
                                                         const NewBookmark& link) {
    auto lookup = NT_TRY(connection.prepare("SELECT id FROM bookmarks WHERE url=?1"));
    NT_TRY(lookup.bind_all(link.url));
    auto existing =
        NT_TRY(lookup.query_optional([](const db::Row& r) { return r.get<std::int64_t>(0); }));
    if (existing)
        return read_back(connection, *existing);

    const std::string now = now_timestamp_text();
    const std::string uid = new_uuid_text();
    const std::optional<std::string> url_key = compute_url_key(link.url);
    const std::string_view source = bookmark_source_text(link.source);
    // Imported links were sorted where they came from; everything else starts in the Inbox.
    std::optional<std::string> triaged_at;
    if (link.source == BookmarkSource::imported)
        triaged_at = now;

    // The row and its tags land together or not at all.
    return db::in_savepoint(connection, "insert_bookmark", [&]() -> db::DbResult<Bookmark> {
        NT_TRY(run(connection,
                   "INSERT INTO bookmarks (uid, url, title, description, image_url, "
                   "favicon_url, domain, collection_id, source, created_at, updated_at, "
                   "triaged_at, url_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                   "?11, ?12, ?13)",
                   uid, link.url, link.title, link.description, link.image_url, link.favicon_url,
                   link.domain, link.collection_id, source, now, now, triaged_at, url_key));
        const std::int64_t id = connection.last_insert_rowid();
        if (link.tags) {
            NT_TRY(add_tag_to_bookmark(connection, id, *link.tags, now));
        }
        return read_back(connection, id);
    });
}

db::DbResult<Bookmark> update_bookmark_fields(db::Connection& connection, std::int64_t id,
                                              const BookmarkPatch& patch) {
    auto transaction = NT_TRY(db::Transaction::begin(connection));
    // Checked first so that a missing bookmark is reported as missing, not as the foreign
    // key failure its new tag links would cause.
    auto exists = NT_TRY(bookmark_exists(connection, id));
    if (!exists)
        return std::unexpected(DbError::no_row());

    const std::string now = now_timestamp_text();
    if (patch.title) {
        NT_TRY(run(connection, "UPDATE bookmarks SET title=?1, updated_at=?2 WHERE id=?3",
                   *patch.title, now, id));
    }
    if (patch.notes) {
        NT_TRY(run(connection, "UPDATE bookmarks SET notes=?1, updated_at=?2 WHERE id=?3",
                   *patch.notes, now, id));
    }
    if (patch.is_favorite) {
        NT_TRY(run(connection, "UPDATE bookmarks SET is_favorite=?1, updated_at=?2 WHERE id=?3",
                   *patch.is_favorite, now, id));
    }
    if (patch.collection.action != CollectionPatch::Action::keep) {
        std::optional<std::int64_t> collection;
        if (patch.collection.action == CollectionPatch::Action::set)
            collection = patch.collection.id;
        NT_TRY(run(connection, "UPDATE bookmarks SET collection_id=?1, updated_at=?2 WHERE id=?3",
                   collection, now, id));
    }
    if (patch.tags) {
        NT_TRY(set_bookmark_tags(connection, id, *patch.tags, now));
    }
    // Every edit, an empty one too, is one revision and takes the bookmark out of the Inbox.
    NT_TRY(run(connection,
               "UPDATE bookmarks SET revision=revision+1, updated_at=?1, "
               "triaged_at=COALESCE(triaged_at, ?1) WHERE id=?2",
               now, id));
    auto bookmark = read_back(connection, id);
    if (!bookmark)
        return bookmark;
    NT_TRY(db::commit_library_transaction(std::move(transaction)));
    return bookmark;
}

db::DbResult<std::optional<Bookmark>> apply_capture_metadata(db::Connection& connection,
                                                             std::int64_t id, std::string_view url,
                                                             std::int64_t revision,
                                                             const PageMetadata& metadata) {
    const std::string now = now_timestamp_text();
    auto changed =
        NT_TRY(run(connection,
                   "UPDATE bookmarks SET "
                   "title=CASE WHEN revision=?1 AND ?2 IS NOT NULL THEN ?2 ELSE title END, "
                   "description=COALESCE(?3, description), "
                   "image_url=COALESCE(?4, image_url), "
                   "favicon_url=COALESCE(?5, favicon_url), "
                   "site_name=COALESCE(?6, site_name), "
                   "revision=revision+1, updated_at=?8 "
                   "WHERE id=?7 AND url=?9",
                   revision, metadata.title, metadata.description, metadata.image_url,
                   metadata.favicon_url, metadata.site_name, id, now, url));
    if (changed == 0)
        return std::optional<Bookmark>();
    auto bookmark = NT_TRY(read_back(connection, id));
    return std::optional<Bookmark>(std::move(bookmark));
}

db::DbResult<Bookmark> apply_preview_metadata(db::Connection& connection, std::int64_t id,
                                              std::string_view url, const PageMetadata& metadata) {
    const std::string now = now_timestamp_text();
    NT_TRY(run(connection,
               "UPDATE bookmarks SET "
               "title=CASE WHEN ?1 IS NOT NULL AND (title='' OR title=url) THEN ?1 ELSE title END, "
               "description=CASE WHEN description IS NULL OR description='' "
               "THEN COALESCE(?2, description) ELSE description END, "
               "image_url=COALESCE(?3, image_url), "
               "favicon_url=COALESCE(?4, favicon_url), "
               "site_name=COALESCE(?5, site_name), "
               "revision=revision+1, updated_at=?7 "
               "WHERE id=?6 AND url=?8 AND deleted_at IS NULL",
               metadata.title, metadata.description, metadata.image_url, metadata.favicon_url,
               metadata.site_name, id, now, url));
    return read_back(connection, id);
}

db::DbResult<Bookmark> apply_assistant_bookmark_edit(db::Connection& connection, std::int64_t id,
                                                     const AssistantEdit& edit) {
    auto transaction = NT_TRY(db::Transaction::begin(connection));
    auto before = read_back(connection, id);
    if (!before)
        return before;
    // Assistants never edit the trash.
    if (before->deleted_at)
        return std::unexpected(DbError::no_row());

    const std::string now = now_timestamp_text();
    bool changed = false;
    std::vector<std::string> to_add;
    if (const auto* move = std::get_if<MoveToCollectionEdit>(&edit)) {
        auto r = NT_TRY(
            run(connection,
                "UPDATE bookmarks SET collection_id=?1 WHERE id=?2 AND collection_id IS NOT ?1",
                move->collection_id, id));
        changed = r > 0;
    } else if (const auto* favorite = std::get_if<SetFavoriteEdit>(&edit)) {
        auto r = NT_TRY(run(
            connection, "UPDATE bookmarks SET is_favorite=?1 WHERE id=?2 AND is_favorite IS NOT ?1",
            favorite->favorite, id));
        changed = r > 0;
    } else if (const auto* tag = std::get_if<TagBookmarkEdit>(&edit)) {
        for (const auto& name : tag->names) {
            auto normal = normalize_tag_name(name);
            if (!normal)
                continue;
            if (std::find(before->tags.begin(), before->tags.end(), *normal) != before->tags.end())
                continue;
            to_add.push_back(std::move(*normal));
        }
        if (!to_add.empty()) {
            NT_TRY(add_tag_to_bookmark(connection, id, to_add, now));
        }
    }
    if (!changed && to_add.empty())
        return before;  // the transaction ends without a commit: nothing was written

    NT_TRY(run(connection, "UPDATE bookmarks SET revision=revision+1, updated_at=?1 WHERE id=?2",
               now, id));
    auto bookmark = read_back(connection, id);
    if (!bookmark)
        return bookmark;
    NT_TRY(db::commit_library_transaction(std::move(transaction)));
    return bookmark;
}

db::DbResult<BulkResult> apply_bulk_change(db::Connection& connection,
                                           std::span<const std::int64_t> ids,
                                           const BulkChange& change) {
    if (change.action == BulkAction::new_collection)
        return std::unexpected(
            DbError::other("a new collection is made by bulk_move_to_new_collection"));
    const std::string now = now_timestamp_text();
    const std::string id_list = db::ids_to_json_sql_param(ids);
    const std::string_view state =
        change.action == BulkAction::restore ? "deleted_at IS NOT NULL" : "deleted_at IS NULL";

    BulkResult result;
    {
        const std::string sql =
            "SELECT count(*) FROM bookmarks WHERE id IN (SELECT value FROM json_each(?1)) AND " +
            std::string(state);
        auto count = NT_TRY(connection.query_row(
            sql, [](const db::Row& r) { return r.get<std::int64_t>(0); }, id_list));
        result.count = count;
    }

    // The action's value, bound as ?2: NULL unless the action compares with it.
    db::SqlValue value;
    std::optional<std::string> tag_name;
    switch (change.action) {
        case BulkAction::move:
            if (change.collection_id)
                value = *change.collection_id;
            break;
        case BulkAction::favorite:
            value = std::int64_t{change.flag ? 1 : 0};
            break;
        case BulkAction::tag: {
            tag_name = normalize_tag_name(change.name);
            if (!tag_name)
                return BulkResult{};
            auto existing = connection.query_row(
                "SELECT id FROM tags WHERE name = ?1",
                [](const db::Row& r) { return r.get<std::int64_t>(0); }, *tag_name);
            if (existing)
                value = *existing;
            else if (existing.error().kind != DbError::Kind::no_row)
                return std::unexpected(std::move(existing.error()));
            break;
        }
        default:
            break;
    }
    auto bind_value = [&](db::Statement& st, int index) -> db::DbResult<void> {
        if (const auto* i = std::get_if<std::int64_t>(&value))
            return st.bind_int64(index, *i);
        return st.bind_null(index);
    };

    const BulkSql sql = bulk_sql(change);
    std::vector<std::int64_t> selected;
    {
        auto st = NT_TRY(connection.prepare(
            "SELECT id FROM bookmarks WHERE id IN (SELECT value FROM json_each(?1)) AND " +
            std::string(state) + " AND " + std::string(sql.condition)));
        NT_TRY(st.bind_text(1, id_list));
        NT_TRY(bind_value(st, 2));
        selected = NT_TRY(st.query_all([](const db::Row& r) { return r.get<std::int64_t>(0); }));
    }
    if (selected.empty())
        return result;
    const std::string selected_list = db::ids_to_json_sql_param(selected);

    if (tag_name) {
        auto tag_id = NT_TRY(get_or_create_tag(connection, *tag_name, now));
        // Each new link would index its bookmark's search row again from its trigger, in
        // the order of the selection; paused, the rows are indexed once, in id order, by
        // the catch-up. Only the tags changed, so the sort keys stand.
        auto pause = NT_TRY(pause_search_index(connection));
        NT_TRY(run(connection,
                   "INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT value, ?2 FROM "
                   "json_each(?1) WHERE true ON CONFLICT DO NOTHING",
                   selected_list, tag_id));
        NT_TRY(resume_search_index(std::move(pause), connection, NotedRows::sort_keys_kept));
    }

    {
        auto st =
            NT_TRY(connection.prepare("UPDATE bookmarks SET " + std::string(sql.assignments) +
                                      ", updated_at=?3, revision=revision+1 WHERE id IN (SELECT "
                                      "value FROM json_each(?1))"));
        NT_TRY(st.bind_text(1, selected_list));
        if (st.parameter_count() >= 2) {
            NT_TRY(bind_value(st, 2));
        }
        NT_TRY(st.bind_text(3, now));
        NT_TRY(st.execute());
    }

    auto bookmarks = NT_TRY(load_bookmarks_by_ids(connection, selected));
    result.bookmarks = std::move(bookmarks);
    return result;
}

db::DbResult<BulkResult> apply_bulk_change_committed(db::Connection& connection,
                                                     std::span<const std::int64_t> ids,
                                                     const BulkChange& change) {
    auto transaction = NT_TRY(db::Transaction::begin(connection));
    auto result = apply_bulk_change(connection, ids, change);
    if (!result)
        return result;
    NT_TRY(db::commit_library_transaction(std::move(transaction)));
    return result;
}

}  // namespace nt::store

namespace nt::store {

db::DbResult<NewCollectionMove> bulk_move_to_new_collection(db::Connection& connection,
                                                            std::span<const std::int64_t> ids,
                                                            std::string_view name) {
    auto transaction = NT_TRY(db::Transaction::begin(connection));
    auto collection =
        NT_TRY(insert_collection_last(connection, name, std::nullopt, std::nullopt, std::nullopt));
    BulkChange move;
    move.action = BulkAction::move;
    move.collection_id = collection.id;
    auto result = NT_TRY(apply_bulk_change(connection, ids, move));
    NT_TRY(db::commit_library_transaction(std::move(transaction)));
    return NewCollectionMove{std::move(collection), std::move(result)};
}

JournalAction journal_action_for_patch(const BookmarkPatch& patch) {
    if (patch.title || patch.notes)
        return JournalAction::edit;
    const bool collection = patch.collection.action != CollectionPatch::Action::keep;
    const int named = (patch.is_favorite ? 1 : 0) + (patch.tags ? 1 : 0) + (collection ? 1 : 0);
    if (named == 0)
        return JournalAction::keep;
    if (named > 1)
        return JournalAction::edit;
    if (patch.is_favorite)
        return JournalAction::favorite;
    if (patch.tags)
        return JournalAction::tag;
    return JournalAction::move;
}

JournalAction journal_action_for_bulk_change(const BulkChange& change) {
    switch (change.action) {
        case BulkAction::move:
        case BulkAction::new_collection:
            return JournalAction::move;
        case BulkAction::tag:
            return JournalAction::tag;
        case BulkAction::favorite:
            return JournalAction::favorite;
        case BulkAction::trash:
            return JournalAction::trash;
        case BulkAction::restore:
            return JournalAction::restore;
        case BulkAction::reading:
            return change.flag ? JournalAction::to_reading : JournalAction::from_reading;
        case BulkAction::read:
            return change.flag ? JournalAction::read : JournalAction::unread;
        case BulkAction::finish:
            return JournalAction::finished;
    }
    return JournalAction::edit;
}

JournalAction journal_action_for_assistant_edit(const AssistantEdit& edit) {
    if (std::holds_alternative<TagBookmarkEdit>(edit))
        return JournalAction::tag;
    if (std::holds_alternative<MoveToCollectionEdit>(edit))
        return JournalAction::move;
    return JournalAction::favorite;
}

namespace {
std::span<const Bookmark> one_row(const Bookmark& bookmark) {
    return std::span<const Bookmark>(&bookmark, 1);
}
}  // namespace

db::DbResult<Journaled<Bookmark>> update_bookmark_recorded(UndoJournal& journal,
                                                           db::Connection& connection,
                                                           std::int64_t id,
                                                           const BookmarkPatch& patch) {
    return run_with_journal(
        journal, connection, journal_action_for_patch(patch), std::span(&id, 1),
        [&] { return update_bookmark_fields(connection, id, patch); }, one_row);
}

db::DbResult<Journaled<Bookmark>> apply_assistant_bookmark_edit_recorded(
    UndoJournal& journal, db::Connection& connection, std::int64_t id, const AssistantEdit& edit) {
    return run_with_journal(
        journal, connection, journal_action_for_assistant_edit(edit), std::span(&id, 1),
        [&] { return apply_assistant_bookmark_edit(connection, id, edit); }, one_row);
}

db::DbResult<Journaled<BulkUpdateOutcome>> bulk_update_recorded(UndoJournal& journal,
                                                                db::Connection& connection,
                                                                std::span<const std::int64_t> ids,
                                                                const BulkChange& change) {
    return run_with_journal(
        journal, connection, journal_action_for_bulk_change(change), ids,
        [&]() -> db::DbResult<BulkUpdateOutcome> {
            if (change.action == BulkAction::new_collection) {
                auto moved = NT_TRY(bulk_move_to_new_collection(connection, ids, change.name));
                return BulkUpdateOutcome{std::move(moved.result), std::move(moved.collection)};
            }
            auto applied = NT_TRY(apply_bulk_change_committed(connection, ids, change));
            return BulkUpdateOutcome{std::move(applied), std::nullopt};
        },
        [](const BulkUpdateOutcome& outcome) {
            return std::span<const Bookmark>(outcome.result.bookmarks);
        });
}

}  // namespace nt::store
