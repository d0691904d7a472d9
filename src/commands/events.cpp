#include "commands/events.hpp"

#include "capture/capture.hpp"
#include "records/bookmark_records.hpp"

namespace nt::commands {

// The announcements are the add-link routine's, which every part of the application uses.

void emit_bookmark_created(const shell::AppHandle& app, const store::Bookmark& bookmark) {
    capture::emit_bookmark_changed(app, records::BookmarkChangeKind::created, bookmark);
}

void emit_bookmark_updated(const shell::AppHandle& app, const store::Bookmark& bookmark) {
    capture::emit_bookmark_changed(app, records::BookmarkChangeKind::updated, bookmark);
}

void emit_bookmarks_updated(const shell::AppHandle& app,
                            std::span<const store::Bookmark> changed) {
    capture::emit_bookmarks_updated(app, changed);
}

}  // namespace nt::commands
