#include "gui/tray.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

// The icon is a status-notifier item of our own on the session bus, with its menu exported
// through dbusmenu: the hosts' protocol lets us tell a left click (Activate) from the menu
// request and carry a tooltip, which a ready-made indicator library does not.

namespace nt::gui {

namespace {

constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* k_watcher_path = "/StatusNotifierWatcher";
constexpr const char* k_item_path = "/StatusNotifierItem";
constexpr const char* k_menu_path = "/MenuBar";
constexpr const char* k_title = "Noral Tac";
// The icon theme name; the built-in picture stands in where the theme has no such icon.
constexpr const char* k_icon_name = "noraltac";

constexpr const char* k_item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg type="i" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewToolTip"/>
  </interface>
</node>)xml";

constexpr int k_icon_size = 32;

// A white bookmark ribbon on a blue disk, as ARGB32 in network byte order.
std::vector<std::uint8_t> icon_argb() {
    constexpr int n = k_icon_size;
    constexpr int left = n * 11 / 32, right = n * 21 / 32, top = n * 7 / 32, bottom = n * 25 / 32;
    std::vector<std::uint8_t> pixels;
    pixels.reserve(n * n * 4);
    const double centre = (n - 1) / 2.0;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const double dx = x - centre, dy = y - centre;
            const bool in_disk = dx * dx + dy * dy <= n * n / 4.0;
            // The ribbon ends in a notch as deep as half its width.
            const int notch_at = bottom - (right - left) / 2 + std::abs(x - (left + right) / 2);
            const bool in_ribbon = x >= left && x < right && y >= top && y < notch_at;
            if (!in_disk)
                pixels.insert(pixels.end(), {0, 0, 0, 0});
            else if (in_ribbon)
                pixels.insert(pixels.end(), {0xff, 0xff, 0xff, 0xff});
            else
                pixels.insert(pixels.end(), {0xff, 0x2f, 0x6f, 0xb0});
        }
    }
    return pixels;
}

GVariant* icon_pixmaps() {
    static const std::vector<std::uint8_t> pixels = icon_argb();
    GVariantBuilder images;
    g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add(
        &images, "(ii@ay)", k_icon_size, k_icon_size,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.data(), pixels.size(), 1));
    return g_variant_builder_end(&images);
}

// Hosts read a single underscore in a menu label as the mark of an access key.
std::string menu_label(std::string_view text) {
    std::string label;
    for (char c : text) {
        label += c;
        if (c == '_')
            label += '_';
    }
    return label;
}

}  // namespace

struct Tray::Impl {
    TrayActions actions;
    std::shared_ptr<std::atomic<bool>> host_present;
    std::string bus_name;
    std::string tooltip;
    GDBusNodeInfo* node = nullptr;
    GDBusConnection* bus = nullptr;  // once acquired
    guint object_id = 0;
    guint own_id = 0;
    guint watch_id = 0;
    bool name_owned = false;
    DbusmenuServer* menu = nullptr;
    DbusmenuMenuitem* root = nullptr;
    DbusmenuMenuitem* open_item = nullptr;
    DbusmenuMenuitem* quit_item = nullptr;

    ~Impl() {
        if (watch_id != 0)
            g_bus_unwatch_name(watch_id);
        if (own_id != 0)
            g_bus_unown_name(own_id);
        if (object_id != 0)
            g_dbus_connection_unregister_object(bus, object_id);
        g_clear_object(&bus);
        g_clear_object(&menu);
        g_clear_object(&open_item);
        g_clear_object(&quit_item);
        g_clear_object(&root);
        if (node != nullptr)
            g_dbus_node_info_unref(node);
    }
};

namespace {

void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    // A watcher that refuses the item leaves the icon unshown; nothing else depends on it.
    GError* error = nullptr;
    if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error))
        g_variant_unref(reply);
    g_clear_error(&error);
}

// The watcher accepts only a name that is already ours, and forgets the item when it
// restarts, so this runs on each of the two events.
void register_with_watcher(Tray::Impl& impl) {
    if (impl.bus == nullptr || !impl.name_owned || !impl.host_present->load())
        return;
    g_dbus_connection_call(impl.bus, k_watcher_name, k_watcher_path, k_watcher_name,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", impl.bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &on_registered, nullptr);
}

GVariant* get_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError** error, gpointer data) {
    const auto& impl = *static_cast<Tray::Impl*>(data);
    const std::string_view property(name);
    if (property == "Category")
        return g_variant_new_string("ApplicationStatus");
    if (property == "Id")
        return g_variant_new_string(std::string(k_tray_id).c_str());
    if (property == "Title")
        return g_variant_new_string(k_title);
    if (property == "Status")
        return g_variant_new_string("Active");
    if (property == "IconName")
        return g_variant_new_string(k_icon_name);
    if (property == "IconPixmap")
        return icon_pixmaps();
    if (property == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "",
                             g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             impl.tooltip.c_str(), "");
    if (property == "ItemIsMenu")
        return g_variant_new_boolean(FALSE);
    if (property == "Menu")
        return g_variant_new_object_path(k_menu_path);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

void call_item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto& impl = *static_cast<Tray::Impl*>(data);
    // Answer first: the host need not wait while the window comes up.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Only the plain (left) click shows the window; the host opens the menu on its own for
    // the right click, and other buttons and the wheel do nothing.
    if (std::string_view(method) == "Activate" && impl.actions.open)
        impl.actions.open();
}

constexpr GDBusInterfaceVTable k_item_vtable = {&call_item_method, &get_item_property, nullptr, {}};

void on_bus_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
    auto& impl = *static_cast<Tray::Impl*>(data);
    impl.bus = G_DBUS_CONNECTION(g_object_ref(bus));
    impl.object_id = g_dbus_connection_register_object(bus, k_item_path, impl.node->interfaces[0],
                                                       &k_item_vtable, &impl, nullptr, nullptr);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto& impl = *static_cast<Tray::Impl*>(data);
    impl.name_owned = true;
    register_with_watcher(impl);
}

// Also the answer when there is no session bus at all: the tray then stays unseen.
void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Tray::Impl*>(data)->name_owned = false;
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto& impl = *static_cast<Tray::Impl*>(data);
    impl.host_present->store(true);
    register_with_watcher(impl);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Tray::Impl*>(data)->host_present->store(false);
}

void on_open(DbusmenuMenuitem*, guint, gpointer data) {
    auto& impl = *static_cast<Tray::Impl*>(data);
    if (impl.actions.open)
        impl.actions.open();
}

void on_quit(DbusmenuMenuitem*, guint, gpointer data) {
    auto& impl = *static_cast<Tray::Impl*>(data);
    // The panel's click is answered before the item is activated, but the answer only waits
    // in the connection's queue: written out now, it is not lost when the program ends.
    if (impl.bus != nullptr)
        g_dbus_connection_flush_sync(impl.bus, nullptr, nullptr);
    if (impl.actions.quit)
        impl.actions.quit();
}

DbusmenuMenuitem* add_menu_item(Tray::Impl& impl, std::string_view label,
                                void (*activated)(DbusmenuMenuitem*, guint, gpointer)) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(label).c_str());
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(activated), &impl);
    dbusmenu_menuitem_child_append(impl.root, item);
    return item;
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::build(TrayActions actions,
                                                              const shell::TrayLabels& labels) {
    auto impl = std::make_unique<Impl>();
    impl->actions = std::move(actions);
    impl->tooltip = labels.tooltip;
    impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    impl->node = g_dbus_node_info_new_for_xml(k_item_xml, nullptr);
    impl->root = dbusmenu_menuitem_new();
    impl->open_item = add_menu_item(*impl, labels.open, &on_open);
    impl->quit_item = add_menu_item(*impl, labels.quit, &on_quit);
    impl->menu = dbusmenu_server_new(k_menu_path);
    if (impl->node == nullptr || impl->menu == nullptr)
        return std::unexpected(std::string("the tray icon cannot be built"));
    dbusmenu_server_set_root(impl->menu, impl->root);

    std::unique_ptr<Tray> tray(new Tray(std::move(impl)));
    Impl& built = *tray->impl_;
    built.host_present = tray->host_present_;
    built.own_id =
        g_bus_own_name(G_BUS_TYPE_SESSION, built.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                       &on_bus_acquired, &on_name_acquired, &on_name_lost, &built, nullptr);
    built.watch_id =
        g_bus_watch_name(G_BUS_TYPE_SESSION, k_watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                         &on_watcher_appeared, &on_watcher_vanished, &built, nullptr);
    return tray;
}

Tray::Tray(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), host_present_(std::make_shared<std::atomic<bool>>(false)) {}

Tray::~Tray() = default;

void Tray::set_texts(const shell::TrayLabels& labels) {
    dbusmenu_menuitem_property_set(impl_->open_item, DBUSMENU_MENUITEM_PROP_LABEL,
                                   menu_label(labels.open).c_str());
    dbusmenu_menuitem_property_set(impl_->quit_item, DBUSMENU_MENUITEM_PROP_LABEL,
                                   menu_label(labels.quit).c_str());
    if (labels.tooltip == impl_->tooltip)
        return;
    impl_->tooltip = labels.tooltip;
    if (impl_->object_id != 0)
        g_dbus_connection_emit_signal(impl_->bus, nullptr, k_item_path,
                                      "org.kde.StatusNotifierItem", "NewToolTip", nullptr, nullptr);
}

}  // namespace nt::gui
