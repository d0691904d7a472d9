#pragma once

#include <array>
#include <span>
#include <string_view>

namespace nt::app {

// Who the application is. Everything here is fixed when the program is built.
inline constexpr std::string_view k_product_name = "Noral Tac";
inline constexpr std::string_view k_program_name = "noraltac";
inline constexpr std::string_view k_identifier = "app.noral.tac";
inline constexpr std::string_view k_package_description = "Noral Tac desktop bookmark library";
// The version of the build (the project version CMake is given).
std::string_view app_version();

// Where a development build loads the page from; a release build serves the embedded page.
inline constexpr std::string_view k_development_address = "http://localhost:1420/";

// The page's own origin in the window: a custom scheme that the shell registers as secure
// and CORS-enabled and answers from the embedded asset table.
inline constexpr std::string_view k_app_scheme = "noraltac-app";
inline constexpr std::string_view k_app_origin = "noraltac-app://app";
inline constexpr std::string_view k_start_address = "noraltac-app://app/index.html";
// Pictures (cached thumbnails, site icons, offline copy pictures) reach the page here.
inline constexpr std::string_view k_picture_scheme = "ntimg";
// The WebKit script message handler through which the page invokes commands.
inline constexpr std::string_view k_bridge_handler_name = "noraltac";
// The page function the shell calls with (event name, payload) to deliver an event.
inline constexpr std::string_view k_event_function = "__NORAL_EVENT__";

// Deep links: the scheme whose links start or reach the application.
inline constexpr std::string_view k_deep_link_scheme = "noraltac";

// Updates: the feed path on the product's web host (the host is a setting of the build);
// a release is accepted only when its signature names the version the feed announces.
inline constexpr std::string_view k_update_feed_path = "/tac/updates/latest.json";
inline constexpr bool k_update_require_signed_version = true;

struct WindowConfig {
    std::string_view label;
    std::string_view title;
    std::string_view start_page;
    int width;
    int height;
    int min_width;
    int min_height;
    bool centered;
    bool visible_at_start;
    bool decorations;  // the page draws its own window bar
    bool transparent;
    bool shadow;
    bool resizable;
    bool maximizable;
    bool minimizable;
    bool closable;
    bool maximized;
    bool fullscreen;
    bool focus_at_creation;
    bool focusable;
    bool always_on_top;
    bool always_on_bottom;
    bool on_all_workspaces;
    bool skip_taskbar;
    bool content_protection;
    bool native_file_drop;  // off: dropped files reach the page as web drag-and-drop events
    bool zoom_hotkeys;
    bool browser_extensions;
    bool private_browsing;
    bool scripts_enabled;
};

inline constexpr WindowConfig k_main_window{
    .label = "main",
    .title = "Noral Tac",
    .start_page = "index.html",
    .width = 1200,
    .height = 800,
    .min_width = 800,
    .min_height = 550,
    .centered = true,
    .visible_at_start = false,
    .decorations = false,
    .transparent = false,
    .shadow = true,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .maximized = false,
    .fullscreen = false,
    .focus_at_creation = true,
    .focusable = true,
    .always_on_top = false,
    .always_on_bottom = false,
    .on_all_workspaces = false,
    .skip_taskbar = false,
    .content_protection = false,
    .native_file_drop = false,
    .zoom_hotkeys = false,
    .browser_extensions = false,
    .private_browsing = false,
    .scripts_enabled = true,
};

struct PolicyDirective {
    std::string_view name;
    std::string_view sources;
};

// The content policy every page response carries. The page reaches the native side only
// through the script message handler (which no fetch directive governs), so connect-src
// needs nothing beyond the page's own origin; pictures come from the origin, data
// addresses, the picture scheme and the web over https only: a plain-http picture would be
// fetched in the clear from any host, so it comes from the picture cache or the cover
// stands in.
inline constexpr std::array<PolicyDirective, 11> k_content_policy{{
    {"base-uri", "'none'"},
    {"connect-src", "'self'"},
    {"default-src", "'self'"},
    {"font-src", "'self'"},
    {"form-action", "'none'"},
    {"frame-ancestors", "'none'"},
    {"frame-src", "'none'"},
    {"img-src", "'self' data: ntimg: https:"},
    {"object-src", "'none'"},
    {"script-src", "'self'"},
    {"style-src", "'self'"},
}};

// Which of the shell's own commands a page may call. Each grant applies to pages of the
// application's own origin only, in the windows whose label matches one of its patterns.
// The application's own commands (the dispatcher's) are not filtered by this table.
struct ShellGrant {
    std::string_view command;  // "plugin:" + plug-in + "|" + command
    std::span<const std::string_view> windows;
};

inline constexpr std::string_view k_main_window_only[] = {"main"};

inline constexpr std::array<ShellGrant, 11> k_shell_grants{{
    {"plugin:app|version", k_main_window_only},
    {"plugin:event|listen", k_main_window_only},
    {"plugin:event|unlisten", k_main_window_only},
    {"plugin:window|close", k_main_window_only},
    {"plugin:window|minimize", k_main_window_only},
    {"plugin:window|toggle_maximize", k_main_window_only},
    {"plugin:window|is_maximized", k_main_window_only},
    {"plugin:window|is_visible", k_main_window_only},
    {"plugin:window|set_theme", k_main_window_only},
    {"plugin:window|start_dragging", k_main_window_only},
    {"plugin:window|internal_toggle_maximize", k_main_window_only},
}};

// Whether a page may call a shell command: only from the application's own origin, only a
// command of the table, only in a window the grant names. Nothing is ever denied
// explicitly, and nothing is granted to any other origin.
bool shell_command_allowed(std::string_view command, std::string_view window_label,
                           bool from_app_origin);

}  // namespace nt::app
