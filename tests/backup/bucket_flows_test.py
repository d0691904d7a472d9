#!/usr/bin/python3
"""The bucket flows through the test host against a real S3 server that checks every
signature itself, inside a network namespace of the test's own:

    bucket_flows_test.py s3rver NORALTAC_TESTHOST NODE S3RVER_JS
    bucket_flows_test.py radosgw NORALTAC_TESTHOST

s3rver (npm) runs in CI; radosgw is a one-host Ceph cluster (monitor, OSD on memstore and
the gateway, from Debian) and runs under `long`. One walk: a wrong secret refused by the
server, the test, adding a sealed place, its first archive, an upload cut by killing the
host and resumed, the listing, pruning by the retention rule, and a restore.
"""

import datetime
import hashlib
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

import botocore.config
import botocore.session

HERE = os.path.dirname(os.path.abspath(__file__))


def enter_namespace():
    flags = ['-n', '-m'] if os.getuid() == 0 else ['-rn', '-m']
    env = dict(os.environ, NT_BUCKET_FLOWS_IN_NAMESPACE='1')
    inner = 'ip link set lo up && exec /usr/bin/python3 "$@"'
    sys.exit(subprocess.call(['unshare', *flags, 'sh', '-c', inner, 'sh', *sys.argv], env=env))


if __name__ == '__main__' and not os.environ.get('NT_BUCKET_FLOWS_IN_NAMESPACE'):
    enter_namespace()

sys.path.insert(0, os.path.join(HERE, '..', 'testhost'))
sys.path.insert(0, os.path.join(HERE, '..', 'archive'))
from hostlib import Host, no_bus_env, wait_for  # noqa: E402
from s3_test_support import Radosgw, start_s3rver  # noqa: E402
from sealed_archives import open_sealed_with_key_file  # noqa: E402
from bucket_runs_test import retention_keeps  # noqa: E402

KIND = None
HOST_PROGRAM = None
NODE = S3RVER = None
PASSPHRASE = 'correct horse battery staple'
PART = 16 * 1024 * 1024
URL = 'https://kept.example/flows'


class Server:
    """The server under test on loopback, with the bucket "books"."""

    def __init__(self, work):
        self.work = work
        if KIND == 's3rver':
            self.key_id = self.secret = 'S3RVER'
            self.process, self.port = start_s3rver(NODE, S3RVER, os.path.join(work, 's3rver'))
            self.ceph = None
        else:
            self.key_id, self.secret = 'AKIDNORALTACTEST', 'flows/secret+key'
            started = time.monotonic()
            self.ceph = Radosgw(os.path.join(work, 'ceph'), self.key_id, self.secret)
            self.port = self.ceph.port
            print('radosgw ready after %.1f s' % (time.monotonic() - started), file=sys.stderr)

    def settings(self, **changes):
        return dict({'endpoint': 'http://127.0.0.1:%d' % self.port, 'region': '', 'bucket': 'books',
                     'prefix': 'flows/', 'path_style': True, 'key_id': self.key_id,
                     'plain_http_ok': True}, **changes)

    def client(self):
        """A botocore client of the server, made once: one process for every look the test
        takes at the bucket, where an awscli run per look cost seconds each on a busy machine."""
        if getattr(self, '_client', None) is None:
            session = botocore.session.Session()
            self._client = session.create_client(
                's3', endpoint_url='http://127.0.0.1:%d' % self.port, region_name='us-east-1',
                aws_access_key_id=self.key_id, aws_secret_access_key=self.secret,
                config=botocore.config.Config(s3={'addressing_style': 'path'},
                                              connect_timeout=30, read_timeout=60,
                                              retries={'max_attempts': 3, 'mode': 'standard'}))
        return self._client

    def keys(self):
        pages = self.client().get_paginator('list_objects_v2').paginate(Bucket='books', Prefix='flows/')
        return sorted(o['Key'] for page in pages for o in page.get('Contents', []))

    def head(self, key):
        return self.client().head_object(Bucket='books', Key=key)

    def fetch(self, key):
        return self.client().get_object(Bucket='books', Key=key)['Body'].read()

    def put(self, key, body):
        self.client().put_object(Bucket='books', Key=key, Body=body)

    def parts(self, key, upload_id):
        """The part numbers the server holds for an unfinished upload."""
        listed = self.client().list_parts(Bucket='books', Key=key, UploadId=upload_id)
        return [p['PartNumber'] for p in listed.get('Parts', []) or []]

    def uploads(self):
        """The ids of the unfinished uploads in the bucket."""
        listed = self.client().list_multipart_uploads(Bucket='books')
        return [u['UploadId'] for u in listed.get('Uploads', []) or []]

    def stop(self):
        if getattr(self, '_client', None) is not None:
            self._client.close()
        if self.ceph is not None:
            self.ceph.stop()
        else:
            self.process.terminate()
            self.process.wait()


def places(data):
    with open(os.path.join(data, 'backup-folder.json')) as f:
        return [d for d in json.load(f)['destinations'] if d.get('kind') == 'bucket']


def throttle(rate):
    """Limits what loopback carries (None: no limit), so an upload takes long enough to be
    cut between two parts."""
    subprocess.run(['tc', 'qdisc', 'del', 'dev', 'lo', 'root'], capture_output=True)
    if rate:
        subprocess.run(['tc', 'qdisc', 'add', 'dev', 'lo', 'root', 'tbf', 'rate', rate, 'burst', '256kb',
                        'latency', '400ms'], check=True)


class Flows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='nt-bucket-flows-')
        cls.server = Server(cls.work)

    @classmethod
    def tearDownClass(cls):
        throttle(None)
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def start_host(self, data):
        host = Host(HOST_PROGRAM, data_dir=data, env=no_bus_env(self.work))
        self.addCleanup(host.close)
        host.wait_ready()
        return host

    def cut_and_resume(self, host, data, first):
        s = self.server
        folder = os.path.join(data, 'offline')
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, 'big.jpg'), 'wb') as f:
            f.write(os.urandom(2 * PART + 4096))
        throttle('64mbit')
        time.sleep(1.1)  # a name of its own second
        host.ok('back_up_now')
        staging = os.path.join(data, 'archive-staging', first['id'])

        def first_part_done():
            for name in os.listdir(staging) if os.path.isdir(staging) else []:
                if name.endswith('.upload.json'):
                    try:
                        with open(os.path.join(staging, name)) as f:
                            state = json.load(f)
                    except (OSError, ValueError):
                        continue
                    if len(state['parts']) == 1:
                        return name[:-len('.upload.json')], state
            return None

        archive, state = wait_for(first_part_done, 'the first part', 240)
        host.close()
        throttle(None)
        key = '%s/%s' % (first['computer'], archive)
        self.assertEqual(s.parts('flows/' + key, state['upload_id']), [1])
        self.assertEqual(s.uploads(), [state['upload_id']])
        with open(os.path.join(staging, archive), 'rb') as f:
            staged = f.read()

        host = self.start_host(data)
        host.ok('back_up_now')
        try:
            done = wait_for(lambda: [p for p in places(data) if key in p['written']
                                     and not p['failed']], 'the resumed archive', 240)[0]
        except AssertionError:
            print(json.dumps(places(data), indent=1), host.stderr_text()[-3000:], file=sys.stderr)
            raise
        # The first archive, of the same day, went by the retention rule.
        self.assertEqual(done['written'], [key])
        self.assertEqual(s.uploads(), [])
        self.assertEqual(s.head('flows/' + key)['ETag'].strip('"').split('-')[-1], '3')
        self.assertEqual(hashlib.sha256(s.fetch('flows/' + key)).digest(), hashlib.sha256(staged).digest())
        # The gateway's own log: the first part went up once, before the cut.
        puts = [line for line in s.ceph.request_log().splitlines()
                if '"PUT /books/flows/' + key in line and re.search(r'partNumber=1(&| )', line)]
        self.assertEqual(len(puts), 1, puts)
        wait_for(lambda: os.listdir(staging) == [], 'the staging folder emptied', 30)
        self.host = host

        return done

    def test_the_bucket_flows(self):
        s = self.server
        data = tempfile.mkdtemp(prefix='data-', dir=self.work)
        host = self.start_host(data)
        host.ok('add_bookmark', {'url': URL, 'title': 'Kept', 'collectionId': None, 'tags': []})

        # Wrong keys are refused by the server itself: an unknown key id by both, a wrong
        # secret by radosgw (s3rver does not check presigned signatures against the secret).
        wrong = [(s.settings(key_id=s.key_id + 'X'), s.secret)]
        if s.ceph is not None:
            wrong.append((s.settings(), s.secret + 'x'))
        for settings, secret in wrong:
            status, answer = host.call('test_backup_bucket', {'settings': settings, 'secret': secret})
            self.assertEqual((status, answer.get('code'), answer.get('detail'), answer.get('message')),
                             (400, 'network', 'bucket_wrong_keys', 'the bucket refused the keys'), answer)
            status, answer = host.call('add_backup_bucket', {'settings': settings, 'secret': secret,
                                                             'passphrase': PASSPHRASE})
            self.assertEqual((status, answer.get('detail')), (400, 'bucket_wrong_keys'), answer)
        self.assertEqual(host.ok('test_backup_bucket', {'settings': s.settings(), 'secret': s.secret}),
                         {'key_exists': False})
        self.assertEqual(s.keys(), [])

        # Adding a sealed place: one key file, then the first archive.
        summary = host.ok('add_backup_bucket', {'settings': s.settings(), 'secret': s.secret,
                                                'passphrase': PASSPHRASE})
        self.assertEqual((summary[0]['kind'], summary[0]['sealed']), ('bucket', True))
        key_files = [k for k in s.keys() if k.startswith('flows/keys/')]
        self.assertEqual(len(key_files), 1, key_files)
        key_text = s.fetch(key_files[0]).decode()
        first = wait_for(lambda: [p for p in places(data) if p.get('written') and not p['failed']],
                         'the first archive', 180)[0]
        sealed = s.fetch('flows/' + first['written'][0])
        self.assertEqual(len(sealed), first['size'])
        plain = open_sealed_with_key_file(sealed, key_text, PASSPHRASE)
        self.assertTrue(plain.startswith(b'PK\x03\x04'))
        self.assertEqual(host.ok('test_backup_bucket', {'settings': s.settings(), 'secret': s.secret}),
                         {'key_exists': True})

        # An upload of three parts cut by killing the host after its first part, then resumed
        # from the same staged file on the same upload. s3rver answers ListParts with
        # MethodNotAllowed, so a resume cannot be tried there; radosgw runs it.
        done = first
        if s.ceph is not None:
            done = self.cut_and_resume(host, data, first)
            host = self.host
        # The listing, newest first.
        listed = host.ok('list_archives', {'bucket': {'saved': first['id']}})
        self.assertEqual([a['key'] for a in listed], done['written'][::-1])
        self.assertEqual({a['sealed'] for a in listed}, {True})

        # Pruning: earlier archives this computer wrote go by the retention rule; one it did
        # not record stays.
        host.close()
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None, microsecond=0)
        times = [(now - datetime.timedelta(days=n)).replace(hour=3, minute=0, second=0) for n in range(1, 21)]
        name = lambda t: '%s/noraltac-old-%sZ.nta' % (done['computer'], t.strftime('%Y%m%dT%H%M%S'))
        for t in times:
            s.put('flows/' + name(t), b'old')
        unrecorded = name(now - datetime.timedelta(days=60))
        s.put('flows/' + unrecorded, b'old')
        path = os.path.join(data, 'backup-folder.json')
        with open(path) as f:
            contents = json.load(f)
        contents['destinations'][0]['written'] = [name(t) for t in reversed(times)] + done['written']
        with open(path, 'w') as f:
            json.dump(contents, f)
        host = self.start_host(data)
        time.sleep(1.1)
        host.ok('back_up_now')
        pruned = wait_for(lambda: [p for p in places(data) if p['written'][-1] not in done['written']
                                   and not p['failed']], 'the pruning run', 240)[0]
        parsed = {k: datetime.datetime.strptime(k.split('-')[-1], '%Y%m%dT%H%M%SZ.nta')
                  for k in contents['destinations'][0]['written'] + [pruned['written'][-1]]}
        kept = retention_keeps(parsed.values())
        expected = [k for k in parsed if parsed[k] in kept]
        self.assertEqual(pruned['written'], expected)
        self.assertLess(len(expected), len(parsed))
        self.assertEqual(sorted(k for k in s.keys() if '/noraltac-' in k),
                         sorted(['flows/' + k for k in expected] + ['flows/' + unrecorded]))

        # A restore of the newest archive into the running library.
        host.ok('add_bookmark', {'url': 'https://later.example/', 'title': 'Later', 'collectionId': None,
                                 'tags': []})
        answer = host.ok('restore_archive', {'bucket': {'saved': first['id']}, 'key': pruned['written'][-1],
                                             'passphrase': PASSPHRASE})
        self.assertEqual(answer['outcome'], 'restored', answer)
        host.close()
        with sqlite3.connect(os.path.join(data, 'noraltac.db')) as c:
            urls = {row[0] for row in c.execute('SELECT url FROM bookmarks')}
        self.assertIn(URL, urls)
        self.assertNotIn('https://later.example/', urls)
        self.assertNotIn(s.secret, host.stderr_text())
        self.assertNotIn(PASSPHRASE, host.stderr_text())


if __name__ == '__main__':
    KIND, HOST_PROGRAM = sys.argv[1], sys.argv[2]
    if KIND == 's3rver':
        NODE, S3RVER = sys.argv[3], sys.argv[4]
    del sys.argv[1:]
    unittest.main(verbosity=2)
