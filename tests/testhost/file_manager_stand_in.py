#!/usr/bin/python3
"""A stand-in for the desktop's file manager on the session bus: owns
org.freedesktop.FileManager1, writes the items of every ShowItems call to a file
(one URI per line, then a line "--"), prints "ready" once the name is owned.

    file_manager_stand_in.py LOG_FILE
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus, log_path):
        super().__init__(bus, PATH)
        self.log_path = log_path

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        with open(self.log_path, "a", encoding="utf-8") as log:
            for uri in uris:
                log.write(str(uri) + "\n")
            log.write("--\n")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    manager = FileManager(bus, sys.argv[1])
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, manager


if __name__ == "__main__":
    main()
