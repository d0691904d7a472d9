#!/usr/bin/python3
"""Bucket secrets in a real keyring: gnome-keyring on a session bus of the test's own (one
that starts no service by itself), the verifying S3 server on loopback, all inside a network
namespace the test makes.

    bucket_keyring_test.py NORALTAC_TESTHOST

An open keyring keeps the secret and the file holds none; a locked one, or one without a
login collection, cannot store it and the owner-only file takes it; a secret the keyring
holds while it is locked or gone leaves the place in the list with the problem "keyring"
(not unreachable), the listing answers bucket_keyring, and the next run with the keyring
back archives again.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def enter_namespace():
    """Runs this script again inside new network and mount namespaces, on a bus of its own."""
    flags = ['-n', '-m'] if os.getuid() == 0 else ['-rn', '-m']
    env = dict(os.environ, NT_BUCKET_KEYRING_INSIDE='1')
    inner = ('ip link set lo up && exec dbus-run-session --config-file="$0" -- '
             '/usr/bin/python3 "$@"')
    sys.exit(subprocess.call(['unshare', *flags, 'sh', '-c', inner,
                              os.path.join(HERE, 'session_bus.conf'), *sys.argv], env=env))


if __name__ == '__main__' and not os.environ.get('NT_BUCKET_KEYRING_INSIDE'):
    enter_namespace()

sys.path.insert(0, os.path.join(HERE, '..', 'testhost'))
from bucket_runs_test import SECRET, Server, bucket_places, not_due_copy, settings  # noqa: E402
from hostlib import Host, wait_for  # noqa: E402

HOST_PROGRAM = None
PASSWORD = b'keyring password'


class Keyring:
    """gnome-keyring-daemon in a home of its own, started and stopped by the test."""

    def __init__(self, work):
        self.home = tempfile.mkdtemp(dir=work, prefix='home-')
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, 'data'),
                        XDG_CACHE_HOME=os.path.join(self.home, 'cache'),
                        XDG_RUNTIME_DIR=os.path.join(self.home, 'run'))
        os.mkdir(self.env['XDG_RUNTIME_DIR'], 0o700)
        self.proc = None

    def bus_has(self):
        done = subprocess.run(['dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.DBus',
                               '/', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
                              capture_output=True, text=True, env=self.env)
        return 'boolean true' in done.stdout

    def start(self, unlock=True):
        """With `unlock`, the login collection is made (or opened) with the password; without,
        the keyring has no collection to store into."""
        args = ['gnome-keyring-daemon', '--foreground', '--components=secrets']
        if unlock:
            args.insert(2, '--unlock')
        self.proc = subprocess.Popen(args, env=self.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if unlock:
            self.proc.stdin.write(PASSWORD)
        self.proc.stdin.close()
        wait_for(self.bus_has, 'the keyring on the bus', 30)

    def stop(self):
        if self.proc is not None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(30)
            self.proc = None
        wait_for(lambda: not self.bus_has(), 'the keyring gone from the bus', 30)

    def lock(self):
        subprocess.run(['dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.secrets',
                        '/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.Lock',
                        'array:objpath:/org/freedesktop/secrets/collection/login'],
                       check=True, capture_output=True, env=self.env)

    def lookup(self, place_id):
        done = subprocess.run(['secret-tool', 'lookup', 'kind', 'backup-bucket', 'id', place_id],
                              capture_output=True, text=True, env=self.env)
        return done.stdout if done.returncode == 0 else None


class KeyringTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='nt-bucket-keyring-')
        cls.server = Server(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.server.reset()
        self.data = tempfile.mkdtemp(prefix='nt-bucket-data-', dir=self.work)
        not_due_copy(self.data)
        self.keyring = Keyring(self.work)
        self.addCleanup(self.keyring.stop)

    def start_host(self):
        host = Host(HOST_PROGRAM, data_dir=self.data, env=self.keyring.env)
        self.addCleanup(host.close)
        host.wait_ready()
        return host

    def add(self, host, prefix='backups/'):
        status, answer = host.call('add_backup_bucket',
                                   {'settings': settings(self.server.port, prefix=prefix), 'secret': SECRET})
        self.assertEqual(status, 200, answer)
        return [p for p in bucket_places(self.data) if p['bucket']['prefix'] == prefix][0]

    def place(self, place_id):
        return [p for p in bucket_places(self.data) if p['id'] == place_id][0]

    def archived(self, place_id):
        return wait_for(lambda: [p for p in bucket_places(self.data) if p['id'] == place_id and p['written']
                                 and not p['failed'] and not p['problem']], 'the archive', 120)[0]

    def recovered(self, host, place):
        """Runs again (a run asked for while another is busy is dropped) until the place has
        archived anew or found its newest archive, without a problem."""
        deadline = time.monotonic() + 120
        while True:
            host.ok('back_up_now')
            try:
                return wait_for(lambda: self.archived_now(place), 'the archive', 10)
            except AssertionError:
                if time.monotonic() > deadline:
                    print(json.dumps(self.place(place['id']), indent=1), host.stderr_text()[-3000:],
                          file=sys.stderr)
                    raise

    def archived_now(self, before):
        place = self.place(before['id'])
        fresh = place['written'] != before['written'] or place['checked'] is not None
        return fresh and not place['failed'] and not place['problem'] and place

    def file_secrets(self):
        path = os.path.join(self.data, 'backup-bucket-keys.json')
        if not os.path.exists(path):
            return None
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            return json.load(f)

    def assert_waits_for_the_keyring(self, host, place_id, text):
        before = self.place(place_id)
        host.ok('back_up_now')
        waiting = wait_for(lambda: self.place(place_id)['problem'] == 'keyring' and self.place(place_id),
                           'the keyring problem', 60)
        self.assertFalse(waiting['failed'])
        self.assertEqual(waiting['written'], before['written'])
        summary = [s for s in host.ok('get_backup_folders') if s['id'] == place_id][0]
        self.assertEqual((summary['unreachable'], summary['problem']), (False, 'keyring'))
        status, answer = host.call('list_archives', {'bucket': {'saved': place_id}})
        self.assertEqual((status, answer['code'], answer['detail'], answer['message']),
                         (400, 'not_found', 'bucket_keyring', text))
        wait_for(lambda: 'An archive for a bucket failed: ' + text in host.stderr_text(), 'the line', 30)

    def test_an_open_keyring_keeps_the_secret_and_a_locked_one_waits(self):
        self.keyring.start()
        host = self.start_host()
        place = self.archived(self.add(host)['id'])
        self.assertEqual(self.keyring.lookup(place['id']), SECRET)
        self.assertIsNone(self.file_secrets())
        self.assertEqual(host.call('list_archives', {'bucket': {'saved': place['id']}})[0], 200)

        self.keyring.lock()
        # Locked: a new place cannot go into it, and its secret goes to the file instead.
        second = self.add(host, prefix='second/')
        self.assertEqual(self.file_secrets(), {second['id']: SECRET})
        self.archived(second['id'])
        self.assert_waits_for_the_keyring(host, place['id'],
                                          "The bucket's secret is in the keyring, which is locked")

        # Opened again (the daemon started anew with the password): the next run archives.
        self.keyring.stop()
        self.keyring.start()
        self.recovered(host, place)
        self.assertNotIn(SECRET, host.stderr_text())

    def test_a_keyring_without_a_login_collection_leaves_the_secret_to_the_file(self):
        self.keyring.start(unlock=False)
        host = self.start_host()
        place = self.add(host)
        self.assertEqual(self.file_secrets(), {place['id']: SECRET})
        self.archived(place['id'])
        self.assertEqual(host.call('list_archives', {'bucket': {'saved': place['id']}})[0], 200)
        host.ok('remove_backup_folder', {'id': place['id']})
        self.assertIsNone(self.file_secrets())

    def test_a_keyring_gone_between_two_runs(self):
        self.keyring.start()
        host = self.start_host()
        place = self.archived(self.add(host)['id'])
        self.keyring.stop()
        self.assert_waits_for_the_keyring(host, place['id'],
                                          "The bucket's secret is in the keyring, which does not answer")
        self.keyring.start()
        self.recovered(host, place)


def main():
    global HOST_PROGRAM
    HOST_PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()


if __name__ == '__main__':
    main()
