// parse_page_metadata and find_meta_refresh_target on any text (read as the page's HTML,
// after the lossy UTF-8 repair the decoder gives every page). Every picture and icon address
// found must be an http or https URL, the site name at most 61 characters, and a refresh
// target an http or https URL.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "core/url/url.hpp"
#include "core/utf8.hpp"
#include "fuzz_target.hpp"
#include "web/metadata.hpp"

namespace {

bool is_web_address(const std::optional<std::string>& text) {
    if (!text)
        return true;
    const auto u = nt::url::parse_url(*text);
    return u && (u->scheme() == "http" || u->scheme() == "https");
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string html = nt::utf8::to_valid(nt::fuzz::as_text(data, size));
    static const std::optional<nt::url::Url> page =
        nt::url::parse_url("https://www.example.com/dir/page.html?q=1");
    nt::web::PageMetadata metadata = nt::web::metadata_with_favicon_service(page->href());
    nt::web::parse_page_metadata(html, *page, metadata);
    NT_FUZZ_CHECK(is_web_address(metadata.image_url));
    NT_FUZZ_CHECK(is_web_address(metadata.favicon_url));
    NT_FUZZ_CHECK(!metadata.site_name || nt::count_chars(*metadata.site_name) <= 61);
    NT_FUZZ_CHECK(metadata.domain == "example.com");
    NT_FUZZ_CHECK(is_web_address(nt::web::find_meta_refresh_target(html, *page)));
}
