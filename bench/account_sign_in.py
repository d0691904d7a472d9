#!/usr/bin/python3
"""A sign-in on loopback: send_sign_in_code then verify_sign_in_code with the mailed code,
through the test host against the account service stand-in, beside the bare peer: the same
two HTTPS requests made by curl on a new TLS connection each (the host builds a new client per
call), as curl times them, and the host's own command round trip (get_library_status). The
verify through the host includes the durable write of account.json.

    account_sign_in.py /path/to/noraltac-testhost [rounds]
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "testhost"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools", "account_service"))
from hostlib import Host  # noqa: E402
from mock_client import TEST_KEY, AccountService, make_certificates  # noqa: E402

host_program = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 40
EMAIL = "bench@example.com"


def bare_post(service, path, body):
    """curl's own time for the request (its start-up left out), and the answer."""
    done = subprocess.run(
        ["curl", "-sS", "--cacert", service.certs.ca, "-H", "apikey: " + TEST_KEY,
         "-H", "Content-Type: application/json", "--data-binary",
         json.dumps(body, separators=(",", ":")), "-w", "\n%{http_code} %{time_total}",
         service.url + path], capture_output=True, text=True, check=True)
    answer, _, tail = done.stdout.rpartition("\n")
    status, seconds = tail.split()
    return int(status), float(seconds), json.loads(answer or "null")


def summary(name, values):
    values = sorted(values)
    p90 = values[int(len(values) * 0.9) - 1]
    print("%-44s median %7.2f ms  p90 %7.2f ms  (n=%d)" % (name, statistics.median(values), p90,
                                                         len(values)))
    return statistics.median(values)


with tempfile.TemporaryDirectory() as work:
    certs = make_certificates(os.path.join(work, "tls"))
    service = AccountService(certs, users=[EMAIL])
    service.settings(otp_limit=10 * rounds + 10, verify_limit=10 * rounds + 10)
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(dir=work)
    host = Host(host_program, "--account-service", service.url, "--account-key", TEST_KEY,
                "--account-ca", certs.ca, env=env)
    try:
        host.wait_ready()
        sign_in, send, verify, bare, bare_otp, bare_verify, ipc = [], [], [], [], [], [], []
        for i in range(rounds + 3):
            t0 = time.perf_counter()
            host.ok("send_sign_in_code", {"email": EMAIL})
            t1 = time.perf_counter()
            code = service.mailbox()[-1]["code"]
            t2 = time.perf_counter()
            host.ok("verify_sign_in_code", {"email": EMAIL, "code": code})
            t3 = time.perf_counter()

            status, otp_seconds, _ = bare_post(service, "/auth/v1/otp",
                                               {"create_user": False, "email": EMAIL})
            assert status == 200
            code = service.mailbox()[-1]["code"]
            status, verify_seconds, _ = bare_post(service, "/auth/v1/verify",
                                                  {"email": EMAIL, "token": code,
                                                   "type": "email"})
            assert status == 200

            c0 = time.perf_counter()
            host.ok("get_library_status")
            c1 = time.perf_counter()
            if i < 3:
                continue  # warm-up
            send.append((t1 - t0) * 1000)
            verify.append((t3 - t2) * 1000)
            sign_in.append(((t1 - t0) + (t3 - t2)) * 1000)
            bare.append((otp_seconds + verify_seconds) * 1000)
            bare_otp.append(otp_seconds * 1000)
            bare_verify.append(verify_seconds * 1000)
            ipc.append((c1 - c0) * 1000)
        print("A sign-in on loopback (two HTTPS requests to the stand-in each way)")
        ours = summary("sign-in through the host", sign_in)
        summary("  send_sign_in_code", send)
        summary("  verify_sign_in_code", verify)
        peer = summary("bare: the same two requests by curl", bare)
        summary("  otp", bare_otp)
        summary("  verify", bare_verify)
        summary("bare: a host command round trip", ipc)
        print("sign-in / bare HTTPS: %.2fx" % (ours / peer))
    finally:
        host.close()
        service.close()
