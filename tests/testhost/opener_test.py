#!/usr/bin/python3
"""The reveal and open commands through the real opener, run inside a private session
bus (dbus-run-session): a stand-in file manager owns org.freedesktop.FileManager1 and a
recording .desktop handler, made the default for folders and web links through a
temporary XDG_DATA_HOME, writes every URI it is started with.

    dbus-run-session -- opener_test.py /path/to/noraltac-testhost
"""

import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import testhost_test  # noqa: E402

# Guards against a hang only.
WAIT_SECONDS = 30


def file_uri(path):
    return "file://" + urllib.parse.quote(str(path))


class Desktop:
    """The temporary desktop: handler, its log, the file manager stand-in."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory()
        root = pathlib.Path(self.folder.name)
        self.handler_log = root / "handler.log"
        self.manager_log = root / "manager.log"
        data = root / "data-home"
        apps = data / "applications"
        apps.mkdir(parents=True)
        recorder = root / "recorder"
        # GIO starts the handler with the path of a local folder and the URI of a link.
        recorder.write_text("#!/bin/sh\nfor a in \"$@\"; do printf '%%s\\n' \"$a\" >> '%s'; done\n"
                            % self.handler_log)
        recorder.chmod(0o755)
        (apps / "recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%U\n"
            "MimeType=inode/directory;x-scheme-handler/http;x-scheme-handler/https;\n"
            % recorder)
        (apps / "mimeapps.list").write_text(
            "[Default Applications]\ninode/directory=recorder.desktop\n"
            "x-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n")
        config = root / "config-home"
        config.mkdir()
        os.environ["XDG_DATA_HOME"] = str(data)
        os.environ["XDG_CONFIG_HOME"] = str(config)
        # No desktop of the machine running the tests may answer instead.
        os.environ.pop("XDG_CURRENT_DESKTOP", None)
        os.environ["GIO_USE_VFS"] = "local"
        self.manager = None

    def start_file_manager(self):
        self.manager = subprocess.Popen(
            ["/usr/bin/python3", str(HERE / "file_manager_stand_in.py"), str(self.manager_log)],
            stdout=subprocess.PIPE, text=True)
        assert self.manager.stdout.readline() == "ready\n"

    def stop_file_manager(self):
        if self.manager is not None:
            self.manager.kill()
            self.manager.wait()
            self.manager.stdout.close()
            self.manager = None

    def close(self):
        self.stop_file_manager()
        self.folder.cleanup()

    @staticmethod
    def _take(path, count):
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            lines = path.read_text().splitlines() if path.exists() else []
            if len(lines) >= count or time.monotonic() > deadline:
                if path.exists():
                    path.unlink()
                return lines
            time.sleep(0.05)

    def handler_received(self, count=1):
        return self._take(self.handler_log, count)

    def manager_received(self, count=2):
        return self._take(self.manager_log, count)

    def nothing_received(self):
        # A handler that was started would have written by the time the command answered
        # and a short wait passed.
        time.sleep(0.5)
        return not self.handler_log.exists() and not self.manager_log.exists()


class OpenerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.desktop.start_file_manager()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def setUp(self):
        self.host = testhost_test.Host()
        with self.host.open_events() as events:
            while self.host.call("get_library_status")[1]["state"] != "ready":
                self.host.wait_ready(events)
        self.data = pathlib.Path(self.host.folder.name).resolve()

    def tearDown(self):
        self.host.close()

    def test_links_open_in_their_parsed_form(self):
        cases = [
            ("https://example.com/", "https://example.com/"),
            ("  HTTPS://Example.COM/a b?q=1#top ", "https://example.com/a%20b?q=1#top"),
            ("http://xn--nxasmq6b.example/%7Euser", "http://xn--nxasmq6b.example/%7Euser"),
        ]
        for given, opened in cases:
            with self.subTest(given=given):
                self.assertEqual(self.host.call("open_url_external", {"url": given}), (200, None))
                self.assertEqual(self.desktop.handler_received(), [opened])

    def test_refused_links_open_nothing(self):
        unsupported = {"code": "invalid_request",
                       "message": "Only HTTP and HTTPS links are supported",
                       "detail": "unsupported_url"}
        invalid = {"code": "invalid_request", "message": "Not a valid link",
                   "detail": "invalid_url"}
        cases = [
            ("mailto:someone@example.com", unsupported),
            ("ftp://files.example/", unsupported),
            ("https://example.com/" + "a" * 8200, unsupported),
            ("example.com", invalid),
            ("", invalid),
        ]
        for given, error in cases:
            with self.subTest(given=given[:40]):
                self.assertEqual(self.host.call("open_url_external", {"url": given}), (400, error))
        self.assertTrue(self.desktop.nothing_received())

    def test_library_places_open_as_folders(self):
        backups = self.data / "backups"
        # The first round of upkeep may have made the folder already; the reveal makes it
        # when it is missing.
        shutil.rmtree(backups, ignore_errors=True)
        self.assertEqual(self.host.call("reveal_library_place", {"place": "data"}), (200, None))
        self.assertEqual(self.desktop.handler_received(), [str(self.data)])
        # The backups folder is made on the first reveal.
        self.assertEqual(self.host.call("reveal_library_place", {"place": "backups"}),
                         (200, None))
        self.assertTrue(backups.is_dir())
        self.assertEqual(self.desktop.handler_received(), [str(backups)])
        # While the library is open there is no copy to point at: the folder opens.
        self.assertEqual(self.host.call("reveal_library_place", {"place": "backup"}),
                         (200, None))
        self.assertEqual(self.desktop.handler_received(), [str(backups)])
        self.assertEqual(self.host.call("reveal_offline_folder"), (200, None))
        self.assertTrue((self.data / "offline").is_dir())
        self.assertEqual(self.desktop.handler_received(), [str(self.data / "offline")])
        self.assertTrue(self.desktop.nothing_received())

    def test_nothing_exported_yet(self):
        self.assertEqual(self.host.call("reveal_export"),
                         (400, {"code": "not_found", "message": "Nothing was exported yet",
                                "detail": "nothing_exported"}))
        self.assertTrue(self.desktop.nothing_received())


class FailedLibraryTest(unittest.TestCase):
    """A library whose update failed names the copy made before it, which the file
    manager shows selected; without a file manager its folder opens."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def failed_host(self):
        host = testhost_test.Host()
        with host.open_events() as events:
            while host.call("get_library_status")[1]["state"] != "ready":
                host.wait_ready(events)
        folder = tempfile.mkdtemp()
        data = pathlib.Path(host.folder.name)
        # Keep the library: closing the host removes its folder.
        library = pathlib.Path(folder) / "noraltac.db"
        host.process.kill()
        host.process.wait()
        source = sqlite3.connect(data / "noraltac.db")
        target = sqlite3.connect(library)
        source.backup(target)
        source.close()
        # An old schema number over today's tables: the first update step finds its
        # table made already and fails, after the copy before it was written.
        target.execute("PRAGMA user_version = 8")
        target.close()
        host.close()
        host = HostOn(folder)
        status = host.call("get_library_status")[1]
        while status["state"] == "opening":
            time.sleep(0.05)
            status = host.call("get_library_status")[1]
        self.assertEqual(status["state"], "failed", status)
        self.assertIsNotNone(status.get("backup"), status)
        return host, pathlib.Path(status["backup"])

    def test_the_copy_is_shown_selected(self):
        self.desktop.start_file_manager()
        try:
            host, copy = self.failed_host()
            try:
                self.assertTrue(copy.is_file())
                self.assertEqual(host.call("reveal_library_place", {"place": "backup"}),
                                 (200, None))
                self.assertEqual(self.desktop.manager_received(), [file_uri(copy), "--"])
                self.assertTrue(self.desktop.nothing_received())
            finally:
                host.close()
        finally:
            self.desktop.stop_file_manager()

    def test_without_a_file_manager_the_folder_opens(self):
        host, copy = self.failed_host()
        try:
            self.assertEqual(host.call("reveal_library_place", {"place": "backup"}), (200, None))
            self.assertEqual(self.desktop.handler_received(), [str(copy.parent)])
            self.assertTrue(self.desktop.nothing_received())
        finally:
            host.close()


class McpSetupTest(unittest.TestCase):
    """The tool server program is looked for beside the running program: a host started
    from a folder of its own (a hard link, so the program's own path is that folder)
    reports it missing, then present."""

    def test_installed_follows_the_program_beside_the_host(self):
        program = pathlib.Path(testhost_test.HOST_PROGRAM).resolve()
        with tempfile.TemporaryDirectory(dir=program.parent) as folder:
            linked = pathlib.Path(folder) / "noraltac-testhost"
            os.link(program, linked)
            real = testhost_test.HOST_PROGRAM
            testhost_test.HOST_PROGRAM = str(linked)
            try:
                host = testhost_test.Host()
            finally:
                testhost_test.HOST_PROGRAM = real
            try:
                server = pathlib.Path(folder) / "noraltac-mcp"
                status, setup = host.call("get_mcp_setup")
                self.assertEqual(status, 200)
                self.assertEqual(setup["server"], str(server))
                self.assertFalse(setup["installed"])
                self.assertEqual(setup["codex"], 'codex mcp add noral-tac -- "%s"' % server)
                server.write_text("#!/bin/sh\n")
                status, setup = host.call("get_mcp_setup")
                self.assertTrue(setup["installed"])
                self.assertEqual(json.loads(setup["json"]),
                                 {"mcpServers": {"noral-tac": {"command": str(server)}}})
            finally:
                host.close()


class HostOn(testhost_test.Host):
    """A host on a data folder made beforehand; the folder goes when the host closes."""

    def __init__(self, folder):
        class Kept:
            name = folder

            @staticmethod
            def cleanup():
                import shutil
                shutil.rmtree(folder, ignore_errors=True)

        real = tempfile.TemporaryDirectory
        tempfile.TemporaryDirectory = lambda: Kept()
        try:
            super().__init__()
        finally:
            tempfile.TemporaryDirectory = real


if __name__ == "__main__":
    testhost_test.HOST_PROGRAM = sys.argv.pop(1)
    unittest.main()
