#!/usr/bin/python3
"""The account's stored state through the host: renewals racing each other, a sign-out and a
sign-in; account.json as Python's json reads it, damaged, of another shape, and unreadable (a
folder in its place, since the tests run as root); the file's mode from its creation.

    account_state_test.py /path/to/noraltac-testhost
"""

import json
import os
import re
import shutil
import tempfile
import time

import accountlib
from accountlib import (ANN, BILLING, BOB, NOT_SIGNED_IN, REFRESH, AccountCase,
                        iso, session_record)

EMPTY = {"session": None, "delete_at": None, "deletion_sent": None}


class Races(AccountCase):
    def test_twenty_checks_30_seconds_before_expiry_share_one_renewal(self):
        self.session_expiring(30)
        # The renewal takes a while, so that every check is waiting for it.
        self.service.rule(path=REFRESH, delay=1.0)
        pending = [self.background("check_account_deletion") for _ in range(20)]
        results = [p() for p in pending]
        self.assertEqual(results, [(200, {"status": "active", "delete_at": None})] * 20)
        self.assertEqual(self.service.count(REFRESH), 1)
        new_access = self.service.tokens()["access"][-1]
        infos = self.service.requests(BILLING)
        self.assertEqual(len(infos), 20)
        self.assertEqual({accountlib.header(r, "authorization") for r in infos},
                         {"Bearer " + new_access})
        self.assertEqual(self.account_file()["session"]["access_token"], new_access)

    def test_a_sign_out_during_a_renewal_stays_signed_out(self):
        self.session_expiring(30)
        self.service.rule(path=REFRESH, times=1, hold=True)
        check = self.background("check_account_deletion")
        self.service.wait_for(REFRESH, held=True)
        self.assertEqual(self.ok("sign_out"), {"email": None})
        self.service.release()
        self.assertEqual(check(), (400, NOT_SIGNED_IN))
        self.assertEqual(self.account_file(), EMPTY)
        self.assertEqual(self.service.count(BILLING), 0)
        self.fails("send_account_code", None, NOT_SIGNED_IN)

    def test_a_verify_during_a_renewal_keeps_the_verified_session(self):
        self.session_expiring(30)
        self.service.rule(path=REFRESH, times=1, hold=True)
        check = self.background("check_account_deletion")
        self.service.wait_for(REFRESH, held=True)
        self.assertEqual(self.sign_in(ANN), {"email": "Ann@Example.com"})
        verified = dict(self.account_file()["session"])
        self.service.release()
        self.assertEqual(check(), (200, {"status": "active", "delete_at": None}))
        (info,) = self.service.requests(BILLING)
        self.assertEqual(accountlib.header(info, "authorization"),
                         "Bearer " + verified["access_token"])
        self.assertEqual(self.account_file()["session"], verified)

    def test_a_verify_of_another_account_during_a_renewal(self):
        self.session_expiring(30)
        self.service.rule(path=REFRESH, times=1, hold=True)
        check = self.background("check_account_deletion")
        self.service.wait_for(REFRESH, held=True)
        self.assertEqual(self.sign_in(BOB), {"email": BOB})
        verified = dict(self.account_file()["session"])
        self.service.release()
        self.assertEqual(check(), (400, NOT_SIGNED_IN))
        self.assertEqual(self.account_file()["session"], verified)
        self.assertEqual(self.service.count(BILLING), 0)


class AccountFile(AccountCase):
    def restart_on(self, raw):
        self.stop_host()
        self.write_account(raw=raw)
        self.start_host()

    def test_files_that_read_as_signed_out(self):
        live = session_record(self.service.issue(ANN))
        rows = [
            "{not json",
            "",
            json.dumps({"session": {k: v for k, v in live.items() if k != "email"},
                        "delete_at": None, "deletion_sent": None}),
            json.dumps({"session": dict(live, expires_at=str(live["expires_at"])),
                        "delete_at": None, "deletion_sent": None}),
            json.dumps({"session": live, "delete_at": None,
                        "deletion_sent": {"email": ANN}}),
            '{"session": {"access_token": "a", "access_token": "b", "refresh_token": "r",'
            ' "expires_at": 1, "email": "e"}, "delete_at": null, "deletion_sent": null}',
        ]
        for raw in rows:
            with self.subTest(raw=raw[:60]):
                self.restart_on(raw)
                self.fails("send_account_code", None, NOT_SIGNED_IN)
                with open(self.account_path, encoding="utf-8") as f:
                    self.assertEqual(f.read(), raw, "left as it is until the next change")
        self.assertEqual(self.paths(), [])
        self.sign_in(BOB)
        self.assertEqual(self.account_file()["session"]["email"], BOB)

    def test_files_that_read_as_signed_in(self):
        live = session_record(self.service.issue(ANN))
        order = [live["access_token"], live["refresh_token"], live["expires_at"],
                 live["email"]]
        rows = [
            {"session": live, "delete_at": None, "deletion_sent": None},
            {"session": dict(reversed(list(live.items())), extra=1), "delete_at": None,
             "deletion_sent": None, "unknown": [1]},
            {"session": order, "delete_at": "2027-01-31T00:00:00Z",
             "deletion_sent": ["Ann@Example.com", iso(time.time())]},
        ]
        for record in rows:
            with self.subTest(record=record):
                self.restart_on(json.dumps(record))
                self.assertEqual(self.ok("send_account_code"), live["email"])

    def test_an_unreadable_file_is_read_again_before_each_use(self):
        self.sign_in(ANN)
        kept = self.file_bytes()
        self.stop_host()
        os.rename(self.account_path, self.account_path + ".kept")
        os.mkdir(self.account_path)
        self.start_host()
        self.service.reset()
        prefix = "Noral Tac: the account can't be read yet, it is read again before use: "
        deadline = time.monotonic() + 10
        while prefix not in self.host.stderr_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        lines = [l for l in self.host.stderr_text().splitlines() if l.startswith(prefix)]
        self.assertEqual(len(lines), 1, self.host.stderr_text())
        self.assertGreater(len(lines[0]), len(prefix), "the error's text follows")
        self.fails("send_account_code", None, NOT_SIGNED_IN)
        self.assertEqual(self.paths(), [])

        # Changes are refused with the read error and leave the folder alone.
        self.ok("send_sign_in_code", {"email": BOB})
        code = self.service.latest_code(BOB)
        status, answer = self.call("verify_sign_in_code", {"email": BOB, "code": code})
        self.assertEqual(status, 400)
        self.assertEqual(answer["code"], "internal")
        self.assertNotIn("detail", answer)
        self.assertTrue(answer["message"], answer)
        status, answer = self.call("sign_out")
        self.assertEqual((status, answer["code"]), (400, "internal"))
        self.assertTrue(os.path.isdir(self.account_path))
        self.assertEqual(os.listdir(self.account_path), [])

        # Once a file reads, the session is there without a restart.
        os.rmdir(self.account_path)
        os.rename(self.account_path + ".kept", self.account_path)
        self.assertEqual(self.ok("send_account_code"), "Ann@Example.com")
        self.assertEqual(self.file_bytes(), kept)
        self.assertEqual(self.ok("sign_out"), {"email": None})
        self.assertEqual(self.account_file(), EMPTY)

    def test_the_file_and_its_temporary_are_0600_from_creation(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        self.stop_host()
        trace = os.path.join(tempfile.mkdtemp(), "trace")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace))
        # With no umask at all, only the mode given at creation keeps others out.
        old = os.umask(0)
        try:
            self.start_host(wrapper=("strace", "-f", "-qq", "-e", "trace=open,openat,creat,"
                                     "chmod,fchmod,fchmodat,rename,renameat,renameat2",
                                     "-o", trace))
        finally:
            os.umask(old)
        self.sign_in(ANN)
        self.assertEqual(os.stat(self.account_path).st_mode & 0o777, 0o600)
        self.stop_host()
        with open(trace) as f:
            calls = [l for l in f if "account.json" in l]
        creations = [l for l in calls if "O_CREAT" in l or "creat(" in l]
        self.assertTrue(creations, calls)
        for call in creations:
            self.assertIn("account.json.tmp", call)
            self.assertRegex(call, r", 0600\) = \d+", call)
        widened = [l for l in calls if re.search(r"chmod", l) and not re.search(r"0600", l)]
        self.assertEqual(widened, [])


if __name__ == "__main__":
    accountlib.main()
