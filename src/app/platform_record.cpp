#include "app/platform_record.hpp"

#include <cstdlib>

#include "core/json_write.hpp"

namespace nt::app {

AppInfo desktop_app_info(bool running_as_appimage) {
    return AppInfo{
        .platform = Platform::desktop,
        .capabilities =
            {
                .file_manager = true,
                .tray = true,
                .autostart = true,
                .updates = running_as_appimage ? UpdateChannel::self : UpdateChannel::none,
                .browser_capture = true,
                .mcp = true,
                .quit = true,
                .folder_picker = true,
                .share_intake = false,
                .haptics = false,
                .icon_service = true,
            },
    };
}

AppInfo desktop_app_info() {
    const char* appimage = std::getenv("APPIMAGE");
    return desktop_app_info(appimage != nullptr && *appimage != '\0');
}

std::string_view Platform_to_text(Platform platform) {
    switch (platform) {
        case Platform::desktop:
            return "desktop";
        case Platform::android:
            return "android";
        case Platform::ios:
            return "ios";
    }
    return "desktop";
}

std::string_view UpdateChannel_to_text(UpdateChannel channel) {
    switch (channel) {
        case UpdateChannel::self:
            return "self";
        case UpdateChannel::store:
            return "store";
        case UpdateChannel::none:
            return "none";
    }
    return "none";
}

std::string serialize_AppInfo(const AppInfo& info) {
    const Capabilities& c = info.capabilities;
    json::JsonWriter w;
    w.begin_object();
    w.key("platform").string(Platform_to_text(info.platform));
    w.key("capabilities").begin_object();
    w.key("file_manager").boolean(c.file_manager);
    w.key("tray").boolean(c.tray);
    w.key("autostart").boolean(c.autostart);
    w.key("updates").string(UpdateChannel_to_text(c.updates));
    w.key("browser_capture").boolean(c.browser_capture);
    w.key("mcp").boolean(c.mcp);
    w.key("quit").boolean(c.quit);
    w.key("folder_picker").boolean(c.folder_picker);
    w.key("share_intake").boolean(c.share_intake);
    w.key("haptics").boolean(c.haptics);
    w.key("icon_service").boolean(c.icon_service);
    w.end_object();
    w.end_object();
    return w.take();
}

std::string platform_record_script(const AppInfo& info) {
    return "Object.defineProperty(window, '__NORAL__', { value: Object.freeze(" +
           serialize_AppInfo(info) + "), configurable: false });";
}

}  // namespace nt::app
