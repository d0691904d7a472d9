#!/usr/bin/python3
"""A desktop panel's side of the tray protocol, for tests on a session bus of their own.

It owns org.kde.StatusNotifierWatcher (items register with it; an item whose name leaves the
bus is forgotten) and registers itself as the host. For each line "read" on standard input it
answers one JSON line: the registered items, each as a panel draws it, read from the item
itself: {"service", "title", "tooltip", "menu": [labels of the top-level entries, access-key
marks taken out]}, after AboutToShow and GetLayout on the item's com.canonical.dbusmenu menu.
A line "click LABEL" clicks the entry of the only item drawn with that label, as a person does
in the open menu, and answers {"clicked": its id} or {"error": why}. The first line it writes
is "ready", once the watcher's name is its own.

    tray_panel.py    (the session bus of DBUS_SESSION_BUS_ADDRESS)
"""

import json
import os
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
# "bus name/object path" of each item, in the order they came; the watch of each name.
items = []
watches = {}


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def emit(signal, parameters):
    bus.emit_signal(None, "/StatusNotifierWatcher", WATCHER, signal, parameters)


def forget(entry):
    if entry in items:
        items.remove(entry)
        emit("StatusNotifierItemUnregistered", GLib.Variant("(s)", (entry,)))
    watch = watches.pop(entry, None)
    if watch is not None:
        Gio.bus_unwatch_name(watch)


def register(sender, service):
    # A path names an object of the caller; a name, the item's usual path under that name.
    if service.startswith("/"):
        name, path = sender, service
    else:
        name, path = service, "/StatusNotifierItem"
    entry = name + path
    if entry not in items:
        items.append(entry)
        watches[entry] = Gio.bus_watch_name_on_connection(
            bus, name, Gio.BusNameWatcherFlags.NONE, None, lambda *_: forget(entry))
        emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (entry,)))


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "RegisterStatusNotifierItem":
        register(sender, parameters.unpack()[0])
    invocation.return_value(None)


def on_get(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def call(name, path, interface, method, parameters, reply_type):
    return bus.call_sync(name, path, interface, method, parameters, GLib.VariantType(reply_type),
                         Gio.DBusCallFlags.NONE, 10000, None).unpack()


def shown(label):
    # "__" stands for one underscore; a single one marks the access key and is not drawn.
    return "\0".join(part.replace("_", "") for part in label.split("__")).replace("\0", "_")


def read_item(entry):
    slash = entry.index("/")
    name, path = entry[:slash], entry[slash:]

    def prop(what):
        return call(name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (ITEM, what)),
                    "(v)")[0]

    menu_path = prop("Menu")
    try:
        call(name, menu_path, MENU, "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
    except GLib.Error:
        pass  # an optional call: the menu is read all the same
    _, (_, _, children) = call(name, menu_path, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                               "(u(ia{sv}av))")
    entries = []
    for child in children:
        number, properties, _ = child
        if properties.get("visible", True) and properties.get("type", "standard") != "separator":
            entries.append((number, shown(properties.get("label", ""))))
    tooltip = prop("ToolTip")
    return {"service": entry, "title": prop("Title"), "tooltip": tooltip[2], "menu": [label for _, label in entries],
            "ids": [number for number, _ in entries], "menu_path": menu_path}


def click(label):
    if len(items) != 1:
        return {"error": "%d items" % len(items)}
    item = read_item(items[0])
    if label not in item["menu"]:
        return {"error": "no entry %r" % label}
    number = item["ids"][item["menu"].index(label)]
    name = items[0][:items[0].index("/")]
    call(name, item["menu_path"], MENU, "Event", GLib.Variant("(isvu)", (number, "clicked", GLib.Variant("i", 0), 0)),
         "()")
    return {"clicked": number}


def on_input(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.rstrip("\n").split(" ", 1)
    if words[0] == "read":
        answer = []
        for entry in list(items):
            try:
                answer.append(read_item(entry))
            except GLib.Error as error:
                answer.append({"service": entry, "error": error.message})
        say(json.dumps(answer, ensure_ascii=False))
    elif words[0] == "click" and len(words) == 2:
        try:
            say(json.dumps(click(words[1]), ensure_ascii=False))
        except GLib.Error as error:
            say(json.dumps({"error": error.message}))
    return True


bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
loop = GLib.MainLoop()


def on_acquired(*_):
    say("ready")


def on_lost(*_):
    sys.stderr.write("tray_panel: the watcher's name is taken\n")
    loop.quit()


Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE, on_acquired, on_lost)
Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierHost-%d" % os.getpid(), Gio.BusNameOwnerFlags.NONE,
                               None, None)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                  on_input)
loop.run()
