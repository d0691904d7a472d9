#include "shell/desktop.hpp"

#include <cstdlib>

#include "core/json_write.hpp"

namespace nt::shell {

std::string desktop_record_json(std::optional<bool> main_window_decorated, bool tray,
                                bool appimage) {
    const bool native_frame = main_window_decorated.value_or(false);
    json::JsonWriter w;
    w.begin_object();
    w.key("native_frame").boolean(native_frame);
    w.key("linux").boolean(true);
    w.key("left").begin_array().end_array();
    w.key("right").begin_array();
    if (!native_frame)
        w.string("minimize").string("maximize").string("close");
    w.end_array();
    w.key("tray").boolean(tray);
    w.key("appimage").boolean(appimage);
    w.end_object();
    return w.take();
}

bool running_as_appimage() {
    const char* image = std::getenv("APPIMAGE");
    return image != nullptr && *image != '\0';
}

}  // namespace nt::shell
