#pragma once

// The page metadata of a newly saved link, fetched after the link was announced and written
// only where nobody changed the bookmark meanwhile.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "web/metadata.hpp"

namespace nt::shell {
class AppHandle;
class AppServices;
}  // namespace nt::shell

namespace nt::capture {

// The page metadata for a newly saved address: from the feed-discovery cache of link
// previews when it holds a preview of a page (not a feed) younger than ten minutes, else
// fetched.
boost::asio::awaitable<web::PageMetadata> captured_page_metadata(std::string url);

// Detached on the runtime: fetch without any lock, then one update under the library lock.
void fill_captured_metadata(const shell::AppHandle& app, std::string url, std::int64_t id,
                            std::int64_t revision);

// Makes every new link's announcement start fill_captured_metadata.
void install_captured_metadata(shell::AppServices& services);

}  // namespace nt::capture
