#include "gui/tray.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace nt::gui {
namespace {

// Every run of this program gets a bus of its own, so that no real desktop host sees the
// test icons and no real host answers for the test watcher.
class PrivateBus : public ::testing::Environment {
  public:
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
    }
    void TearDown() override {
        g_test_dbus_down(bus_);
        g_clear_object(&bus_);
    }

  private:
    GTestDBus* bus_ = nullptr;
};
[[maybe_unused]] const auto* const k_private_bus =
    ::testing::AddGlobalTestEnvironment(new PrivateBus);

constexpr const char* k_item_interface = "org.kde.StatusNotifierItem";
constexpr const char* k_item_path = "/StatusNotifierItem";
constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
Variant hold(GVariant* v) {
    return Variant(v);
}

// Runs the main loop until done() holds; the deadline only keeps a broken case from
// hanging the run.
bool spin_until(const std::function<bool()>& done) {
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    const guint tick = g_timeout_add(
        50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

constexpr const char* k_watcher_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  </interface>
</node>)xml";

// Plays the desktop: a watcher of its own, and the calls a host makes to the item.
class TrayTest : public ::testing::Test {
  protected:
    struct Registration {
        std::string sender;
        std::string service;
    };

    void SetUp() override {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(address, nullptr);
        host_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        ASSERT_NE(host_, nullptr);
        node_ = g_dbus_node_info_new_for_xml(k_watcher_xml, nullptr);
        ASSERT_NE(node_, nullptr);
    }

    void TearDown() override {
        tray_.reset();
        stop_watcher();
        if (watcher_object_ != 0)
            g_dbus_connection_unregister_object(host_, watcher_object_);
        if (node_ != nullptr)
            g_dbus_node_info_unref(node_);
        if (host_ != nullptr) {
            g_dbus_connection_close_sync(host_, nullptr, nullptr);
            g_object_unref(host_);
        }
        // Lets the bus connections finish closing before the next case or the bus goes.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    void build_tray(const shell::TrayLabels& labels = shell::default_tray_labels()) {
        TrayActions actions;
        actions.open = [this] { ++opened_; };
        actions.quit = [this] { ++quitted_; };
        auto built = Tray::build(std::move(actions), labels);
        ASSERT_TRUE(built) << built.error();
        tray_ = std::move(*built);
        ASSERT_TRUE(spin_until([&] { return !item_owner().empty(); }));
    }

    void start_watcher() {
        static constexpr GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                const gchar* service = nullptr;
                g_variant_get(parameters, "(&s)", &service);
                static_cast<TrayTest*>(data)->registrations_.push_back({sender, service});
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        if (watcher_object_ == 0)
            watcher_object_ = g_dbus_connection_register_object(host_, "/StatusNotifierWatcher",
                                                                node_->interfaces[0], &vtable, this,
                                                                nullptr, nullptr);
        watcher_owned_ = false;
        watcher_name_ = g_bus_own_name_on_connection(
            host_, k_watcher_name, G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer data) {
                static_cast<TrayTest*>(data)->watcher_owned_ = true;
            },
            nullptr, this, nullptr);
        ASSERT_TRUE(spin_until([&] { return watcher_owned_; }));
    }

    void stop_watcher() {
        if (watcher_name_ != 0)
            g_bus_unown_name(watcher_name_);
        watcher_name_ = 0;
    }

    // Calls the tray from the host's side and waits for the answer while the loop runs.
    Variant call(const char* destination, const char* path, const char* interface,
                 const char* method, GVariant* parameters) {
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
            GError* error = nullptr;
        } pending;
        g_dbus_connection_call(
            host_, destination, path, interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                p->reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->error);
                p->done = true;
            },
            &pending);
        spin_until([&] { return pending.done; });
        if (pending.error != nullptr) {
            ADD_FAILURE() << method << ": " << pending.error->message;
            g_error_free(pending.error);
        }
        return hold(pending.reply);
    }

    std::string item_name() const {
        return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    }

    // The unique name that owns the item's name, or "" while nobody does.
    std::string item_owner() {
        Variant has = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", item_name().c_str()));
        gboolean owned = FALSE;
        g_variant_get(has.get(), "(b)", &owned);
        if (!owned)
            return "";
        Variant owner =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetNameOwner", g_variant_new("(s)", item_name().c_str()));
        const gchar* name = nullptr;
        g_variant_get(owner.get(), "(&s)", &name);
        return name;
    }

    Variant item_property(const char* name) {
        Variant reply = call(item_name().c_str(), k_item_path, "org.freedesktop.DBus.Properties",
                             "Get", g_variant_new("(ss)", k_item_interface, name));
        if (!reply)
            return hold(g_variant_ref_sink(g_variant_new_string("<missing>")));
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return hold(value);
    }

    std::string tooltip_title() {
        Variant tooltip = item_property("ToolTip");
        const gchar* title = "";
        if (g_variant_is_of_type(tooltip.get(), G_VARIANT_TYPE("(sa(iiay)ss)")))
            g_variant_get_child(tooltip.get(), 2, "&s", &title);
        return title;
    }

    // The menu as a host reads it: the id and label of each top-level item, in order.
    struct MenuEntry {
        gint32 id;
        std::string label;
    };
    std::vector<MenuEntry> menu_entries() {
        Variant path = item_property("Menu");
        std::vector<MenuEntry> entries;
        Variant layout;
        // The menu goes on the bus on its own schedule; a host asks again on LayoutUpdated.
        spin_until([&] {
            layout = call_menu(g_variant_get_string(path.get(), nullptr), "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
            return layout != nullptr;
        });
        if (!layout)
            return entries;
        Variant root = hold(g_variant_get_child_value(layout.get(), 1));
        Variant children = hold(g_variant_get_child_value(root.get(), 2));
        for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
            Variant boxed = hold(g_variant_get_child_value(children.get(), i));
            Variant child = hold(g_variant_get_variant(boxed.get()));
            MenuEntry entry{0, ""};
            GVariant* properties = nullptr;
            g_variant_get(child.get(), "(i@a{sv}av)", &entry.id, &properties, nullptr);
            const gchar* label = nullptr;
            if (g_variant_lookup(properties, "label", "&s", &label))
                entry.label = label;
            g_variant_unref(properties);
            entries.push_back(entry);
        }
        return entries;
    }

    // Like call, but a menu not yet on the bus answers null instead of failing the case.
    Variant call_menu(const char* path, const char* method, GVariant* parameters) {
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
        } pending;
        g_dbus_connection_call(
            host_, item_name().c_str(), path, "com.canonical.dbusmenu", method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                p->reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                p->done = true;
            },
            &pending);
        spin_until([&] { return pending.done; });
        return hold(pending.reply);
    }

    void click(const MenuEntry& entry) {
        Variant path = item_property("Menu");
        Variant reply =
            call(item_name().c_str(), g_variant_get_string(path.get(), nullptr),
                 "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u));
        EXPECT_NE(reply, nullptr);
    }

    GDBusConnection* host_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint watcher_object_ = 0;
    guint watcher_name_ = 0;
    bool watcher_owned_ = false;
    std::vector<Registration> registrations_;
    std::unique_ptr<Tray> tray_;
    int opened_ = 0;
    int quitted_ = 0;
};

TEST_F(TrayTest, RegistersWithEachWatcherAndKnowsWhetherOneIsThere) {
    build_tray();
    const std::string owner = item_owner();
    EXPECT_FALSE(tray_->host_present());
    EXPECT_TRUE(registrations_.empty());

    // A watcher coming later, and again after it went away, is told about the item each time.
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        start_watcher();
        ASSERT_TRUE(spin_until([&] { return registrations_.size() == round; }));
        EXPECT_EQ(registrations_.back().service, item_name());
        EXPECT_EQ(registrations_.back().sender, owner);
        EXPECT_TRUE(tray_->host_present());

        stop_watcher();
        EXPECT_TRUE(spin_until([&] { return !tray_->host_present(); }));
    }
}

TEST_F(TrayTest, RegistersAtOnceWhenTheWatcherIsAlreadyThere) {
    start_watcher();
    build_tray();
    ASSERT_TRUE(spin_until([&] { return registrations_.size() == 1; }));
    EXPECT_EQ(registrations_[0].service, item_name());
    EXPECT_TRUE(tray_->host_present());
}

TEST_F(TrayTest, ShowsItsPropertiesToHosts) {
    build_tray();
    const struct {
        const char* name;
        const char* printed;
    } cases[] = {
        {"Category", "'ApplicationStatus'"},
        {"Id", "'main'"},
        {"Title", "'Noral Tac'"},
        {"Status", "'Active'"},
        {"IconName", "'noraltac'"},
        {"ItemIsMenu", "false"},
        {"Menu", "objectpath '/MenuBar'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Variant value = item_property(c.name);
        gchar* printed = g_variant_print(value.get(), TRUE);
        EXPECT_STREQ(printed, c.printed);
        g_free(printed);
    }
    EXPECT_EQ(tooltip_title(), "Noral Tac \u2014 your link library");

    // One picture whose bytes are four per pixel, with something drawn on it.
    Variant pixmaps = item_property("IconPixmap");
    ASSERT_TRUE(g_variant_is_of_type(pixmaps.get(), G_VARIANT_TYPE("a(iiay)")));
    ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_GT(width, 0);
    EXPECT_EQ(size, static_cast<gsize>(width) * height * 4);
    EXPECT_EQ(argb[0], 0) << "the corner is transparent";
    const gsize middle = (static_cast<gsize>(height / 2) * width + width / 2) * 4;
    EXPECT_EQ(argb[middle], 0xff) << "the middle is opaque";
    g_variant_unref(bytes);
}

TEST_F(TrayTest, OnlyThePlainClickOpensTheWindow) {
    build_tray();
    const struct {
        const char* method;
        const char* signature;
        int opened;
    } cases[] = {
        {"ContextMenu", "(ii)", 0},
        {"SecondaryActivate", "(ii)", 0},
        {"Scroll", "(is)", 0},
        {"Activate", "(ii)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        opened_ = 0;
        GVariant* parameters = std::string_view(c.signature) == "(ii)"
                                   ? g_variant_new("(ii)", 10, 20)
                                   : g_variant_new("(is)", 1, "vertical");
        Variant reply =
            call(item_name().c_str(), k_item_path, k_item_interface, c.method, parameters);
        EXPECT_NE(reply, nullptr);
        EXPECT_EQ(opened_, c.opened);
        EXPECT_EQ(quitted_, 0);
    }
}

TEST_F(TrayTest, MenuHoldsOpenThenQuitAndRunsTheirActions) {
    build_tray();
    const auto entries = menu_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].label, "Open Noral Tac");
    EXPECT_EQ(entries[1].label, "Quit");

    click(entries[1]);
    ASSERT_TRUE(spin_until([&] { return quitted_ == 1; }));
    EXPECT_EQ(opened_, 0);
    click(entries[0]);
    ASSERT_TRUE(spin_until([&] { return opened_ == 1; }));
    EXPECT_EQ(quitted_, 1);
}

TEST_F(TrayTest, NewTextsReachTheMenuAndTheTooltip) {
    build_tray();
    int tooltip_signals = 0;
    const guint subscription = g_dbus_connection_signal_subscribe(
        host_, nullptr, k_item_interface, "NewToolTip", k_item_path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) { ++*static_cast<int*>(data); },
        &tooltip_signals, nullptr);
    // A round trip on the same connection puts the subscription in place at the bus first.
    item_owner();

    // An underscore is doubled so that hosts show it instead of taking it for an access key.
    tray_->set_texts({"Ouvrir Noral Tac", "Quitter_maintenant", "Noral Tac \u2014 vos liens"});
    ASSERT_TRUE(spin_until([&] { return tooltip_signals == 1; }));
    EXPECT_EQ(tooltip_title(), "Noral Tac \u2014 vos liens");
    const auto entries = menu_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].label, "Ouvrir Noral Tac");
    EXPECT_EQ(entries[1].label, "Quitter__maintenant");
    g_dbus_connection_signal_unsubscribe(host_, subscription);
}

}  // namespace
}  // namespace nt::gui
