/*
 * Turns cached feed posts into library bookmarks, either one post on request or a batch of new
 * posts delivered to the Inbox. Both paths go through three steps: read the posts under the cache
 * lock, write the bookmarks in one library transaction, then lock the cache again to link each
 * post to the uid of its bookmark. The cache and the library are separate connections, so the link
 * is written after the library commit and is not covered by it. A single save can bring a bookmark
 * back from the trash and records an undo step; the delivery leaves known links alone and touches
 * no journal.
 */
#include "feeds/save.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/json_write.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/url/url.hpp"
#include "shell/library_writes.hpp"
#include "store/bookmark_writes.hpp"
#include "store/url_key.hpp"
#include "web/metadata.hpp"

namespace nt::feeds {

namespace {

// Separates "nothing found", which a caller may handle as a normal case, from a real database
// failure.
bool is_no_row(const DbError& error) {
    return error.kind == DbError::Kind::no_row;
}

// The caller must have checked that post.url is set, since it is dereferenced here unchecked. A
// title of only white space counts as missing and the link itself becomes the title; a blank
// excerpt leaves the description unset.
store::NewBookmark bookmark_for_post(const PostForSaving& post) {
    store::NewBookmark link;
    link.url = *post.url;
    const std::string_view title = trim_white_space(post.title);
    link.title = title.empty() ? *post.url : std::string(title);
    const std::string_view excerpt = trim_white_space(post.excerpt);
    if (!excerpt.empty())
        link.description = std::string(excerpt);
    link.image_url = post.thumbnail_url;
    link.domain = web::domain_of_url(*post.url);
    link.source = store::BookmarkSource::feed;
    return link;
}

db::DbResult<std::string> bookmark_uid(db::Connection& c, std::int64_t id) {
    return c.query_row("SELECT uid FROM bookmarks WHERE id = ?1",
                       [](const db::Row& r) { return r.get<std::string>(0); }, id);
}

// Inserts the bookmark of a post (in the Inbox) with its source name; answers it.
db::DbResult<store::Bookmark> insert_post_bookmark(db::Connection& c, const PostForSaving& post,
                                                   const std::string& source_name) {
    auto bookmark = NT_TRY(store::insert_bookmark_unless_url_exists(c, bookmark_for_post(post)));
    // The name is written by a second statement inside the caller's transaction, then copied into
    // the struct so that the answer matches the row.
    NT_TRY(c.execute("UPDATE bookmarks SET source_name = ?2 WHERE id = ?1", bookmark.id, source_name));
    bookmark.source_name = source_name;
    return bookmark;
}

// The favourite flag wins over the place: a favourite saved to reading is journalled as favorite,
// not to_reading. A plain save to the inbox has no action of its own and counts as edit.
store::JournalAction journal_action_for(SavePlace place, bool favorite) {
    if (favorite)
        return store::JournalAction::favorite;
    switch (place) {
        case SavePlace::library:
            return store::JournalAction::keep;
        case SavePlace::reading:
            return store::JournalAction::to_reading;
        case SavePlace::inbox:
            break;
    }
    return store::JournalAction::edit;
}

// Takes the bookmark out of the trash into the place and records the change for undo.
db::DbResult<std::pair<store::Bookmark, std::optional<std::uint64_t>>> place_saved_bookmark(
    db::Connection& c, store::UndoJournal& journal, std::int64_t id, SavePlace place, bool favorite) {
    // The snapshots must be read before the UPDATE, because they are the state that undo goes back
    // to.
    const std::int64_t ids[] = {id};
    auto before = NT_TRY(store::load_journal_snapshots(c, ids));
    const std::string now = now_timestamp_text();
    const std::string_view place_text = place == SavePlace::library   ? "library"
                                        : place == SavePlace::reading ? "reading"
                                                                      : "inbox";
    // The place decides which times change: library stamps triaged_at, inbox clears it, and
    // reading leaves it as it was. reading_at keeps an earlier time through COALESCE, so saving to
    // reading twice does not move it. The favourite flag can only be switched on here; passing
    // false keeps the present value.
    NT_TRY(c.execute(
        "UPDATE bookmarks SET deleted_at = NULL, "
        "triaged_at = CASE ?3 WHEN 'library' THEN ?2 WHEN 'inbox' THEN NULL ELSE triaged_at END, "
        "reading_at = CASE WHEN ?3 = 'reading' THEN COALESCE(reading_at, ?2) ELSE reading_at END, "
        "is_favorite = CASE WHEN ?4 THEN 1 ELSE is_favorite END, "
        "updated_at = ?2, revision = revision + 1 WHERE id = ?1",
        id, now, place_text, favorite));
    // Read back after the UPDATE, so that both the journal and the caller get the row as it now
    // stands.
    auto after = NT_TRY(store::load_bookmark_by_id(c, id));
    if (!after)
        return std::unexpected(DbError::no_row());
    const store::Bookmark rows[] = {*after};
    auto command = store::record_journal_changes(journal, journal_action_for(place, favorite), std::move(before), rows);
    return std::pair{std::move(*after), command};
}

// A missing row and a row whose site_url is NULL are answered alike, as none; only a database
// failure is an error.
db::DbResult<std::optional<std::string>> read_cached_site_url(db::Connection& cache, std::string_view feed_uid) {
    auto st = NT_TRY(cache.prepare("SELECT site_url FROM feed_state WHERE feed_uid = ?1"));
    NT_TRY(st.bind_all(feed_uid));
    auto row = NT_TRY(st.query_optional([](const db::Row& r) { return r.get<std::optional<std::string>>(0); }));
    if (!row)
        return std::optional<std::string>{};
    return std::move(*row);
}

CommandError from_db(DbError error) {
    return database_error_to_command_error(std::move(error));
}

}  // namespace

// The feed's own title comes first, and feed_title is looked at only when title is absent. A title
// that is present but blank therefore leads to the host of the address, not to feed_title. The
// full address is the last resort.
std::string source_name_for_feed(const FeedRow& feed) {
    const std::optional<std::string>& name = feed.title ? feed.title : feed.feed_title;
    if (name && !trim_white_space(*name).empty())
        return *name;
    if (auto parsed = url::parse_url(feed.url); parsed && parsed->has_host())
        return std::string(parsed->host());
    return feed.url;
}

std::expected<SavedPost, CommandError> save_post_into_library(db::Connection& library, store::UndoJournal& journal,
                                                              const PostForSaving& post, const FeedRow& feed,
                                                              SavePlace place, bool favorite) {
    // Checked before the transaction begins, as everything below dereferences post.url.
    if (!post.url)
        return std::unexpected(
            invalid_request_error_with_reason(ErrorReason::invalid_url, "This post has no link to save"));
    // The lambda lets each step leave early with a DbError, which is turned into a CommandError in
    // one place after it.
    auto saved = [&]() -> db::DbResult<SavedPost> {
        auto transaction = NT_TRY(db::Transaction::begin(library));
        // Trashed rows are looked up too, and the flag tells them apart: not found makes a
        // bookmark, found in the trash restores it, found live answers it unchanged. The match is
        // on the exact address text, while the Inbox delivery also compares the url key.
        auto st = NT_TRY(library.prepare("SELECT id, deleted_at IS NOT NULL FROM bookmarks WHERE url = ?1"));
        NT_TRY(st.bind_all(*post.url));
        auto found = NT_TRY(st.query_optional([](const db::Row& r) -> db::DbResult<std::pair<std::int64_t, bool>> {
            return std::pair{NT_TRY(r.get<std::int64_t>(0)), NT_TRY(r.get<bool>(1))};
        }));
        SavedPost out;
        std::int64_t id = 0;
        if (found && !found->second) {
            // Already kept: answered as it is, the place and the favourite flag ignored.
            auto live = NT_TRY(store::load_bookmark_by_id(library, found->first));
            if (!live)
                return std::unexpected(DbError::no_row());
            // This path has written nothing, so it returns with no commit and no undo step.
            out.bookmark = std::move(*live);
            out.uid = NT_TRY(bookmark_uid(library, found->first));
            return out;
        }
        if (found) {
            id = found->first;
        } else {
            auto made = NT_TRY(insert_post_bookmark(library, post, source_name_for_feed(feed)));
            // Made in the trash first, so that the placing below (and its undo) treats a new
            // post exactly like one whose link was in the trash.
            NT_TRY(library.execute("UPDATE bookmarks SET deleted_at = created_at WHERE id = ?1", made.id));
            id = made.id;
            out.created = true;
        }
        auto [placed, command] = NT_TRY(place_saved_bookmark(library, journal, id, place, favorite));
        out.bookmark = std::move(placed);
        out.command = command;
        // Only new and trashed bookmarks get this far, so exactly one of created and restored is
        // true.
        out.restored = !out.created;
        out.uid = NT_TRY(bookmark_uid(library, id));
        // A failed commit must not leave a journal entry that names a change never made.
        if (auto committed = transaction.commit(); !committed) {
            // Comparing ids makes sure that only the entry recorded just now is dropped and an
            // older undo step stays.
            if (out.command && !journal.entries.empty() && journal.entries.back().id == *out.command)
                journal.entries.pop_back();
            return std::unexpected(std::move(committed).error());
        }
        return out;
    }();
    if (!saved)
        return std::unexpected(from_db(std::move(saved).error()));
    return std::move(*saved);
}

std::expected<SavedPost, CommandError> save_feed_item_to_library(shell::DbState& library, FeedCache& cache,
                                                                 std::int64_t post_id, SavePlace place,
                                                                 bool favorite) {
    PostForSaving post;
    {
        // This lock is released at the end of the block, before the library is locked. Further
        // down the cache is locked while the library is held, so keeping it here would take the
        // two in opposite orders and could deadlock two saves.
        auto guard = cache.connection.lock();
        if (!guard)
            return std::unexpected(poisoned_lock_error());
        const std::int64_t ids[] = {post_id};
        auto posts = read_posts_for_saving(**guard, ids);
        if (!posts)
            return std::unexpected(from_db(std::move(posts).error()));
        if (posts->empty())
            return std::unexpected(from_db(DbError::no_row()));
        post = std::move(posts->front());
    }
    // Declared outside the block so that the result outlives the library and journal locks.
    std::expected<SavedPost, CommandError> saved;
    {
        auto connection = shell::lock_library_for_writing(library);
        if (!connection)
            return std::unexpected(poisoned_lock_error());
        // Held together with the library lock through the whole save, so that no other change can
        // slip between the database write and its journal entry.
        auto journal = library.journal.lock();
        if (!journal)
            return std::unexpected(poisoned_lock_error());
        FeedRow feed;
        bool followed = true;
        if (auto loaded = load_feed_by_uid(**connection, post.feed_uid)) {
            feed = std::move(*loaded);
        } else if (is_no_row(loaded.error())) {
            followed = false;
        } else {
            return std::unexpected(from_db(std::move(loaded).error()));
        }
        {
            auto guard = cache.connection.lock();
            if (!guard)
                return std::unexpected(poisoned_lock_error());
            if (!followed) {
                auto site = read_cached_site_url(**guard, post.feed_uid);
                if (!site)
                    return std::unexpected(from_db(std::move(site).error()));
                feed = FeedRow{};
                feed.uid = post.feed_uid;
                feed.url = site->value_or("");
            }
            // The cached title is needed only when the feed row has none, since title takes
            // precedence in source_name_for_feed.
            if (!feed.title) {
                auto title = read_feed_title(**guard, post.feed_uid);
                if (!title)
                    return std::unexpected(from_db(std::move(title).error()));
                feed.feed_title = std::move(*title);
            }
        }
        saved = save_post_into_library(**connection, **journal, post, feed, place, favorite);
    }
    if (!saved)
        return saved;
    // The library change is committed by now, so an error from here on leaves the bookmark in
    // place. Saving the post again then finds it live and tries the link once more.
    auto guard = cache.connection.lock();
    if (!guard)
        return std::unexpected(poisoned_lock_error());
    if (auto linked = link_post_to_bookmark(**guard, post.id, saved->uid, now_timestamp_text()); !linked)
        return std::unexpected(from_db(std::move(linked).error()));
    return saved;
}

std::expected<std::size_t, CommandError> deliver_feed_items_to_inbox(shell::DbState& library,
                                                                     FeedCache& cache, const FeedRow& feed,
                                                                     std::span<const std::int64_t> new_post_ids,
                                                                     const AnnounceSavedPost& announce) {
    if (new_post_ids.empty() || feed.destination != records::FeedDestination::inbox)
        return std::size_t{0};
    // A copy, because the title from the cache may have to be filled in and the caller's row is
    // const.
    FeedRow info = feed;
    std::vector<PostForSaving> posts;
    {
        auto guard = cache.connection.lock();
        if (!guard)
            return std::unexpected(poisoned_lock_error());
        if (!info.title && !info.feed_title) {
            auto title = read_feed_title(**guard, info.uid);
            if (!title)
                return std::unexpected(from_db(std::move(title).error()));
            info.feed_title = std::move(*title);
        }
        // first() must not be asked for more ids than the span holds, hence the min. Ids beyond
        // the limit are not read, and this call makes no bookmarks for them.
        auto read = read_posts_for_saving(**guard, new_post_ids.first(std::min(new_post_ids.size(), k_inbox_delivery_max)));
        if (!read)
            return std::unexpected(from_db(std::move(read).error()));
        posts = std::move(*read);
    }
    struct Made {
        std::int64_t post_id;
        std::string uid;
        store::Bookmark bookmark;
    };
    std::vector<Made> made;
    {
        auto connection = shell::lock_library_for_writing(library);
        if (!connection)
            return std::unexpected(poisoned_lock_error());
        db::Connection& c = **connection;
        auto inserted = [&]() -> db::DbResult<void> {
            auto transaction = NT_TRY(db::Transaction::begin(c));
            const std::string source_name = source_name_for_feed(info);
            // There is no test on deleted_at, so a link the user has put in the trash is not
            // delivered again. The query also sees rows inserted earlier in this transaction,
            // which catches a link repeated within the batch. Without a key, only the exact
            // address is compared.
            auto taken = NT_TRY(c.prepare(
                "SELECT EXISTS (SELECT 1 FROM bookmarks WHERE url = ?1 OR (?2 IS NOT NULL AND url_key = ?2))"));
            std::size_t looked_at = 0;
            for (const PostForSaving& post : posts) {
                // A post already linked to a bookmark has been saved before.
                if (post.bookmark_uid)
                    continue;
                if (looked_at == k_inbox_delivery_max)
                    break;
                ++looked_at;
                if (!post.url)
                    continue;
                const std::optional<std::string> key = store::compute_url_key(*post.url);
                NT_TRY(taken.bind_all(*post.url, key));
                if (NT_TRY(taken.query_row([](const db::Row& r) { return r.get<bool>(0); })))
                    continue;
                auto bookmark = NT_TRY(insert_post_bookmark(c, post, source_name));
                auto uid = NT_TRY(bookmark_uid(c, bookmark.id));
                // Collected before the commit, but used for linking and announcing only once the
                // commit has succeeded.
                made.push_back({post.id, std::move(uid), std::move(bookmark)});
            }
            return transaction.commit();
        }();
        if (!inserted) {
            made.clear();
            return std::unexpected(from_db(std::move(inserted).error()));
        }
    }
    if (made.empty())
        return std::size_t{0};
    {
        // Taken after the library lock is gone; one time stamp serves the whole batch.
        auto guard = cache.connection.lock();
        if (!guard)
            return std::unexpected(poisoned_lock_error());
        const std::string now = now_timestamp_text();
        for (const Made& m : made) {
            if (auto linked = link_post_to_bookmark(**guard, m.post_id, m.uid, now); !linked)
                return std::unexpected(from_db(std::move(linked).error()));
        }
    }
    // Runs with neither lock held and after all links are written, so the callback may use the
    // library or the cache itself.
    if (announce) {
        for (const Made& m : made)
            announce(m.bookmark);
    }
    // Counts bookmarks made, not posts received: of three posts, one without a link and one whose
    // link is in the trash, the answer is 1.
    return made.size();
}

// Uids that are unknown or whose bookmark is in the trash are simply missing from the map, so
// callers must expect fewer entries than they asked for. A uid given twice yields one entry.
db::DbResult<std::unordered_map<std::string, std::int64_t>> map_bookmark_uids_to_ids(
    db::Connection& library, std::span<const std::string> uids) {
    std::unordered_map<std::string, std::int64_t> out;
    if (uids.empty())
        return out;
    // The uids travel as one JSON array in a single parameter, so the statement text stays the
    // same for any number of them and SQLite's limit on bound parameters does not matter.
    json::JsonWriter writer;
    writer.begin_array();
    for (const std::string& uid : uids)
        writer.string(uid);
    writer.end_array();
    auto st = NT_TRY(library.prepare(
        "SELECT uid, id FROM bookmarks WHERE deleted_at IS NULL AND uid IN (SELECT value FROM json_each(?1))"));
    NT_TRY(st.bind_all(writer.text()));
    auto rows = NT_TRY(st.query_all([](const db::Row& r) -> db::DbResult<std::pair<std::string, std::int64_t>> {
        return std::pair{NT_TRY(r.get<std::string>(0)), NT_TRY(r.get<std::int64_t>(1))};
    }));
    for (auto& [uid, id] : rows)
        out.emplace(std::move(uid), id);
    return out;
}

}  // namespace nt::feeds
