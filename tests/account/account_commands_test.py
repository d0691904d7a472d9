#!/usr/bin/python3
"""The eight account commands end to end: noraltac-testhost against the account service
stand-in over HTTPS with the test CA. Each case checks the command's answer (the exact error
payload where it fails), the requests the service saw (paths, headers, bodies), account.json
as Python's json reads it, and that no event was emitted.

    account_commands_test.py /path/to/noraltac-testhost
"""

import json
import os
import time

import accountlib
from accountlib import (ANN, BAD_EMAIL, BILLING, BOB, GONE_AFTER_DELETION, LOGOUT,
                        NO_ACCOUNT, NOT_SIGNED_IN, OTP, REFRESH, SIGNED_OUT_PHASE,
                        TOO_MANY_ASKED, TOO_MANY_TRIED,
                        VERIFY, WRONG_CODE, AccountCase, answered, error, header, iso,
                        unknown_answer, wait_until_second_starts)

I64_MAX = 2 ** 63 - 1
I64_MIN = -2 ** 63


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def otp_body(email):
    return compact({"create_user": False, "email": email})


def did_not_come(inner):
    return error("network", "The deletion's answer did not come: " + inner, "deletion_unknown")


def token_answer(**members):
    answer = {"access_token": "at-1", "refresh_token": "rt-1", "expires_in": 3600,
              "user": {"email": "Ann@Example.com"}}
    for name, value in members.items():
        if value is None:
            answer.pop(name, None)
        else:
            answer[name] = value
    return answer


class SignIn(AccountCase):
    def test_the_mailed_code_signs_in_and_the_session_outlives_a_restart(self):
        started = int(time.time())
        self.assertEqual(self.sign_in(ANN, typed=" ann@example.com\t"),
                         {"email": "Ann@Example.com"})
        ended = int(time.time())
        code = self.service.latest_code(ANN)
        otp, verify = self.service.requests()
        self.assert_auth_request(otp, OTP, otp_body(ANN))
        self.assert_auth_request(verify, VERIFY,
                                 compact({"email": ANN, "token": code, "type": "email"}))
        issued = self.service.tokens()
        stored = self.account_file()
        self.assertEqual(stored["delete_at"], None)
        self.assertEqual(stored["deletion_sent"], None)
        session = stored["session"]
        self.assertEqual(list(session), ["access_token", "refresh_token", "expires_at", "email"])
        self.assertEqual((session["access_token"], session["refresh_token"], session["email"]),
                         (issued["access"][0], issued["refresh"][0], "Ann@Example.com"))
        self.assertTrue(started + 3600 <= session["expires_at"] <= ended + 3600)
        self.assertTrue(self.file_bytes().startswith(b'{\n  "'), "pretty-printed, two spaces")

        self.start_host()
        self.service.reset()
        self.assertEqual(self.ok("send_account_code"), "Ann@Example.com")
        (otp,) = self.service.requests()
        self.assert_auth_request(otp, OTP, otp_body("Ann@Example.com"))
        self.assertEqual(self.account_file(), stored)

    def test_send_sign_in_code(self):
        long_ok = "a" * 242 + "@example.com"
        rows = [
            # typed, scripted otp answer, the command's error (None: it answers null), the
            # address sent (None: nothing is sent)
            (" \tann@example.com\t", None, None, ANN),
            ("\u3000ann@example.com\u00a0\u2003", None, None, ANN),
            ("Ann@Example.com", None, None, "Ann@Example.com"),
            ("a@b.c", None, BAD_EMAIL, None),
            ("@example.com", None, BAD_EMAIL, None),
            ("ann@example", None, BAD_EMAIL, None),
            ("ann@.com", None, BAD_EMAIL, None),
            ("a@b@example.com", None, BAD_EMAIL, None),
            ("ann smith@example.com", None, BAD_EMAIL, None),
            ("ann\u00a0smith@example.com", None, BAD_EMAIL, None),
            ("", None, BAD_EMAIL, None),
            ("a" + long_ok, None, BAD_EMAIL, None),
            (long_ok, None, NO_ACCOUNT, long_ok),
            ("\u00e9" * 242 + "@example.com", None, NO_ACCOUNT, "\u00e9" * 242 + "@example.com"),
            ("nobody@example.com", None, NO_ACCOUNT, "nobody@example.com"),
            (ANN, {"status": 400, "body": {"error_code": "otp_disabled"}}, NO_ACCOUNT, ANN),
            (ANN, {"status": 400, "body": {"error_code": "signup_disabled"}}, NO_ACCOUNT, ANN),
            (ANN, {"status": 422, "body": None}, NO_ACCOUNT, ANN),
            (ANN, {"status": 422, "body": {"error_code": "whatever"}}, NO_ACCOUNT, ANN),
            (ANN, {"status": 400, "body": {"code": "user_not_found"}}, NO_ACCOUNT, ANN),
            (ANN, {"status": 400, "body": {"error_code": 7, "code": "otp_disabled"}},
             NO_ACCOUNT, ANN),
            (ANN, {"status": 429, "body": {}}, TOO_MANY_ASKED, ANN),
            (ANN, {"status": 400, "body": {"error_code": "over_email_send_rate_limit"}},
             TOO_MANY_ASKED, ANN),
            (ANN, {"status": 400, "body": {"code": 400, "msg": "bad"}}, answered("auth otp", 400),
             ANN),
            (ANN, {"status": 502, "raw": "<html><body>Bad gateway</body></html>"},
             answered("auth otp", 502), ANN),
            (ANN, {"status": 302, "headers": {"Location": "/elsewhere"}},
             answered("auth otp", 302), ANN),
            (ANN, {"status": 500, "body": {"error_code": "user_not_found_not"}},
             answered("auth otp", 500), ANN),
            (ANN, {"status": 204}, None, ANN),
            (ANN, {"status": 299, "raw": "not json"}, None, ANN),
        ]
        self.service.settings(otp_limit=1000)
        for typed, rule, expected, sent in rows:
            with self.subTest(typed=typed[:40], rule=rule):
                self.service.reset()
                if rule:
                    self.service.rule(path=OTP, times=1, **rule)
                status, answer = self.call("send_sign_in_code", {"email": typed})
                if expected is None:
                    self.assertEqual((status, answer), (200, None))
                else:
                    self.assertEqual((status, answer), (400, expected))
                requests = self.service.requests()
                if sent is None:
                    self.assertEqual(requests, [])
                else:
                    self.assertEqual(len(requests), 1)
                    self.assert_auth_request(requests[0], OTP, otp_body(sent))
        self.assertFalse(self.exists(), "sending codes changes nothing here")

    def exists(self):
        return os.path.exists(self.account_path)

    def test_codes_past_the_services_rate(self):
        self.service.settings(otp_limit=1)
        self.assertIsNone(self.ok("send_sign_in_code", {"email": BOB}))
        self.fails("send_sign_in_code", {"email": BOB}, TOO_MANY_ASKED)

    def test_the_typed_code_is_sent_as_its_digits(self):
        self.service.settings(otp_limit=100)
        for shape in ("{} {}", "{}-{}", "x{}{}y", "  {}\t{} "):
            with self.subTest(shape=shape):
                self.ok("send_sign_in_code", {"email": BOB})
                code = self.service.latest_code(BOB)
                typed = shape.format(code[:3], code[3:])
                self.service.reset()
                self.assertEqual(self.ok("verify_sign_in_code",
                                         {"email": "\u2003bob@example.com ", "code": typed}),
                                 {"email": BOB})
                (verify,) = self.service.requests()
                self.assert_auth_request(verify, VERIFY, compact(
                    {"email": BOB, "token": code, "type": "email"}))
        self.service.reset()
        self.fails("verify_sign_in_code", {"email": BOB, "code": "no digits"}, WRONG_CODE)
        (verify,) = self.service.requests()
        self.assert_auth_request(verify, VERIFY,
                                 compact({"email": BOB, "token": "", "type": "email"}))

    def test_refused_verifies_leave_the_session_and_file_alone(self):
        self.sign_in(ANN)
        before = self.file_bytes()
        rows = [
            ({"status": 429, "body": {"error_code": "over_request_rate_limit"}}, TOO_MANY_TRIED),
            ({"status": 400, "body": {}}, WRONG_CODE),
            ({"status": 401, "body": None}, WRONG_CODE),
            ({"status": 403, "body": {"error_code": "otp_expired"}}, WRONG_CODE),
            ({"status": 422, "body": {}}, WRONG_CODE),
            ({"status": 499, "raw": "<html></html>"}, WRONG_CODE),
            ({"status": 200, "body": token_answer(refresh_token=None)},
             answered("auth verify", 200)),
            ({"status": 502, "body": {"error": "bad gateway"}}, answered("auth verify", 502)),
            ({"status": 500, "raw": "<html><h1>500</h1></html>"}, answered("auth verify", 500)),
            ({"status": 302, "headers": {"Location": "/auth/v1/verify"}},
             answered("auth verify", 302)),
            ({"status": 200, "body": token_answer(access_token=5)}, answered("auth verify", 200)),
            ({"status": 200, "body": token_answer(refresh_token=["rt"])},
             answered("auth verify", 200)),
            ({"status": 200, "body": token_answer(user={"email": 5})},
             answered("auth verify", 200)),
            ({"status": 200, "body": token_answer(user=None)}, answered("auth verify", 200)),
            ({"status": 200, "body": token_answer(expires_in=None)},
             answered("auth verify", 200)),
            ({"status": 200, "body": token_answer(expires_in=3600.5)},
             answered("auth verify", 200)),
            ({"status": 200, "body": token_answer(expires_in="3600")},
             answered("auth verify", 200)),
            ({"status": 200, "body": token_answer(expires_in=None, expires_at=1.5e9)},
             answered("auth verify", 200)),
            ({"status": 200, "body": token_answer(expires_in=None, expires_at=2 ** 63)},
             answered("auth verify", 200)),
            ({"status": 200, "body": [token_answer()]}, answered("auth verify", 200)),
            ({"status": 201, "raw": "<html>signed in</html>"}, answered("auth verify", 201)),
        ]
        for rule, expected in rows:
            with self.subTest(rule=rule):
                self.service.rule(path=VERIFY, times=1, **rule)
                self.fails("verify_sign_in_code", {"email": ANN, "code": "123456"}, expected)
                self.assertEqual(self.file_bytes(), before)
        self.service.reset()
        self.assertEqual(self.ok("send_account_code"), "Ann@Example.com")

    def test_token_answers_that_store_a_session(self):
        rows = [
            # members changed in the default answer, the e-mail answered, the expiry stored
            # (an int, or a (low, high) pair of offsets from now)
            ({}, "Ann@Example.com", (3600, 3600)),
            ({"email": "Top@Example.com"}, "Top@Example.com", (3600, 3600)),
            ({"expires_at": 1.5e9}, "Ann@Example.com", (3600, 3600)),
            ({"expires_at": 2 ** 63}, "Ann@Example.com", (3600, 3600)),
            ({"expires_at": -2 ** 63 - 1}, "Ann@Example.com", (3600, 3600)),
            ({"expires_at": 1800000000}, "Ann@Example.com", 1800000000),
            ({"expires_at": I64_MAX}, "Ann@Example.com", I64_MAX),
            ({"expires_at": I64_MIN}, "Ann@Example.com", I64_MIN),
            ({"expires_in": I64_MAX}, "Ann@Example.com", I64_MAX),
            ({"expires_in": I64_MIN}, "Ann@Example.com", (I64_MIN, I64_MIN)),
            ({"expires_in": 0}, "Ann@Example.com", (0, 0)),
        ]
        for members, email, expiry in rows:
            with self.subTest(members=members):
                self.service.rule(path=VERIFY, times=1, status=200,
                                  body=token_answer(**members))
                started = int(time.time())
                self.assertEqual(self.ok("verify_sign_in_code", {"email": ANN, "code": "1"}),
                                 {"email": email})
                ended = int(time.time())
                stored = self.account_file()["session"]
                self.assertEqual(stored["email"], email)
                if isinstance(expiry, int):
                    self.assertEqual(stored["expires_at"], expiry)
                else:
                    low = max(I64_MIN, started + expiry[0])
                    self.assertTrue(low <= stored["expires_at"] <= ended + expiry[1],
                                    stored["expires_at"])


class SignOut(AccountCase):
    def test_sign_out_ends_the_session_here_and_at_the_service(self):
        self.sign_in(ANN)
        # Sync runs for the signed-in account: its client keeps trying a relay that is not there.
        self.sync_on(relay=True)
        self.wait_until("the sync client", lambda: " client 1 started for device " in self.sync_log())
        access = self.account_file()["session"]["access_token"]
        self.service.reset()
        self.assertEqual(self.ok("sign_out"), {"email": None})
        (logout,) = self.service.requests()
        self.assertEqual((logout["method"], logout["path"], logout["body"]), ("POST", LOGOUT, ""))
        self.assertEqual(header(logout, "apikey"), accountlib.TEST_KEY)
        self.assertEqual(header(logout, "authorization"), "Bearer " + access)
        self.assertIn(header(logout, "content-length"), (None, "0"))
        self.assertEqual(self.account_file(),
                         {"session": None, "delete_at": None, "deletion_sent": None})
        # The sync client stopped with the session, and sync waits for a sign-in. Whichever
        # comes first stops it: the sign-out's own listener, or the round that the account's
        # change wakes and that finds no token.
        stopped = tuple(" client 1 stopped: %s\n" % why for why in ("signed out", "no account token"))
        self.wait_until("the log line", lambda: any(line in self.sync_log() for line in stopped))
        self.wait_until("the signed-out sync status",
                        lambda: self.sync_status()["phase"] == SIGNED_OUT_PHASE, 10)
        self.fails("send_account_code", None, NOT_SIGNED_IN)
        self.assertEqual(self.paths(), [LOGOUT])

    def test_sign_out_whatever_the_service_answers(self):
        for rule in ({"status": 500, "raw": "<html>"}, {"status": 401, "body": {}},
                     {"close": True}, {"status": 302, "headers": {"Location": "/"}}):
            with self.subTest(rule=rule):
                self.sign_in(ANN)
                self.service.rule(path=LOGOUT, times=1, **rule)
                self.assertEqual(self.ok("sign_out"), {"email": None})
                self.assertIsNone(self.account_file()["session"])

    def test_sign_out_while_signed_out_sends_nothing(self):
        self.assertEqual(self.ok("sign_out"), {"email": None})
        self.assertEqual(self.paths(), [])
        self.assertEqual(self.account_file(),
                         {"session": None, "delete_at": None, "deletion_sent": None})

    def test_sign_out_without_a_network(self):
        self.signed_in_as(ANN)
        self.start_host(service_url="https://127.0.0.1:%d" % accountlib.closed_port())
        self.assertEqual(self.ok("sign_out"), {"email": None})
        self.assertIsNone(self.account_file()["session"])


class Renewal(AccountCase):
    def test_a_token_is_renewed_60_seconds_before_its_end_not_61(self):
        for _ in range(5):
            wait_until_second_starts()
            second = int(time.time())
            old = self.session_expiring(61)
            self.assertEqual(self.ok("check_account_deletion"), {"status": "active",
                                                                 "delete_at": None})
            if int(time.time()) == second:
                break
            # The clock ticked between the expiry and the check: that run shows nothing.
        (info,) = self.service.requests()
        self.assert_billing_request(info, old["access_token"], '{"action":"delete_info"}')

        wait_until_second_starts()
        old = self.session_expiring(60)
        started = int(time.time())
        self.assertEqual(self.ok("check_account_deletion"), {"status": "active",
                                                             "delete_at": None})
        refresh, info = self.service.requests()
        self.assert_auth_request(refresh, REFRESH, compact({"refresh_token":
                                                            old["refresh_token"]}))
        issued = self.service.tokens()
        self.assert_billing_request(info, issued["access"][-1], '{"action":"delete_info"}')
        stored = self.account_file()["session"]
        self.assertEqual((stored["access_token"], stored["refresh_token"]),
                         (issued["access"][-1], issued["refresh"][-1]))
        self.assertGreaterEqual(stored["expires_at"], started + 3600)

    def test_a_refused_token_is_renewed_once_by_force(self):
        old = self.session_expiring(3000)
        self.service.rule(path=BILLING, times=1, status=401, body={"msg": "Invalid JWT"})
        self.assertEqual(self.ok("check_account_deletion"), {"status": "active",
                                                             "delete_at": None})
        first, refresh, second = self.service.requests()
        self.assertEqual((first["path"], refresh["path"], second["path"]),
                         (BILLING, REFRESH, BILLING))
        self.assertEqual(header(first, "authorization"), "Bearer " + old["access_token"])
        self.assertEqual(header(second, "authorization"),
                         "Bearer " + self.service.tokens()["access"][-1])

        self.service.reset()
        self.service.rule(path=BILLING, times=2, status=401, body={"error": "payments"})
        self.fails("check_account_deletion", None,
                   error("network", "The session was refused after a refresh", "deletion_unknown"))
        self.assertEqual(self.paths(), [BILLING, REFRESH, BILLING])

    def test_renewal_answers(self):
        rows = [
            # the renewal's scripted answer (None: the token was spent elsewhere first), the
            # check's error, whether the session stays
            ({"status": 400, "body": {"error_code": "refresh_token_not_found"}}, NOT_SIGNED_IN,
             False),
            ({"status": 401, "body": None}, NOT_SIGNED_IN, False),
            ({"status": 403, "raw": "<html>"}, NOT_SIGNED_IN, False),
            (None, NOT_SIGNED_IN, False),
            ({"status": 408, "body": {}}, answered("auth refresh", 408), True),
            ({"status": 429, "body": {}}, answered("auth refresh", 429), True),
            ({"status": 503, "raw": "<html>down</html>"}, answered("auth refresh", 503), True),
            ({"status": 302, "headers": {"Location": "/"}}, answered("auth refresh", 302), True),
            ({"status": 200, "body": token_answer(user={"id": "x"})},
             answered("auth refresh", 200), True),
            ({"status": 200, "body": token_answer(user=None)}, answered("auth refresh", 200),
             True),
            ({"status": 200, "raw": "<html>ok</html>"}, answered("auth refresh", 200), True),
        ]
        for rule, expected, stays in rows:
            with self.subTest(rule=rule):
                old = self.session_expiring(-5)
                before = self.file_bytes()
                if rule is None:
                    self.service.spend_refresh_token(old["refresh_token"])
                    self.service.reset()
                else:
                    self.service.rule(path=REFRESH, times=1, **rule)
                self.fails("check_account_deletion", None, expected)
                self.assertEqual(self.paths(), [REFRESH])
                if stays:
                    self.assertEqual(self.file_bytes(), before)
                else:
                    self.assertEqual(self.account_file(), {"session": None, "delete_at": None,
                                                           "deletion_sent": None})


class AccountShown(AccountCase):
    """What the page is told of the account: get_account and the account-changed event."""

    SIGNED_OUT = {"email": None, "pending_deletion": None}
    ANN_IN = {"email": "Ann@Example.com", "pending_deletion": None}

    def test_sign_in_sign_out_and_a_restart(self):
        self.assertEqual(self.ok("get_account"), self.SIGNED_OUT)
        self.sign_in(ANN)
        self.assertEqual(self.ok("get_account"), self.ANN_IN)
        self.start_host()
        self.assertEqual(self.ok("get_account"), self.ANN_IN)
        self.assertEqual(self.ok("sign_out"), {"email": None})
        self.assertEqual(self.ok("get_account"), self.SIGNED_OUT)
        self.stop_host()
        # Told once per change, never for a save that changed nothing shown, and no token.
        self.assertEqual(self.changes, [self.ANN_IN, self.SIGNED_OUT])

    def test_a_deletion_whose_answer_did_not_come_is_pending(self):
        self.sign_in(ANN)
        self.service.rule(path=BILLING, times=1, status=500, body={})
        self.fails("delete_account", {"when": "now"}, did_not_come("billing answered 500"))
        pending = {"email": "Ann@Example.com", "pending_deletion": "Ann@Example.com"}
        self.assertEqual(self.ok("get_account"), pending)
        self.ok("get_account_deletion", {"code": None})
        self.assertEqual(self.ok("get_account"), self.ANN_IN)
        self.assertEqual(self.ok("delete_account", {"when": "now"}),
                         {"status": "deleted", "delete_at": None})
        self.assertEqual(self.ok("get_account"), self.SIGNED_OUT)
        self.stop_host()
        self.assertEqual(self.changes[0], self.ANN_IN)
        self.assertIn(pending, self.changes)
        self.assertEqual(self.changes[-1], self.SIGNED_OUT)


class Deletion(AccountCase):
    def setUp(self):
        super().setUp()
        self.sign_in(ANN)
        self.token = self.account_file()["session"]["access_token"]
        self.service.reset()

    def note(self):
        return self.account_file()["deletion_sent"]

    def test_arguments_of_the_wrong_form_are_refused_before_anything(self):
        before = self.file_bytes()
        rows = [
            ("delete_account", {"when": "later"}, "when",
             "unknown variant `later`, expected `now` or `period_end`"),
            ("delete_account", {"when": 1}, "when",
             "invalid type: integer `1`, expected string or map"),
            ("delete_account", {}, "when", "command delete_account missing required key when"),
            ("get_account_deletion", {"code": 123456}, "code",
             "invalid type: integer `123456`, expected a string"),
            ("keep_account", {"code": ["1"]}, "code",
             "invalid type: sequence, expected a string"),
        ]
        for command, args, key, reason in rows:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.call(command, args),
                                 (400, accountlib.invalid_args(key, command, reason)))
        self.assertEqual(self.paths(), [])
        self.assertEqual(self.file_bytes(), before)

    def test_delete_now(self):
        self.sync_on()
        started = time.time()
        self.assertEqual(self.ok("delete_account", {"when": "now"}),
                         {"status": "deleted", "delete_at": None})
        (delete,) = self.service.requests()
        self.assert_billing_request(delete, self.token, '{"action":"delete_account","when":"now"}')
        self.assertLess(delete["at"] - started, 60)
        self.assertEqual(self.account_file(), {"session": None, "delete_at": None,
                                               "deletion_sent": None})
        self.assertTrue(self.service.accounts()[0]["deleted"])
        # Sync went off with the account.
        self.assertFalse(self.sync_status()["enabled"])
        with open(os.path.join(self.folder, "sync.json"), encoding="utf-8") as f:
            self.assertFalse(json.load(f)["enabled"])
        self.wait_until("the log line", lambda: " sync turned off\n" in self.sync_log())
        self.fails("send_account_code", None, NOT_SIGNED_IN)

    def test_deleted_while_another_account_signed_in_forgets_nothing(self):
        self.sync_on()
        self.service.rule(path=BILLING, body_has={"action": "delete_account"}, times=1,
                          hold=True)
        pending = self.background("delete_account", {"when": "now"})
        self.service.wait_for(BILLING, held=True)
        self.assertEqual(self.sign_in(BOB), {"email": BOB})
        self.service.release()
        self.assertEqual(pending(), (200, {"status": "deleted", "delete_at": None}))
        self.assertEqual(self.account_file()["session"]["email"], BOB)
        self.assertEqual(self.ok("send_account_code"), BOB)
        self.assertTrue(self.sync_status()["enabled"])
        self.assertNotIn("sync turned off", self.sync_log())

    def test_delete_at_period_end(self):
        self.service.user(ANN, can_wait=True, wait_until="2027-01-31T01:00:00+01:00")
        self.assertEqual(self.ok("get_account_deletion", {"code": None}),
                         {"email": "Ann@Example.com", "can_wait": True,
                          "wait_until": "2027-01-31T00:00:00Z", "scheduled": None})
        self.assertEqual(self.ok("delete_account", {"when": "period_end"}),
                         {"status": "scheduled", "delete_at": "2027-01-31T00:00:00Z"})
        stored = self.account_file()
        self.assertEqual((stored["delete_at"], stored["deletion_sent"]),
                         ("2027-01-31T00:00:00Z", None))
        self.assertEqual(self.ok("check_account_deletion"),
                         {"status": "scheduled", "delete_at": "2027-01-31T00:00:00Z"})
        self.assertEqual(self.ok("keep_account", {"code": None}),
                         {"status": "kept", "delete_at": None})
        self.assertIsNone(self.account_file()["delete_at"])
        self.assertEqual([json.loads(r["body"]) for r in self.service.requests()], [
            {"action": "delete_info"}, {"action": "delete_account", "when": "period_end"},
            {"action": "delete_info"}, {"action": "delete_cancel"}])

    def test_delete_account_refusals(self):
        rows = [
            # the service's answer (a rule, or the account's own fields), the error, whether
            # the note stays
            ({"status": 200, "body": {"status": "scheduled"}},
             did_not_come("delete_account: an answer the app does not know"), True),
            ({"status": 200, "body": {"status": "scheduled", "delete_at": "soon"}},
             did_not_come("delete_account: an answer the app does not know"), True),
            ({"status": 200, "body": {"status": "kept", "delete_at": None}},
             did_not_come("delete_account: an answer the app does not know"), True),
            ({"status": 200, "raw": "<html>deleted</html>"},
             did_not_come("delete_account: an answer the app does not know"), True),
            ({"status": 500, "body": {"error": "mystery"}}, did_not_come("billing answered 500"),
             True),
            ({"status": 302, "headers": {"Location": "/"}}, did_not_come("billing answered 302"),
             True),
            ({"fields": {"can_wait": False}, "when": "period_end"},
             error("invalid_request", "No paid time is left to wait for", "no_paid_time"),
             False),
            ({"status": 403, "body": {"error": "fresh"}},
             error("invalid_request", "The sign-in is too old to delete the account",
                   "fresh_sign_in"), False),
            ({"fields": {"review": True}},
             error("invalid_request", "The review account is not deleted", "review_account"),
             False),
            ({"status": 403, "body": {"error": "session"}}, NOT_SIGNED_IN, False),
            ({"fields": {"review": False, "payments": "pending"}},
             error("network", "A payment is still being processed; nothing was deleted",
                   "payment_pending"), False),
            ({"fields": {"payments": "failed"}},
             error("network", "Payments could not be stopped; nothing was deleted",
                   "payments_not_stopped"), False),
            ({"status": 409, "body": {"error": "payments", "pending": 1}},
             error("network", "Payments could not be stopped; nothing was deleted",
                   "payments_not_stopped"), False),
            ({"status": 409, "body": {"error": "payments", "pending": "true"}},
             error("network", "Payments could not be stopped; nothing was deleted",
                   "payments_not_stopped"), False),
            ({"status": 401, "body": {"error": "payments", "pending": True}}, NOT_SIGNED_IN,
             False),
        ]
        for rule, expected, stays in rows:
            with self.subTest(rule=rule):
                rule = dict(rule)
                when = rule.pop("when", "now")
                self.service.user(ANN, **rule.pop("fields", {}))
                if rule:
                    self.service.rule(path=BILLING, times=1, **rule)
                self.fails("delete_account", {"when": when}, expected)
                self.assertEqual(json.loads(self.service.requests()[-1]["body"]),
                                 {"action": "delete_account", "when": when})
                note = self.note()
                if stays:
                    self.assertEqual(note["email"], "Ann@Example.com")
                    self.assertEqual(list(note), ["email", "at"])
                    self.assertTrue(note["at"].endswith("Z"))
                    # The next check finds the account and so removes the note.
                    self.ok("get_account_deletion", {"code": None})
                else:
                    self.assertIsNone(note)
                self.service.user(ANN, payments=None, review=False, can_wait=False)
                self.assertIsNone(self.note())

    def test_a_second_deletion_after_an_unclear_first(self):
        self.service.rule(path=BILLING, times=1, status=500, body={})
        self.fails("delete_account", {"when": "now"}, did_not_come("billing answered 500"))
        self.service.rule(path=BILLING, times=1, status=401, body={})
        self.fails("delete_account", {"when": "now"}, GONE_AFTER_DELETION)
        self.assertEqual(self.note()["email"], "Ann@Example.com")

    def test_a_note_for_another_spelling_of_the_address_is_not_recent(self):
        for noted, expected in (("ann@example.com", NOT_SIGNED_IN),
                                ("Ann@Example.com", GONE_AFTER_DELETION)):
            with self.subTest(noted=noted):
                session = self.account_file()["session"]
                self.stop_host()
                self.write_account(session, deletion_sent={"email": noted,
                                                           "at": iso(time.time() - 60)})
                self.start_host()
                self.service.rule(path=BILLING, times=1, status=401, body={})
                self.fails("delete_account", {"when": "now"}, expected)

    def test_keep_account_answered_deleted(self):
        self.service.user(ANN, can_wait=True, wait_until="2027-01-31T00:00:00Z")
        self.ok("delete_account", {"when": "period_end"})
        self.service.rule(path=BILLING, times=1, status=200,
                          body={"status": "deleted", "delete_at": None})
        self.fails("keep_account", {"code": None}, unknown_answer("delete_cancel"))
        self.assertEqual(self.account_file()["delete_at"], "2027-01-31T00:00:00Z")

    def test_deletion_info_answers(self):
        rows = [
            ({"email": "Ann@Example.com", "can_wait": "true", "wait_until": None,
              "scheduled": None}, None),
            ({"can_wait": True}, None),
            ({"email": 5, "can_wait": True}, None),
            ([], None),
            ({"email": "Ann@Example.com", "can_wait": True, "wait_until": "next month",
              "scheduled": 1800000000},
             {"email": "Ann@Example.com", "can_wait": True, "wait_until": None,
              "scheduled": None}),
            ({"email": "Other@Example.com", "can_wait": False,
              "scheduled": "2027-02-01T10:00:00.5-02:00"},
             {"email": "Other@Example.com", "can_wait": False, "wait_until": None,
              "scheduled": "2027-02-01T12:00:00.500Z"}),
        ]
        for body, expected in rows:
            with self.subTest(body=body):
                self.service.rule(path=BILLING, times=1, status=200, body=body)
                status, answer = self.call("get_account_deletion", {"code": None})
                if expected is None:
                    self.assertEqual((status, answer), (400, unknown_answer("delete_info")))
                else:
                    self.assertEqual((status, answer), (200, expected))
                    self.assertEqual(list(answer), ["email", "can_wait", "wait_until",
                                                    "scheduled"])

    def test_an_old_sign_in_needs_a_code(self):
        self.service.advance(660)
        too_old = error("invalid_request", "The sign-in is too old to delete the account",
                        "fresh_sign_in")
        self.fails("get_account_deletion", {"code": None}, too_old)
        self.assertEqual(self.ok("send_account_code"), "Ann@Example.com")
        code = self.service.latest_code(ANN)
        self.service.reset()
        self.assertEqual(self.ok("get_account_deletion", {"code": "%s-%s" % (code[:3],
                                                                              code[3:])}),
                         {"email": "Ann@Example.com", "can_wait": False, "wait_until": None,
                          "scheduled": None})
        verify, info = self.service.requests()
        self.assert_auth_request(verify, VERIFY, compact({"email": "Ann@Example.com",
                                                          "token": code, "type": "email"}))
        self.assert_billing_request(info, self.account_file()["session"]["access_token"],
                                    '{"action":"delete_info"}')
        self.assertNotEqual(self.account_file()["session"]["access_token"], self.token)
        self.service.reset()
        self.fails("keep_account", {"code": "000000"}, WRONG_CODE)
        self.assertEqual(self.paths(), [VERIFY])

    def test_errors_passed_on(self):
        recent = {"email": "Ann@Example.com", "at": None}
        rows = [
            # a note (None: none), command, arguments, scripted answers (path, rule), error
            (None, "send_account_code", None, [(OTP, {"status": 429, "body": {}})],
             TOO_MANY_ASKED),
            (None, "get_account_deletion", {"code": "1"}, [(VERIFY, {"status": 429})],
             TOO_MANY_TRIED),
            (None, "keep_account", {"code": "1"}, [(VERIFY, {"status": 502})],
             answered("auth verify", 502)),
            (None, "check_account_deletion", None, [(BILLING, {"status": 500, "body": {}})],
             error("network", "billing answered 500", "service_failed")),
            (None, "check_account_deletion", None,
             [(BILLING, {"status": 403, "body": {"error": "review"}})],
             {"status": "active", "delete_at": None}),
            (None, "check_account_deletion", None,
             [(BILLING, {"status": 409, "body": {"error": "payments", "pending": True}})],
             error("network", "A payment is still being processed; nothing was deleted",
                   "payment_pending")),
            (recent, "get_account_deletion", {"code": None}, [(BILLING, {"status": 401})],
             GONE_AFTER_DELETION),
            (recent, "get_account_deletion", {"code": None},
             [(BILLING, {"status": 403, "body": {"error": "session"}})], GONE_AFTER_DELETION),
            (recent, "get_account_deletion", {"code": None},
             [(BILLING, {"status": 500, "body": {}})],
             error("network", "billing answered 500", "service_failed")),
            (recent, "keep_account", {"code": None}, [(BILLING, {"status": 401})],
             NOT_SIGNED_IN),
        ]
        session = self.account_file()["session"]
        for note, command, args, rules, expected in rows:
            with self.subTest(command=command, args=args, rules=rules, note=note):
                self.stop_host()
                self.write_account(session, deletion_sent=None if note is None else dict(
                    note, at=iso(time.time() - 60)))
                self.start_host()
                self.service.reset()
                for path, rule in rules:
                    self.service.rule(path=path, times=1, **rule)
                status, answer = self.call(command, args)
                if "status" in expected:
                    self.assertEqual((status, answer), (200, expected))
                else:
                    self.assertEqual((status, answer), (400, expected))

    def test_check_answers_fresh_refusal_as_active(self):
        session = self.account_file()["session"]
        self.stop_host()
        self.write_account(session, delete_at="2027-01-31T00:00:00Z",
                           deletion_sent={"email": "Ann@Example.com", "at": iso(time.time())})
        self.start_host()
        self.service.advance(660)
        self.assertEqual(self.ok("check_account_deletion"), {"status": "active",
                                                             "delete_at": None})
        stored = self.account_file()
        self.assertEqual((stored["deletion_sent"], stored["delete_at"]),
                         (None, "2027-01-31T00:00:00Z"))


class SignedOutChecks(AccountCase):
    def test_signed_out_commands(self):
        for command, args in (("send_account_code", None), ("get_account_deletion", {"code": None}),
                              ("get_account_deletion", {"code": "123456"}),
                              ("keep_account", {"code": None}),
                              ("delete_account", {"when": "now"}),
                              ("check_account_deletion", None)):
            with self.subTest(command=command, args=args):
                self.fails(command, args, NOT_SIGNED_IN)
        self.assertEqual(self.paths(), [])

    def test_check_with_a_note_and_no_session(self):
        rows = [(29 * 86400, {"status": "signed_out", "delete_at": None}),
                (-3600, {"status": "signed_out", "delete_at": None}),
                (31 * 86400, None), (30 * 86400, None)]
        for age, expected in rows:
            with self.subTest(age=age):
                self.stop_host()
                self.write_account(None, delete_at="2027-01-31T00:00:00Z",
                                   deletion_sent={"email": ANN, "at": iso(time.time() - age)})
                before = self.file_bytes()
                self.start_host()
                if expected is None:
                    self.fails("check_account_deletion", None, NOT_SIGNED_IN)
                    self.assertEqual(self.file_bytes(), before)
                else:
                    self.assertEqual(self.ok("check_account_deletion"), expected)
                    self.assertEqual(self.account_file(), {"session": None, "delete_at": None,
                                                           "deletion_sent": None})
                self.assertEqual(self.paths(), [])


if __name__ == "__main__":
    accountlib.main()
