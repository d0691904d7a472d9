#pragma once

// Where the window's page comes from: the files served on the app scheme, the platform
// record script run before the page's own scripts, and the content policy every served
// file carries. No toolkit types here.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nt::gui {

// The page is served on its own scheme so that its origin is ours alone.
inline constexpr std::string_view k_app_scheme = "noraltac-app";
// Every page address starts with this (scheme, host, then the path).
inline constexpr std::string_view k_app_origin_prefix = "noraltac-app://app/";
inline constexpr std::string_view k_start_page_url = "noraltac-app://app/index.html";
// Pictures of bookmarks.
inline constexpr std::string_view k_picture_scheme = "ntimg";

struct PageResponse {
    std::string body;
    // The Content-Type value, e.g. "text/html; charset=utf-8".
    std::string media_type;
};

struct PageSource {
    // The file for an absolute request path ("/index.html", "/assets/x.js"); none: 404.
    std::function<std::optional<PageResponse>(std::string_view path)> serve;
    // Run in the top frame of every page load, before any page script.
    std::string platform_script;
    // The Content-Security-Policy header value of every answer.
    std::string content_policy;
};

}  // namespace nt::gui
