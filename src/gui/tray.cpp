#include "gui/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace nt::gui {

namespace {
constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";
// The icon theme name; without such an icon the host shows its own placeholder.
constexpr const char* k_icon_name = "noraltac";
}  // namespace

struct Tray::Impl {
    TrayActions actions;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* open_item = nullptr;
    GtkWidget* quit_item = nullptr;
    guint watch = 0;
};

namespace {

void on_open(GtkMenuItem*, gpointer data) {
    auto* impl = static_cast<Tray::Impl*>(data);
    if (impl->actions.open)
        impl->actions.open();
}

void on_quit(GtkMenuItem*, gpointer data) {
    auto* impl = static_cast<Tray::Impl*>(data);
    if (impl->actions.quit)
        impl->actions.quit();
}

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    (*static_cast<SharedFlag*>(data))->store(true);
}

void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
    (*static_cast<SharedFlag*>(data))->store(false);
}

void release_flag(gpointer data) {
    delete static_cast<SharedFlag*>(data);
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::build(TrayActions actions,
                                                              const shell::TrayLabels& labels) {
    auto impl = std::make_unique<Impl>();
    impl->actions = std::move(actions);

    impl->open_item = gtk_menu_item_new_with_label(labels.open.c_str());
    impl->quit_item = gtk_menu_item_new_with_label(labels.quit.c_str());
    impl->menu = gtk_menu_new();
    if (impl->open_item == nullptr || impl->quit_item == nullptr || impl->menu == nullptr)
        return std::unexpected(std::string("the tray menu cannot be built"));
    g_object_ref_sink(impl->menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), impl->open_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), impl->quit_item);
    g_signal_connect(impl->open_item, "activate", G_CALLBACK(&on_open), impl.get());
    g_signal_connect(impl->quit_item, "activate", G_CALLBACK(&on_quit), impl.get());
    gtk_widget_show_all(impl->menu);

    impl->indicator = app_indicator_new(std::string(k_tray_id).c_str(), k_icon_name,
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (impl->indicator == nullptr) {
        g_object_unref(impl->menu);
        return std::unexpected(std::string("the tray icon cannot be built"));
    }
    app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
    // Hosts show the title as the icon's tooltip.
    app_indicator_set_title(impl->indicator, labels.tooltip.c_str());
    // A click that does not open the menu (the middle button on most hosts) shows the
    // window.
    app_indicator_set_secondary_activate_target(impl->indicator, impl->open_item);
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);

    std::unique_ptr<Tray> tray(new Tray(std::move(impl)));
    // The watch holds the flag of its own until it is released.
    tray->impl_->watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, k_watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_host_appeared,
        &on_host_vanished, new SharedFlag(tray->host_present_), &release_flag);
    return tray;
}

Tray::Tray(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), host_present_(std::make_shared<std::atomic<bool>>(false)) {}

Tray::~Tray() {
    if (impl_->watch != 0)
        g_bus_unwatch_name(impl_->watch);
    if (impl_->indicator != nullptr)
        g_object_unref(impl_->indicator);
    if (impl_->menu != nullptr)
        g_object_unref(impl_->menu);
}

void Tray::set_texts(const shell::TrayLabels& labels) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(impl_->open_item), labels.open.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(impl_->quit_item), labels.quit.c_str());
    app_indicator_set_title(impl_->indicator, labels.tooltip.c_str());
}

}  // namespace nt::gui
