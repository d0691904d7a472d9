#pragma once

// The announcement of a bookmark made from a post, for the command tasks and the refresh
// run's Inbox hook. Header-only: it runs where the capture announcements are linked, which
// the feed library itself does not link.

#include "capture/capture.hpp"
#include "shell/app_handle.hpp"
#include "store/bookmark_rows.hpp"

namespace nt::feeds {

// "bookmark-changed" with kind created, and the page details fetch of a new bookmark.
inline void announce_saved_post(const shell::AppHandle& app, const store::Bookmark& bookmark) {
    capture::CaptureResult made;
    made.bookmark = bookmark;
    made.bookmark_id = bookmark.id;
    made.created = true;
    made.outcome = "created";
    capture::emit_captured_bookmark(app, made);
}

}  // namespace nt::feeds
