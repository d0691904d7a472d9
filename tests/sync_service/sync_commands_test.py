#!/usr/bin/python3
"""The sync commands' refusals through the test host, each with its exact payload, and the
commands that work on this computer alone (names, notices) as a new user meets them.

    sync_commands_test.py /path/to/noraltac-testhost
"""

import errno
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "account"))
import accountlib  # noqa: E402
from accountlib import ANN, NOT_SIGNED_IN, WRONG_CODE, AccountCase, Host, error, no_bus_env  # noqa: E402

NOT_RUNNING = error("invalid_request", "Sync is not running")
SYNC_OFF = error("invalid_request", "Sync is off")
NOT_AN_ID = error("invalid_request", "Not a device id")
NO_NAME = error("invalid_request", "A device needs a name")
NO_SERVICE = error("invalid_request", "This build has no sync service")
OPENING = error("database_busy", "The library is still opening", "library_opening")
OTHER = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b"
STARTED_OVER = {"kind": "started_over", "id": "started-over-3", "by": OTHER, "by_name": None,
                "at": "2024-01-01T00:00:00Z"}


def relay_flags():
    return ("--sync-relay", "ws://127.0.0.1:%d/v1/sync" % accountlib.closed_port())


def block_writes(folder, name):
    """A folder with something in it where the file's temporary copy goes: its writes fail."""
    os.makedirs(os.path.join(folder, name[:-len(".json")] + ".json.tmp", "in-the-way"))


def unblock(folder, name):
    shutil.rmtree(os.path.join(folder, name[:-len(".json")] + ".json.tmp"))


def write(folder, name, text):
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write(text)


def read_json(folder, name):
    with open(os.path.join(folder, name), encoding="utf-8") as f:
        return json.load(f)


# A temporary copy cannot be made where one stands already: the system's own text.
CANNOT_WRITE = error("internal", os.strerror(errno.EEXIST))


class Refusals(unittest.TestCase):
    """The rows that need no account."""

    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.addCleanup(self.data.cleanup)
        self.folder = self.data.name

    def host(self, *flags, ready=True):
        host = Host(accountlib.HOST_PROGRAM, *flags, data_dir=self.folder, env=no_bus_env())
        self.addCleanup(host.close)
        if ready:
            host.wait_ready()
        return host

    def test_without_a_relay_or_a_library(self):
        host = self.host()
        self.assertEqual(host.call("enable_sync", {"name": "Desk"}), (400, NO_SERVICE))
        host.close()
        # The library waits for the first event stream, which this case never opens.
        host = self.host(*relay_flags(), "--hold-library", ready=False)
        for args in ({}, {"name": None}, {"name": "Desk"}):
            self.assertEqual(host.call("enable_sync", args), (400, OPENING))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "sync.json")))

    def test_rows_without_a_client(self):
        host = self.host(*relay_flags())
        own = host.ok("get_sync_status")["device"]["id"]
        rows = [
            ("join_sync_again", {}, NOT_RUNNING),
            ("start_over", {"code": "123456"}, SYNC_OFF),
            ("sync_now", {}, SYNC_OFF),
            ("request_main", {}, NOT_RUNNING),
            ("answer_main_request", {"allow": True}, NOT_RUNNING),
            ("answer_main_request", {"allow": False}, NOT_RUNNING),
            ("rename_device", {"device": OTHER, "name": "Other"}, NOT_RUNNING),
            ("rename_device", {"device": OTHER, "name": " \t "}, NO_NAME),
            ("rename_device", {"device": own, "name": ""}, NO_NAME),
            ("send_start_over_code", {}, NOT_SIGNED_IN),
        ]
        for command in ("approve_device", "reject_device", "remove_device"):
            rows.append((command, {"device": OTHER}, NOT_RUNNING))
            rows.append((command, {"device": OTHER.upper()}, NOT_RUNNING))
            for text in ("", "x", OTHER[:-1], OTHER + "0", "g" + OTHER[1:]):
                rows.append((command, {"device": text}, NOT_AN_ID))
        for text in ("", "nope", OTHER[:-1]):
            rows.append(("rename_device", {"device": text, "name": "Name"}, NOT_AN_ID))
        for command, args, expected in rows:
            with self.subTest(command=command, args=args):
                self.assertEqual(host.call(command, args), (400, expected))
        # None of them changed anything.
        names = sorted(n for n in os.listdir(self.folder) if n.startswith("sync"))
        self.assertEqual(names, ["sync.log"])

        # Sync on, still nobody signed in: start over needs the account first.
        host.close()
        write(self.folder, "sync.json", '{"enabled": true}')
        host = self.host(*relay_flags())
        self.assertEqual(host.call("start_over", {"code": "123456"}), (400, NOT_SIGNED_IN))
        self.assertEqual(host.call("join_sync_again"), (400, NOT_RUNNING))

    def test_state_files_that_cannot_be_written(self):
        write(self.folder, "sync-notices.json", json.dumps({"list": [STARTED_OVER]}))
        host = self.host(*relay_flags())
        own = host.ok("get_sync_status")["device"]["id"]
        block_writes(self.folder, "sync.json")
        for command in ("enable_sync", "disable_sync"):
            with self.subTest(command=command):
                self.assertEqual(host.call(command, {}), (400, CANNOT_WRITE))
        self.assertFalse(host.ok("get_sync_status")["enabled"])
        unblock(self.folder, "sync.json")

        block_writes(self.folder, "sync-device.json")
        self.assertEqual(host.call("rename_device", {"device": own, "name": "Laptop"}),
                         (400, CANNOT_WRITE))
        unblock(self.folder, "sync-device.json")

        block_writes(self.folder, "sync-notices.json")
        self.assertEqual(host.call("dismiss_sync_notice", {"id": "started-over-3"}),
                         (400, CANNOT_WRITE))
        # Gone in memory all the same; the file keeps it.
        self.assertEqual(host.ok("get_sync_status")["notices"], [])
        self.assertEqual(read_json(self.folder, "sync-notices.json")["list"][0]["id"], "started-over-3")

    def test_names_and_notices_on_this_computer(self):
        write(self.folder, "sync-notices.json", json.dumps({"list": [STARTED_OVER]}))
        write(self.folder, "sync.json", '{"enabled": true}')
        host = self.host(*relay_flags())
        own = host.ok("get_sync_status")["device"]["id"]
        # This device, no client: renamed locally, the record answered.
        renamed = host.ok("rename_device", {"device": own, "name": "  Desk top  "})
        self.assertEqual(renamed["device"]["name"], "Desk top")
        self.assertEqual(renamed["device"]["id"], own)
        long_name = "\u00e9" * 200
        self.assertEqual(host.ok("rename_device", {"device": own, "name": long_name})["device"]["name"],
                         "\u00e9" * 128)
        host.close()
        host = self.host(*relay_flags())
        self.assertEqual(host.ok("get_sync_status")["device"]["name"], "\u00e9" * 128)
        # A notice id that matches nothing changes nothing and writes nothing.
        before = os.stat(os.path.join(self.folder, "sync-notices.json")).st_mtime_ns
        self.assertEqual(host.ok("dismiss_sync_notice", {"id": "Started-over-3"})["notices"],
                         [STARTED_OVER])
        self.assertEqual(os.stat(os.path.join(self.folder, "sync-notices.json")).st_mtime_ns, before)
        self.assertEqual(host.ok("dismiss_sync_notice", {"id": "started-over-3"})["notices"], [])
        self.assertEqual(read_json(self.folder, "sync-notices.json")["list"], [])


class StartOverCodes(AccountCase):
    """The start-over codes against the account service stand-in."""

    # No relay: no client can start, so a good code is always kept for the next one.
    def test_codes(self):
        self.sign_in()
        # Sync off: refused before the code goes anywhere.
        self.service.reset()
        self.fails("start_over", {"code": "123456"}, SYNC_OFF)
        self.assertEqual(self.paths(), [])
        self.assertEqual(self.ok("send_start_over_code"), "Ann@Example.com")
        self.sync_on()
        self.fails("start_over", {"code": "000000"}, WRONG_CODE)
        # A good code with no client and no stop reason: kept for the next client.
        self.ok("send_start_over_code")
        code = self.service.latest_code(ANN)
        status = self.ok("start_over", {"code": code})
        self.assertIsNone(status["error"])
        self.wait_until("the kept sign-in", lambda: (
            " start over: signed in again, kept for the next client (stop none)\n" in self.sync_log()))


def main():
    accountlib.setup(sys.argv)
    try:
        unittest.main(verbosity=2, warnings="ignore")
    finally:
        accountlib._folder.cleanup()


if __name__ == "__main__":
    main()
