#pragma once

// The change events of bookmarks, sent by a command's task once its job has ended (the
// locks are released by then) and before it answers.

#include <span>

#include "shell/app_handle.hpp"
#include "store/bookmark_rows.hpp"

namespace nt::commands {

// bookmark-changed {kind "created", id, revision, bookmark}.
void emit_bookmark_created(const shell::AppHandle& app, const store::Bookmark& bookmark);
// bookmark-changed with kind "updated".
void emit_bookmark_updated(const shell::AppHandle& app, const store::Bookmark& bookmark);
// None: no event; one: bookmark-changed; several: bookmarks-changed with the list of change
// records, all of kind "updated".
void emit_bookmarks_updated(const shell::AppHandle& app, std::span<const store::Bookmark> changed);

}  // namespace nt::commands
