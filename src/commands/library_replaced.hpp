#pragma once

// What follows a replacement of the library's content, under the library lock: work that
// was about the replaced rows (a running link check, a preview refresh, offline copies of
// bookmarks that are gone) must not go on against the new ones.

#include "core/sqlite.hpp"
#include "shell/app_handle.hpp"

namespace nt::commands {

// The link checker and the preview refresher are reset here; the sweep of broken offline
// copies joins them once those copies run in this build.
void after_library_replaced(const shell::AppHandle& app, db::Connection& connection);

}  // namespace nt::commands
