#include "shell/desktop.hpp"

#include <cstdlib>

#include <gio/gio.h>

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

// ---- The opener ------------------------------------------------------------------------

namespace {

struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error != nullptr)
            g_error_free(error);
    }
    std::string take(std::string_view fallback) const {
        return error != nullptr && error->message != nullptr ? std::string(error->message)
                                                             : std::string(fallback);
    }
};

std::string file_uri_of(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    std::string out = uri != nullptr ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return out;
}

// How long the file manager may take to answer before the folder is opened instead.
constexpr int k_file_manager_timeout_ms = 5000;

}  // namespace

std::expected<void, std::string> Desktop::open_uri_with_default_handler(std::string_view uri) {
    const std::string text(uri);
    GErrorText failure;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &failure.error))
        return std::unexpected(failure.take("no application opens " + text));
    return {};
}

std::expected<void, std::string> Desktop::open_path_with_default_handler(
    const std::filesystem::path& path) {
    // GIO takes the empty path for the working folder; the caller meant a folder it named.
    const std::filesystem::path absolute = path.empty() ? std::filesystem::path(".") : path;
    return open_uri_with_default_handler(file_uri_of(std::filesystem::absolute(absolute)));
}

std::expected<void, std::string> Desktop::show_path_in_file_manager(
    const std::filesystem::path& file) {
    const std::string uri = file_uri_of(std::filesystem::absolute(file));
    GErrorText bus_failure;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_failure.error);
    if (bus != nullptr) {
        const gchar* uris[] = {uri.c_str(), nullptr};
        GErrorText call_failure;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, k_file_manager_timeout_ms, nullptr, &call_failure.error);
        g_object_unref(bus);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return {};
        }
    }
    return open_path_with_default_handler(std::filesystem::absolute(file).parent_path());
}

}  // namespace nt::shell
