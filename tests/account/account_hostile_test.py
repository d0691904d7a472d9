#!/usr/bin/python3
"""The account commands against a hostile or broken account service: bodies of 100 MiB and
without end, a service that connects and then says nothing, one that refuses connections, a
redirect to another listener, plain http, deep JSON, extreme expiry times.

    account_hostile_test.py /path/to/noraltac-testhost [CASES...]

The cases that wait out a time-out give their host shorter ones (`--account-timeouts-ms`);
with NT_ACCOUNT_REAL_TIMEOUTS=1 they wait out the program's own 5 s and 15 s, which
account_tests checks are the ones it uses.
"""

import os
import shutil
import socket
import tempfile
import threading
import time

import accountlib
from accountlib import (ANN, BILLING, OTP, REFRESH, VERIFY, AccountCase, AccountService,
                        answered, session_record, unknown_answer)

MIB = 1 << 20
I64_MAX = 2 ** 63 - 1
I64_MIN = -2 ** 63
DEEP = "[" * 200000 + "]" * 200000
# The time to connect and for a whole exchange of the hosts that wait them out.
if os.environ.get("NT_ACCOUNT_REAL_TIMEOUTS") == "1":
    CONNECT_S, TOTAL_S = 5.0, 15.0
    TIMEOUT_FLAGS = ()
else:
    CONNECT_S, TOTAL_S = 2.0, 5.0
    TIMEOUT_FLAGS = ("--account-timeouts-ms", "%d,%d" % (CONNECT_S * 1000, TOTAL_S * 1000))


class CountingListener:
    """A TCP listener that counts connections and closes them at once."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def close(self):
        self.sock.close()


class Hostile(AccountCase):
    def assert_network_error(self, answer, detail):
        self.assertEqual((answer["code"], answer.get("detail")), ("network", detail), answer)
        self.assertTrue(answer["message"])
        self.assertNotIn("127.0.0.1", answer["message"])
        self.assertNotIn(str(self.service.port), answer["message"])

    def test_a_100_mib_body_is_not_read_whole(self):
        token = '{"access_token":"at","refresh_token":"rt","expires_in":3600,"email":"x","pad":"'
        rows = [(VERIFY, "verify_sign_in_code", {"email": ANN, "code": "1"},
                 (400, answered("auth verify", 200))),
                (OTP, "send_sign_in_code", {"email": ANN}, (200, None))]
        for path, command, args, expected in rows:
            with self.subTest(path=path):
                self.service.rule(path=path, times=1, status=200,
                                  big={"size": 100 * MIB, "prefix": token, "suffix": '"}'})
                started = time.monotonic()
                self.assertEqual(self.call(command, args), expected)
                took = time.monotonic() - started
                logged = self.service.requests(path)[-1]
                print("\n  %s: 100 MiB answer refused in %.2f s; the service sent %.1f MiB"
                      % (path, took, logged["bytes_sent"] / MIB))
        self.assertFalse(os.path.exists(self.account_path))

    def test_an_endless_body(self):
        rows = [(VERIFY, "verify_sign_in_code", {"email": ANN, "code": "1"}, 200,
                 (400, answered("auth verify", 200))),
                (OTP, "send_sign_in_code", {"email": ANN}, 502,
                 (400, answered("auth otp", 502)))]
        for path, command, args, status, expected in rows:
            with self.subTest(path=path):
                self.service.rule(path=path, times=1, status=status,
                                  endless={"prefix": '{"access_token":"'})
                started = time.monotonic()
                self.assertEqual(self.call(command, args), expected)
                self.assertLess(time.monotonic() - started, 14, "read no longer than 1 MiB")

    def test_deep_json(self):
        self.service.rule(path=VERIFY, times=1, status=200, raw=DEEP,
                          content_type="application/json")
        self.fails("verify_sign_in_code", {"email": ANN, "code": "1"}, answered("auth verify", 200))
        self.service.rule(path=OTP, times=1, status=400, raw='{"error_code":' + DEEP + "}",
                          content_type="application/json")
        self.fails("send_sign_in_code", {"email": ANN}, answered("auth otp", 400))
        self.sign_in(ANN)
        self.service.rule(path=BILLING, times=1, status=200, raw=DEEP,
                          content_type="application/json")
        self.fails("get_account_deletion", {"code": None}, unknown_answer("delete_info"))
        self.assertTrue(self.host.alive())

    def start_host_with_short_timeouts(self, **kw):
        self.host_flags = TIMEOUT_FLAGS
        self.start_host(**kw)

    def test_a_service_that_connects_and_says_nothing(self):
        self.start_host_with_short_timeouts()
        self.service.rule(path=VERIFY, times=1, stall=True)
        started = time.monotonic()
        status, answer = self.call("verify_sign_in_code", {"email": ANN, "code": "1"})
        took = time.monotonic() - started
        self.assertEqual(status, 400)
        self.assert_network_error(answer, "service_failed")
        self.assertTrue(TOTAL_S - 1 <= took < TOTAL_S + 15, took)
        self.assertFalse(os.path.exists(self.account_path))

    def test_a_deletion_whose_answer_never_comes(self):
        self.start_host_with_short_timeouts()
        self.sign_in(ANN)
        self.service.rule(path=BILLING, times=1, stall=True)
        status, answer = self.call("delete_account", {"when": "now"})
        self.assertEqual((status, answer["code"], answer["detail"]),
                         (400, "network", "deletion_unknown"), answer)
        self.assertTrue(answer["message"].startswith("The deletion's answer did not come: "))
        self.assertEqual(self.account_file()["deletion_sent"]["email"], "Ann@Example.com")
        self.assertIsNotNone(self.account_file()["session"])
        # Unreachable instead: the note goes, the error is passed on.
        self.start_host(service_url="https://127.0.0.1:%d" % accountlib.closed_port())
        status, answer = self.call("delete_account", {"when": "now"})
        self.assertEqual(status, 400)
        self.assert_network_error(answer, "no_connection")
        self.assertIsNone(self.account_file()["deletion_sent"])

    def test_a_refused_connection(self):
        self.start_host(service_url="https://127.0.0.1:%d" % accountlib.closed_port())
        for command, args in (("send_sign_in_code", {"email": ANN}),
                              ("verify_sign_in_code", {"email": ANN, "code": "123456"})):
            with self.subTest(command=command):
                status, answer = self.call(command, args)
                self.assertEqual(status, 400)
                self.assert_network_error(answer, "no_connection")

    def test_a_connection_that_is_never_accepted(self):
        # A full backlog: the kernel drops further handshakes, so connecting hangs.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        self.addCleanup(listener.close)
        filler = socket.create_connection(listener.getsockname())
        self.addCleanup(filler.close)
        self.start_host_with_short_timeouts(service_url="https://127.0.0.1:%d" % listener.getsockname()[1])
        started = time.monotonic()
        status, answer = self.call("send_sign_in_code", {"email": ANN})
        took = time.monotonic() - started
        self.assertEqual(status, 400)
        self.assert_network_error(answer, "no_connection")
        self.assertTrue(CONNECT_S - 0.5 <= took < CONNECT_S + 9, took)

    def test_a_refused_connection_for_a_signed_in_account(self):
        self.signed_in_as(ANN)
        self.start_host(service_url="https://127.0.0.1:%d" % accountlib.closed_port())
        for command in ("check_account_deletion", "get_account_deletion", "send_account_code"):
            with self.subTest(command=command):
                status, answer = self.call(command, {"code": None} if "get" in command else None)
                self.assertEqual(status, 400)
                self.assert_network_error(answer, "no_connection")
        self.assertIsNotNone(self.account_file()["session"])

    def test_a_redirect_is_an_answer_and_not_followed(self):
        with AccountService(accountlib.CERTS, users=("Ann@Example.com",)) as elsewhere:
            for path, command, args, expected in (
                    (OTP, "send_sign_in_code", {"email": ANN}, answered("auth otp", 302)),
                    (VERIFY, "verify_sign_in_code", {"email": ANN, "code": "1"},
                     answered("auth verify", 302))):
                with self.subTest(path=path):
                    self.service.rule(path=path, times=1, status=302,
                                      headers={"Location": elsewhere.url + path})
                    self.fails(command, args, expected)
            self.sign_in(ANN)
            self.service.rule(path=BILLING, times=1, status=302,
                              headers={"Location": elsewhere.url + BILLING})
            self.fails("get_account_deletion", {"code": None},
                       accountlib.error("network", "billing answered 302", "service_failed"))
            self.assertEqual(elsewhere.requests(), [])

    def test_plain_http_is_not_used(self):
        listener = CountingListener()
        self.addCleanup(listener.close)
        self.start_host(service_url="http://127.0.0.1:%d" % listener.port)
        status, answer = self.call("send_sign_in_code", {"email": ANN})
        self.assertEqual((status, answer["code"]), (400, "network"), answer)
        self.assertEqual(listener.connections, 0)

    def test_a_certificate_of_another_authority(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        other = accountlib.make_certificates(folder)
        self.start_host(ca=other.ca)
        status, answer = self.call("send_sign_in_code", {"email": ANN})
        self.assertEqual((status, answer["code"]), (400, "network"), answer)
        print("\n  another authority's certificate: %r" % answer)
        self.assertEqual(self.service.requests(), [])

    def test_extreme_stored_expiries(self):
        for expires_at, renews in ((I64_MIN, True), (I64_MAX, False), (I64_MIN + 59, True)):
            with self.subTest(expires_at=expires_at):
                self.stop_host()
                self.write_account(session_record(self.service.issue(ANN), expires_at=expires_at))
                self.start_host()
                self.service.reset()
                self.assertEqual(self.ok("check_account_deletion"),
                                 {"status": "active", "delete_at": None})
                self.assertEqual(self.service.count(REFRESH), 1 if renews else 0)


if __name__ == "__main__":
    accountlib.main()
