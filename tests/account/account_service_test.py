#!/usr/bin/python3
"""The account service stand-in by itself, through urllib: what the end-to-end tests rely on
it to do (codes, rotation, refusals, the deletion function, scripted and held answers).

    account_service_test.py
"""

import json
import os
import ssl
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import jwt

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "account_service"))
from mock_client import TEST_KEY, AccountService, header, make_certificates  # noqa: E402

CERTS = None


def setUpModule():
    global CERTS, _folder
    _folder = tempfile.TemporaryDirectory()
    CERTS = make_certificates(os.path.join(_folder.name, "tls"))


def tearDownModule():
    _folder.cleanup()


class StandIn(unittest.TestCase):
    def setUp(self):
        self.service = AccountService(CERTS, users=["Ann@Example.com", "bob@example.com"])
        self.addCleanup(self.service.close)
        self.context = ssl.create_default_context(cafile=CERTS.ca)

    def post(self, path, body=None, key=TEST_KEY, bearer=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.service.url + path, data=data, method="POST")
        request.add_header("Content-Type", "application/json")
        if key is not None:
            request.add_header("apikey", key)
        if bearer is not None:
            request.add_header("Authorization", "Bearer " + bearer)
        try:
            with urllib.request.urlopen(request, context=self.context, timeout=timeout) as r:
                raw = r.read()
                return r.status, json.loads(raw) if raw else None
        except urllib.error.HTTPError as e:
            raw = e.read()
            try:
                return e.code, json.loads(raw) if raw else None
            except ValueError:
                return e.code, raw

    def sign_in(self, email="ann@example.com"):
        self.assertEqual(self.post("/auth/v1/otp", {"create_user": False, "email": email}),
                         (200, {}))
        code = self.service.latest_code(email)
        status, answer = self.post("/auth/v1/verify",
                                   {"email": email, "token": code, "type": "email"})
        self.assertEqual(status, 200, answer)
        return answer

    def test_a_mailed_code_signs_in_once_with_a_jwt_for_the_account(self):
        answer = self.sign_in()
        self.assertEqual(answer["user"]["email"], "Ann@Example.com")
        self.assertNotIn("email", answer)
        claims = jwt.decode(answer["access_token"], options={"verify_signature": False})
        self.assertEqual(claims["sub"], answer["user"]["id"])
        self.assertEqual(claims["exp"], answer["expires_at"])
        self.assertAlmostEqual(answer["expires_at"], time.time() + 3600, delta=5)
        letter = self.service.mailbox()[-1]
        self.assertEqual(letter["to"], "ann@example.com")
        code = letter["code"]
        # The code is spent.
        self.assertEqual(self.post("/auth/v1/verify", {"email": "ann@example.com",
                                                        "token": code, "type": "email"})[0], 403)

    def test_refusals_of_the_code_calls(self):
        cases = [
            ("/auth/v1/otp", {"create_user": False, "email": "ann@example.com"}, "wrong-key",
             401, None),
            ("/auth/v1/otp", {"create_user": False, "email": "nobody@example.com"}, TEST_KEY,
             400, "user_not_found"),
            ("/auth/v1/verify", {"email": "ann@example.com", "token": "000000", "type": "email"},
             TEST_KEY, 403, "otp_expired"),
            ("/auth/v1/token?grant_type=refresh_token", {"refresh_token": "made-up"}, TEST_KEY,
             400, "refresh_token_not_found"),
        ]
        for path, body, key, status, code in cases:
            with self.subTest(path=path, status=status):
                got_status, answer = self.post(path, body, key=key)
                self.assertEqual(got_status, status)
                if code:
                    self.assertEqual(answer["error_code"], code)
        self.assertEqual(self.service.mailbox(), [])

    def test_codes_past_the_rate_are_refused_429(self):
        self.service.settings(otp_limit=2)
        body = {"create_user": False, "email": "bob@example.com"}
        self.assertEqual([self.post("/auth/v1/otp", body)[0] for _ in range(3)], [200, 200, 429])
        self.assertEqual(len(self.service.mailbox()), 2)

    def test_refresh_tokens_rotate_and_a_reused_one_ends_the_session(self):
        first = self.sign_in()
        path = "/auth/v1/token?grant_type=refresh_token"
        status, second = self.post(path, {"refresh_token": first["refresh_token"]})
        self.assertEqual(status, 200)
        self.assertNotEqual(second["refresh_token"], first["refresh_token"])
        status, answer = self.post(path, {"refresh_token": first["refresh_token"]})
        self.assertEqual((status, answer["error_code"]), (400, "refresh_token_already_used"))
        # Reuse ends the session: its newest token is refused too.
        status, answer = self.post(path, {"refresh_token": second["refresh_token"]})
        self.assertEqual(status, 400)

    def test_the_deletion_function(self):
        session = self.sign_in()
        token = session["access_token"]
        self.service.user("ann@example.com", can_wait=True, wait_until="2027-01-31T00:00:00Z")
        billing = "/functions/v1/billing"
        self.assertEqual(self.post(billing, {"action": "delete_info"}, key=None, bearer=token),
                         (200, {"email": "Ann@Example.com", "can_wait": True,
                                "wait_until": "2027-01-31T00:00:00Z", "scheduled": None}))
        self.assertEqual(self.post(billing, {"action": "delete_info"}, key=None), (401, {
            "msg": "Invalid JWT: no bearer token"}))
        self.assertEqual(
            self.post(billing, {"action": "delete_account", "when": "period_end"}, key=None,
                      bearer=token),
            (200, {"status": "scheduled", "delete_at": "2027-01-31T00:00:00Z"}))
        self.assertEqual(self.post(billing, {"action": "delete_cancel"}, key=None, bearer=token),
                         (200, {"status": "kept", "delete_at": None}))
        for fields, status, body in [({"review": True}, 403, {"error": "review"}),
                                     ({"review": False, "payments": "pending"}, 409,
                                      {"error": "payments", "pending": True}),
                                     ({"payments": "failed"}, 502,
                                      {"error": "payments", "pending": False})]:
            self.service.user("ann@example.com", **fields)
            self.assertEqual(self.post(billing, {"action": "delete_account", "when": "now"},
                                       key=None, bearer=token), (status, body))
        self.service.user("ann@example.com", payments=None, can_wait=False)
        self.assertEqual(self.post(billing, {"action": "delete_account", "when": "period_end"},
                                   key=None, bearer=token), (400, {"error": "when"}))
        # Eleven minutes after the sign-in the function wants a fresh one; a refresh keeps the
        # sign-in's age.
        self.service.advance(660)
        status, renewed = self.post("/auth/v1/token?grant_type=refresh_token",
                                    {"refresh_token": session["refresh_token"]})
        self.assertEqual(status, 200)
        self.assertEqual(self.post(billing, {"action": "delete_info"}, key=None,
                                   bearer=renewed["access_token"]), (403, {"error": "fresh"}))
        fresh = self.sign_in()
        self.assertEqual(self.post(billing, {"action": "delete_account", "when": "now"},
                                   key=None, bearer=fresh["access_token"]),
                         (200, {"status": "deleted", "delete_at": None}))
        self.assertEqual(self.post("/auth/v1/otp", {"create_user": False,
                                                    "email": "ann@example.com"})[0], 400)
        self.assertEqual(self.post(billing, {"action": "delete_info"}, key=None,
                                   bearer=fresh["access_token"]), (403, {"error": "session"}))

    def test_logout_ends_the_session(self):
        session = self.sign_in()
        self.assertEqual(self.post("/auth/v1/logout?scope=local", bearer=session["access_token"]),
                         (204, None))
        self.assertEqual(self.post("/auth/v1/token?grant_type=refresh_token",
                                   {"refresh_token": session["refresh_token"]})[0], 400)

    def test_scripted_answers_and_the_log(self):
        self.service.rule(path="/auth/v1/otp", times=1, status=502, raw="<html>down</html>")
        self.service.rule(path="/functions/v1/billing", body_has={"action": "delete_cancel"},
                          status=200, body={"status": "deleted"})
        body = {"create_user": False, "email": "bob@example.com"}
        status, raw = self.post("/auth/v1/otp", body)
        self.assertEqual((status, raw), (502, b"<html>down</html>"))
        self.assertEqual(self.post("/auth/v1/otp", body), (200, {}))
        self.assertEqual(self.post("/functions/v1/billing", {"action": "delete_cancel"}),
                         (200, {"status": "deleted"}))
        logged = self.service.requests("/auth/v1/otp")
        self.assertEqual([r["status"] for r in logged], [502, 200])
        self.assertEqual(json.loads(logged[0]["body"]), body)
        self.assertEqual(header(logged[0], "APIKEY"), TEST_KEY)
        self.assertEqual(self.service.requests("/_mock/requests"), [])

    def test_a_held_answer_waits_for_its_release_and_is_worked_out_on_arrival(self):
        session = self.sign_in()
        path = "/auth/v1/token?grant_type=refresh_token"
        self.service.rule(path=path, times=1, hold=True)
        result = {}
        thread = threading.Thread(target=lambda: result.update(
            answer=self.post(path, {"refresh_token": session["refresh_token"]})))
        thread.start()
        self.service.wait_for(path, held=True)
        # Worked out already: the token is spent while the answer waits.
        self.assertEqual(self.post(path, {"refresh_token": session["refresh_token"]})[0], 400)
        self.assertTrue(thread.is_alive())
        self.assertEqual(self.service.release(), 1)
        thread.join(10)
        self.assertEqual(result["answer"][0], 200)

    def test_stalls_big_and_endless_bodies(self):
        self.service.rule(path="/auth/v1/otp", times=1, stall=True)
        started = time.monotonic()
        with self.assertRaises(OSError):
            self.post("/auth/v1/otp", {}, timeout=1)
        self.assertLess(time.monotonic() - started, 5)
        self.service.rule(path="/auth/v1/verify", times=1,
                          big={"size": 3 << 20, "prefix": '{"a":"', "suffix": '"}'})
        status, answer = self.post("/auth/v1/verify", {})
        self.assertEqual((status, len(answer["a"])), (200, (3 << 20) - 8))
        self.service.rule(path="/auth/v1/verify", times=1, endless={"prefix": "["})
        request = urllib.request.Request(self.service.url + "/auth/v1/verify", data=b"{}")
        with urllib.request.urlopen(request, context=self.context, timeout=10) as r:
            self.assertEqual(len(r.read(1 << 20)), 1 << 20)
        self.service.wait_for("/auth/v1/verify", 2)
        deadline = time.monotonic() + 10
        while not self.service.requests("/auth/v1/verify")[-1]["client_left"]:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main(verbosity=2)
