/*
 * Turns bookmark rows into change records and sends them as JSON through the app handle. The
 * single and the batch functions build their records with the same helper, so a listener finds the
 * same fields in both events. A batch of one takes the single path, and an empty batch ends before
 * anything is built. No state is kept between calls.
 */
#include "commands/events.hpp"

#include <vector>

#include "core/json_write.hpp"
#include "records/bookmark_records.hpp"

namespace nt::commands {

namespace {

records::BookmarkChange change_of(records::BookmarkChangeKind kind,
                                  const store::Bookmark& bookmark) {
    // The id and revision are repeated beside the bookmark, and must come from that same row.
    return {kind, bookmark.id, bookmark.revision, bookmark};
}

void emit_one(const shell::AppHandle& app, const records::BookmarkChange& change) {
    json::JsonWriter w;
    records::serialize_bookmark_change(w, change);
    app.emit("bookmark-changed", w.take());
}

}  // namespace

void emit_bookmark_created(const shell::AppHandle& app, const store::Bookmark& bookmark) {
    emit_one(app, change_of(records::BookmarkChangeKind::created, bookmark));
}

void emit_bookmark_updated(const shell::AppHandle& app, const store::Bookmark& bookmark) {
    emit_one(app, change_of(records::BookmarkChangeKind::updated, bookmark));
}

void emit_bookmarks_updated(const shell::AppHandle& app,
                            std::span<const store::Bookmark> changed) {
    if (changed.empty())
        return;
    if (changed.size() == 1) {
        emit_bookmark_updated(app, changed.front());
        return;
    }
    std::vector<records::BookmarkChange> changes;
    changes.reserve(changed.size());
    for (const auto& bookmark : changed)
        changes.push_back(change_of(records::BookmarkChangeKind::updated, bookmark));
    app.emit("bookmarks-changed", records::serialize_bookmark_changes(changes));
}

}  // namespace nt::commands
