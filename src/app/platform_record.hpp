#pragma once

#include <string>
#include <string_view>

namespace nt::app {

enum class Platform { desktop, android, ios };
enum class UpdateChannel { self, store, none };

struct Capabilities {
    bool file_manager;
    bool tray;
    bool autostart;
    UpdateChannel updates;
    bool browser_capture;
    bool mcp;
    bool quit;
    bool folder_picker;
    bool share_intake;
    bool haptics;
    bool icon_service;
};

// What the page learns about where it runs, read once at load from window.__NORAL__.
struct AppInfo {
    Platform platform;
    Capabilities capabilities;
};

// The desktop record. The application replaces itself on update only when it runs as an
// AppImage; any other installation is updated by whoever installed it.
AppInfo desktop_app_info(bool running_as_appimage);
// The same, deciding from the environment ($APPIMAGE set and not empty).
AppInfo desktop_app_info();

std::string_view Platform_to_text(Platform platform);
std::string_view UpdateChannel_to_text(UpdateChannel channel);

// Compact JSON, members in declaration order.
std::string serialize_AppInfo(const AppInfo& info);

// The script the shell runs in every page before the page's own scripts: it defines
// window.__NORAL__ once, frozen, neither writable nor configurable.
std::string platform_record_script(const AppInfo& info);

}  // namespace nt::app
