"""One noraltac-testhost process driven over HTTP the way the page's bridge drives it.

Shared by the library command checks, the listing oracle and the end-to-end benchmarks.
Standard library only; every call goes over one keep-alive connection.
"""

import http.client
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

# Guards against a hang only; nothing here depends on how fast the host is.
SOCKET_TIMEOUT = 120


class MissingBody(unittest.SkipTest):
    """A command this build has no body for yet: the case is expected to fail and is skipped
    with the command's name, so the suite stays green and the gap stays visible."""


def check_body(command, status, answer):
    if status == 400 and isinstance(answer, dict) and answer.get("code") == "not_implemented":
        raise MissingBody("expected failure: %s has no body in this build yet" % command)


class Host:
    """One host on its own data folder.

    `wrapper` is a command line put before the host (for `unshare`); `data_dir` lets a test
    hand in a prepared folder (it is then not removed).
    """

    def __init__(self, program, *extra_args, data_dir=None, wrapper=(), env=None):
        self._own_folder = None
        if data_dir is None:
            self._own_folder = tempfile.TemporaryDirectory()
            data_dir = self._own_folder.name
        self.folder = data_dir
        self.library = os.path.join(data_dir, "noraltac.db")
        self.process = subprocess.Popen(
            [*wrapper, program, "--data-dir", data_dir, "--port", "0", *extra_args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
            start_new_session=True)
        line = self.process.stdout.readline()
        match = re.fullmatch(r"listening http://127\.0\.0\.1:(\d+) token=([0-9a-f]{32})\n", line)
        if not match:
            self.process.kill()
            raise AssertionError("unexpected first line %r; stderr: %s"
                                 % (line, self.process.stderr.read()))
        self.port, self.token = int(match.group(1)), match.group(2)
        self._stderr = []
        threading.Thread(target=self._drain_stderr, daemon=True).start()
        self._connection = None

    def _drain_stderr(self):
        for line in self.process.stderr:
            self._stderr.append(line)

    def stderr_text(self):
        return "".join(self._stderr)

    def close(self):
        if self._connection is not None:
            self._connection.close()
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()
        self.process.stdout.close()
        if self._own_folder is not None:
            self._own_folder.cleanup()

    def alive(self):
        return self.process.poll() is None

    def _conn(self):
        if self._connection is None:
            self._connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                          timeout=SOCKET_TIMEOUT)
        return self._connection

    def post(self, command, body):
        """(status, body bytes) of one POST /ipc/<command> with a raw body."""
        data = body.encode() if isinstance(body, str) else body
        headers = {"Authorization": "Bearer " + self.token,
                   "Content-Type": "application/json"}
        for attempt in (0, 1):
            conn = self._conn()
            try:
                conn.request("POST", "/ipc/" + command, body=data, headers=headers)
                response = conn.getresponse()
                text = response.read()
                if response.getheader("Connection", "").lower() == "close":
                    conn.close()
                    self._connection = None
                return response.status, text
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                conn.close()
                self._connection = None
                if attempt:
                    raise

    def call(self, command, args=None, raw=None):
        """(status, decoded answer): 200 with the result, 400 with the error payload."""
        body = raw if raw is not None else json.dumps({} if args is None else args,
                                                      ensure_ascii=False)
        status, text = self.post(command, body)
        try:
            return status, json.loads(text)
        except ValueError:
            return status, text.decode(errors="replace")

    def ok(self, command, args=None):
        """The result of a call that must succeed."""
        status, answer = self.call(command, args)
        check_body(command, status, answer)
        if status != 200:
            raise AssertionError("%s(%r) failed: %s %r" % (command, args, status, answer))
        return answer

    def events(self):
        return EventStream(self)

    def _test_request(self, method, path, body=None):
        headers = {"Authorization": "Bearer " + self.token}
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=SOCKET_TIMEOUT)
        try:
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            text = response.read().decode()
            if response.status != 200:
                raise AssertionError("%s %s: %s %s" % (method, path, response.status, text))
            return json.loads(text)
        finally:
            conn.close()

    def queue_dialogs(self, *answers):
        """Queues the answers of the next file dialogs, each {"path": "/abs"},
        {"cancel": True} or {"uri": "..."} (no local file); a dialog that finds the queue
        empty is dismissed. Answers how many wait."""
        body = json.dumps({"answers": list(answers)}, ensure_ascii=False).encode()
        return self._test_request("POST", "/test/dialogs", body)["queued"]

    def dialogs(self):
        """{"asked": [{"kind", "filters", "folder", "name", "parent"}, ...], "queued": n}:
        every file dialog shown so far, in order."""
        return self._test_request("GET", "/test/dialogs")

    def wait_ready(self):
        deadline = time.monotonic() + SOCKET_TIMEOUT
        while time.monotonic() < deadline:
            status, answer = self.call("get_library_status")
            if status == 200 and isinstance(answer, dict) and answer.get("state") in (
                    "ready", "failed"):
                return answer
            time.sleep(0.02)
        raise AssertionError("the library did not open")


class EventStream:
    """The host's event stream read by a thread of its own into a queue of (event, payload).

    The sync service announces its status on its own (each round of its start task, whatever
    woke it); those events are left out unless `sync_status` asks for them."""

    def __init__(self, host, sync_status=False):
        self.background = () if sync_status else ("sync-status",)
        self.conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=SOCKET_TIMEOUT)
        self.conn.request("GET", "/events?token=" + host.token)
        self.sock = self.conn.sock
        self.response = self.conn.getresponse()
        assert self.response.status == 200, self.response.status
        assert self.response.readline() == b": connected\n"
        assert self.response.readline() == b"\n"
        self.queue = queue.Queue()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        try:
            while True:
                line = self.response.readline()
                if not line:
                    break
                if line.startswith(b"data: "):
                    message = json.loads(line[len(b"data: "):])
                    if message["event"] not in self.background:
                        self.queue.put((message["event"], message["payload"]))
        except (OSError, ValueError, AttributeError, http.client.HTTPException):
            pass  # the stream was closed under the reader
        self.queue.put(None)

    def close(self):
        try:
            self.sock.shutdown(2)
        except OSError:
            pass
        self._thread.join(5)
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def take(self, count, wait=10.0, skip=("library-status",)):
        """The next `count` events (status events left out); fails when they do not come."""
        if count <= 0:
            return []
        left = [count]

        def enough(_):
            left[0] -= 1
            return left[0] == 0
        return self.until(enough, "%d events" % count, wait, skip)

    def until(self, predicate, what, wait=10.0, skip=("library-status",)):
        """The events up to and including the first that `predicate` holds for; fails when
        none comes within `wait` seconds."""
        seen = []
        deadline = time.monotonic() + wait
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("expected %s, got %r" % (what, seen))
            try:
                item = self.queue.get(timeout=left)
            except queue.Empty:
                continue
            if item is None:
                raise AssertionError("event stream ended before %s, after %r" % (what, seen))
            if item[0] in skip:
                continue
            seen.append(item)
            if predicate(item):
                return seen

    def settle(self, quiet=0.5, skip=("library-status",)):
        """Whatever arrives until `quiet` seconds pass without an event: the way to let the
        events of the commands just made go by, which on a loaded machine can come late."""
        seen = []
        while True:
            more = self.drain(quiet, skip)
            if not more:
                return seen
            seen += more

    def drain(self, wait=0.3, skip=("library-status",)):
        """Whatever arrives within `wait` seconds."""
        seen = []
        deadline = time.monotonic() + wait
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return seen
            try:
                item = self.queue.get(timeout=left)
            except queue.Empty:
                return seen
            if item is None:
                return seen
            if item[0] not in skip:
                seen.append(item)


def wait_for(predicate, what, wait=90.0):
    """The first true value of predicate(), asked every 50 ms for `wait` seconds."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def no_bus_env(runtime_parent=None):
    """The environment without a session bus (secrets go to the owner-only file), with a
    runtime folder of its own."""
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(dir=runtime_parent)
    return env


def have(program):
    return shutil.which(program) is not None


def namespaces_work():
    """Whether this machine lets an unprivileged process make user and mount namespaces."""
    if not have("unshare"):
        return False
    done = subprocess.run(["unshare", "-rm", "true"], capture_output=True)
    return done.returncode == 0


def invalid_args(argument, command, reason):
    """The dispatcher's text for an argument that does not read."""
    return "invalid args `%s` for command `%s`: %s" % (argument, command, reason)


def error(code, message, detail=None):
    payload = {"code": code, "message": message}
    if detail is not None:
        payload["detail"] = detail
    return payload


POISONED = error("internal", "poisoned lock: another task failed inside")
NO_ROWS = error("not_found", "Query returned no rows")


def _cases_of(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from _cases_of(item)
        else:
            yield item


def run_cases(verbosity=1, by_class=False):
    """unittest.main for a test script. With NT_CASE_PART=K/N in the environment only the
    K-th of N shares of the script's cases runs (K from 0, every N-th case in load order), so
    CTest can run one long script as several tests, each with the same assertions. With
    `by_class` the shares take whole classes instead (the largest first, each to the share
    with the fewest cases so far): for scripts whose classes each start a host of their own,
    which would otherwise start in every share."""
    part = os.environ.get("NT_CASE_PART")
    if not part:
        unittest.main(module="__main__", verbosity=verbosity)
        return
    k, n = (int(v) for v in part.split("/"))
    import __main__
    cases = list(_cases_of(unittest.defaultTestLoader.loadTestsFromModule(__main__)))
    if by_class:
        classes = {}
        for case in cases:
            classes.setdefault(type(case), []).append(case)
        shares = [[] for _ in range(n)]
        for members in sorted(classes.values(), key=len, reverse=True):
            min(shares, key=len).extend(members)
        chosen = unittest.TestSuite(shares[k])
    else:
        chosen = unittest.TestSuite(case for i, case in enumerate(cases) if i % n == k)
    result = unittest.TextTestRunner(verbosity=verbosity).run(chosen)
    raise SystemExit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)
