#!/usr/bin/env python3
"""The desktop opener end to end: on a private session bus (run under dbus-run-session), a
FileManager1 stand-in written with python3-dbus and a recording .desktop handler made the
default for web links and folders (temporary XDG_DATA_HOME / XDG_CONFIG_HOME) receive exactly
what the host's reveal and open commands hand over.

    dbus-run-session -- opener_test.py /path/to/noraltac-testhost
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import Host, error  # noqa: E402

HOST_PROGRAM = None

FILE_MANAGER = textwrap.dedent("""\
    import json, sys
    import dbus, dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
    DBusGMainLoop(set_as_default=True)
    log = sys.argv[1]
    class FileManager(dbus.service.Object):
        def note(self, method, uris):
            with open(log, "a") as f:
                f.write(json.dumps([method, [str(u) for u in uris]]) + "\\n")
        @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass")
        def ShowItems(self, uris, startup_id):
            self.note("ShowItems", uris)
        @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass")
        def ShowFolders(self, uris, startup_id):
            self.note("ShowFolders", uris)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.FileManager1", bus)
    FileManager(bus, "/org/freedesktop/FileManager1")
    print("ready", flush=True)
    GLib.MainLoop().run()
    """)


def as_path(handed):
    """A handler gets a local folder as a path or as a file URI; both name the same path."""
    if handed.startswith("file://"):
        return urllib.parse.unquote(urllib.parse.urlsplit(handed).path)
    return handed


@unittest.skipUnless(os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus")
class OpenerTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        cls.handler_log = os.path.join(root, "handler.log")
        cls.manager_log = os.path.join(root, "manager.log")
        data_home = os.path.join(root, "data")
        config_home = os.path.join(root, "config")
        os.makedirs(os.path.join(data_home, "applications"))
        os.makedirs(config_home)
        recorder = os.path.join(root, "record.sh")
        with open(recorder, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a" >> "%s"; done\n'
                    % cls.handler_log)
        os.chmod(recorder, 0o755)
        with open(os.path.join(data_home, "applications", "nt-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                    "Exec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                    "inode/directory;\n" % recorder)
        defaults = ("[Default Applications]\nx-scheme-handler/http=nt-recorder.desktop\n"
                    "x-scheme-handler/https=nt-recorder.desktop\n"
                    "inode/directory=nt-recorder.desktop\n")
        for place in (config_home, os.path.join(data_home, "applications")):
            with open(os.path.join(place, "mimeapps.list"), "w") as f:
                f.write(defaults)
        cls.manager = subprocess.Popen([sys.executable, "-c", FILE_MANAGER, cls.manager_log],
                                       stdout=subprocess.PIPE, text=True)
        assert cls.manager.stdout.readline() == "ready\n"
        env = dict(os.environ, XDG_DATA_HOME=data_home, XDG_CONFIG_HOME=config_home,
                   XDG_DATA_DIRS=data_home + ":/usr/share")
        env.pop("BROWSER", None)
        cls.host = Host(HOST_PROGRAM, env=env)
        cls.host.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        cls.manager.kill()
        cls.manager.wait()
        cls.tmp.cleanup()

    def handed(self, log, count, wait=10):
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if os.path.exists(log):
                with open(log) as f:
                    lines = f.read().splitlines()
                if len(lines) >= count:
                    time.sleep(0.2)  # anything more would be a fault too
                    with open(log) as f:
                        return f.read().splitlines()
            time.sleep(0.05)
        return open(log).read().splitlines() if os.path.exists(log) else []

    def test_opens_and_reveals(self):
        h = self.host
        folder = os.path.realpath(h.folder)
        steps = [
            # The checked link's parsed form is what the handler gets.
            ("open_url_external", {"url": "  https://Example.TEST/a b?q=1#f  "},
             "https://example.test/a%20b?q=1#f"),
            ("reveal_library_place", {"place": "data"}, folder),
            ("reveal_library_place", {"place": "backups"}, os.path.join(folder, "backups")),
            ("reveal_library_place", {"place": "backup"}, os.path.join(folder, "backups")),
            ("reveal_offline_folder", {}, os.path.join(folder, "offline")),
        ]
        for i, (command, args, want) in enumerate(steps):
            with self.subTest(command=command, args=args):
                self.assertEqual(h.call(command, args), (200, None))
                lines = self.handed(self.handler_log, i + 1)
                self.assertEqual(len(lines), i + 1, lines)
                got = lines[i] if command == "open_url_external" else os.path.realpath(
                    as_path(lines[i]))
                self.assertEqual(got, want)
        self.assertTrue(os.path.isdir(os.path.join(folder, "offline")))
        # Refusals reach no handler.
        for url, payload in [("mailto:a@b.test", error(
                "invalid_request", "Only HTTP and HTTPS links are supported", "unsupported_url")),
                ("nope", error("invalid_request", "Not a valid link", "invalid_url"))]:
            self.assertEqual(h.call("open_url_external", {"url": url}), (400, payload))
        self.assertEqual(len(self.handed(self.handler_log, len(steps) + 1, wait=1)), len(steps))
        self.assertFalse(os.path.exists(self.manager_log))


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
