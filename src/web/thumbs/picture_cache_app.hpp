#pragma once

// The picture cache inside the running application: started once the library has opened,
// registered as shared state, and reached by the scheme handler and by the parts that save
// links with pictures.

#include <memory>

#include "shell/app_handle.hpp"
#include "store/bookmark_rows.hpp"
#include "web/thumbs/picture_store.hpp"

namespace nt::web::thumbs {

// The registered cache, shared by reference count; null until it has started.
struct PictureCacheState {
    std::shared_ptr<PictureStore> store;
};

// On the library thread after the library has opened: builds the store beside the library
// file, registers it and starts the sweep task. Runs once; later calls do nothing.
void start_picture_cache(const shell::AppHandle& app);

// Adds start_picture_cache to the hooks the library thread runs after the library opens.
void install_picture_cache(shell::AppServices& services);

std::shared_ptr<PictureStore> registered_picture_store(const shell::AppHandle& app);

// Fetches a saved bookmark's pictures ahead of their first display; returns at once.
void queue_picture_fetch_for_bookmark(const shell::AppHandle& app, const store::Bookmark& bookmark);

}  // namespace nt::web::thumbs
