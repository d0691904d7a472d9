#!/usr/bin/python3
"""Archive runs to storage buckets through the test host, against the S3 server that checks
every presigned signature with botocore's signer, inside a network namespace of its own.

    bucket_runs_test.py NORALTAC_TESTHOST NT_S3_TOOL [NODE S3RVER_JS]

Covers adding a bucket (key files under keys/, the first archive, sealed ones opened with the
format's own Python implementation), an unchanged library that only lists, an upload cut by
killing the host and resumed from the same staged file, a bucket removed during its upload,
the clean-up of a removed place's unfinished uploads, and pruning by the retention rule.
"""

import datetime
import glob
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def enter_namespace():
    """Runs this script again inside new network and mount namespaces."""
    flags = ['-n', '-m'] if os.getuid() == 0 else ['-rn', '-m']
    env = dict(os.environ, NT_BUCKET_RUNS_IN_NAMESPACE='1')
    inner = 'ip link set lo up && exec /usr/bin/python3 "$@"'
    sys.exit(subprocess.call(['unshare', *flags, 'sh', '-c', inner, 'sh', *sys.argv], env=env))


if __name__ == '__main__' and not os.environ.get('NT_BUCKET_RUNS_IN_NAMESPACE'):
    enter_namespace()

sys.path.insert(0, os.path.join(HERE, '..', 'testhost'))
sys.path.insert(0, os.path.join(HERE, '..', 'archive'))
from backup_places_test import no_bus_env, wait_for  # noqa: E402
from hostlib import Host, run_cases  # noqa: E402
from verifying_s3_server import Handler  # noqa: E402
from s3_test_support import start_s3rver  # noqa: E402
from sealed_archives import open_sealed_with_key_file  # noqa: E402

HOST_PROGRAM = None
S3_TOOL = None
NODE = None
S3RVER = None
KEY_ID = 'AKIDTESTKEY'
SECRET = 'test/secret+key'
PASSPHRASE = 'correct horse battery staple'
PART = 16 * 1024 * 1024


class Server:
    """The verifying S3 server on loopback, with buckets "books" and "other"."""

    def __init__(self, work):
        port_file = os.path.join(work, 's3.port')
        self.log = open(os.path.join(work, 's3.log'), 'w')
        self.proc = subprocess.Popen(
            ['/usr/bin/python3', os.path.join(HERE, 'verifying_s3_server.py'), '127.0.0.1', port_file],
            stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(lambda: os.path.exists(port_file), 'the S3 server', 30)
        with open(port_file) as f:
            self.port = int(f.read())

    def control(self, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request('http://127.0.0.1:%d%s' % (self.port, path), data=data,
                                         method='POST' if body is not None else 'GET')
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.read()

    def reset(self):
        self.control('/__reset', {})

    def faults(self, **faults):
        self.control('/__control', faults)

    def requests(self):
        return [json.loads(line) for line in self.control('/__log').decode().splitlines()]

    def keys(self, bucket='books'):
        return json.loads(self.control('/__objects?' + urllib.parse.urlencode({'bucket': bucket})))

    def object(self, key, bucket='books'):
        try:
            return self.control('/__object?' + urllib.parse.urlencode({'bucket': bucket, 'key': key}))
        except urllib.error.HTTPError:
            return None

    def seed(self, keys, body=None, bucket='books'):
        seed = {'bucket': bucket, 'keys': keys}
        if body is not None:
            seed['body'] = body
        self.control('/__seed', seed)

    def uploads(self):
        return json.loads(self.control('/__uploads'))

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()


def settings(port, prefix='backups/', bucket='books'):
    return {'endpoint': 'http://127.0.0.1:%d' % port, 'region': '', 'bucket': bucket,
            'prefix': prefix, 'path_style': True, 'key_id': KEY_ID, 'plain_http_ok': True}


def operation(entry):
    """The S3 operation of a logged request, with the part number of an UploadPart."""
    name = Handler.operation_name(entry)
    return '%s %s' % (name, entry['query']['partNumber']) if name == 'UploadPart' else name


def add_big_offline_file(data, size, name='big.jpg'):
    """Random bytes under offline/, stored as they are: an archive of about `size` bytes. A
    plain file there is no offline copy, so the copies' sweep leaves it alone."""
    folder = os.path.join(data, 'offline')
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(os.urandom(size))


def place_state(data):
    with open(os.path.join(data, 'backup-folder.json')) as f:
        return json.load(f)


def bucket_places(data):
    return [d for d in place_state(data)['destinations'] if d.get('kind') == 'bucket']


def not_due_copy(data):
    """A fresh automatic copy in the backups folder, so that starting the host makes none and
    so starts no archive run by itself."""
    folder = os.path.join(data, 'backups')
    os.makedirs(folder, exist_ok=True)
    stamp = (datetime.datetime.now() - datetime.timedelta(minutes=1)).strftime('%Y%m%d-%H%M%S')
    open(os.path.join(folder, 'noraltac.auto-%s.db' % stamp), 'w').close()


class BucketTest(unittest.TestCase):
    server = None

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='nt-bucket-runs-')
        cls.server = Server(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.server.reset()
        self.data = tempfile.mkdtemp(prefix='nt-bucket-data-')
        self.addCleanup(shutil.rmtree, self.data, True)
        self.hosts = []

    def start_host(self):
        host = Host(HOST_PROGRAM, data_dir=self.data, env=no_bus_env())
        self.addCleanup(host.close)
        host.wait_ready()
        self.hosts.append(host)
        return host

    def add(self, host, passphrase=None, **changes):
        args = {'settings': dict(settings(self.server.port), **changes), 'secret': SECRET}
        if passphrase is not None:
            args['passphrase'] = passphrase
        return host.call('add_backup_bucket', args)

    def archived(self, count=1, wait=120.0):
        """The bucket places once `count` archives were recorded on the first of them."""
        return wait_for(lambda: [p for p in bucket_places(self.data)
                                 if len(p.get('written') or []) >= count and not p['failed']],
                        'the archive')[0]

    def staging(self, place_id=''):
        return os.path.join(self.data, 'archive-staging', place_id)

    def assert_quiet_about_secrets(self, host):
        self.assertNotIn(SECRET, host.stderr_text())
        self.assertNotIn(PASSPHRASE, host.stderr_text())
        for name in ('backup-folder.json',):
            with open(os.path.join(self.data, name)) as f:
                self.assertNotIn(SECRET, f.read())


class AddingBuckets(BucketTest):
    def test_passphrase_makes_one_key_file_and_the_first_archive_is_sealed_to_it(self):
        host = self.start_host()
        status, answer = self.add(host, PASSPHRASE)
        self.assertEqual(status, 200, answer)
        self.assertEqual(len(answer), 1)
        self.assertEqual((answer[0]['kind'], answer[0]['sealed']), ('bucket', True))
        key_files = [k for k in self.server.keys() if k.startswith('backups/keys/')]
        self.assertEqual(len(key_files), 1, key_files)
        self.assertRegex(key_files[0], r'^backups/keys/[0-9a-f]{16}\.json$')
        key_text = self.server.object(key_files[0]).decode()
        self.assertEqual(list(json.loads(key_text)), ['format', 'id', 'public', 'kdf', 'nonce', 'private'])
        self.assertTrue(key_text.startswith('{\n  "format": "noraltac-key/1",\n'), key_text[:60])

        place = self.archived()
        self.assertEqual(place['public_key'] is not None, True)
        key = place['written'][0]
        self.assertRegex(key, r'^%s/noraltac-[a-z0-9-]+-\d{8}T\d{6}Z\.nta$' % place['computer'])
        self.assertEqual(len(place['fingerprint']), 64)
        sealed = self.server.object('backups/' + key)
        plain = open_sealed_with_key_file(sealed, key_text, PASSPHRASE)
        with zipfile.ZipFile(io.BytesIO(plain)) as z:
            self.assertIsNone(z.testzip())
            names = z.namelist()
            self.assertEqual(names[:2], ['manifest.json', 'noraltac.db'])
            manifest = json.loads(z.read('manifest.json'))
        self.assertEqual(manifest['computer']['id'], place['computer'])
        self.assertEqual(place['size'], len(sealed))
        # Nothing is left in the place's staging folder; the key search's folder is gone.
        self.assertEqual(os.listdir(self.staging(place['id'])), [])
        self.assertEqual(sorted(os.listdir(self.staging())), [place['id']])
        summary = host.ok('get_backup_folders')[0]
        self.assertEqual((summary['unreachable'], summary['sealed']), (False, True))
        self.assert_quiet_about_secrets(host)

    def test_a_second_computer_opens_the_key_file_and_a_wrong_passphrase_is_refused(self):
        host = self.start_host()
        self.assertEqual(self.add(host, PASSPHRASE)[0], 200)
        first = [k for k in self.server.keys() if k.startswith('backups/keys/')]
        other = tempfile.mkdtemp(prefix='nt-bucket-other-')
        self.addCleanup(shutil.rmtree, other, True)
        second = Host(HOST_PROGRAM, data_dir=other, env=no_bus_env())
        self.addCleanup(second.close)
        second.wait_ready()
        status, answer = self.add(second, 'not the passphrase')
        self.assertEqual((status, answer['code'], answer.get('detail')),
                         (400, 'invalid_request', 'wrong_passphrase'), answer)
        self.assertFalse(os.path.exists(os.path.join(other, 'backup-folder.json'))
                         and bucket_places(other))
        status, answer = self.add(second, PASSPHRASE)
        self.assertEqual(status, 200, answer)
        self.assertEqual([k for k in self.server.keys() if k.startswith('backups/keys/')], first)
        mine = json.loads(self.server.object(first[0]))
        self.assertEqual(bucket_places(other)[0]['public_key'], mine['public'])
        # The key search leaves nothing behind. The staging folder itself comes from the new
        # place's first archive run, which may not have started yet.
        staging = os.path.join(other, 'archive-staging')
        left = os.listdir(staging) if os.path.isdir(staging) else []
        self.assertEqual([n for n in left if n.startswith('key-')], [])

    def test_passphrase_cases_and_key_files_that_are_not(self):
        host = self.start_host()
        status, answer = self.add(host, '')
        self.assertEqual((status, answer['code'], answer.get('detail'), answer['message']),
                         (400, 'invalid_request', None, 'The passphrase is empty'))
        status, answer = self.add(host, '', bucket='nobucket')
        self.assertEqual((status, answer.get('detail')), (400, 'bucket_missing'))
        self.assertEqual(self.server.keys(), [])
        # Objects under keys/ that are not .json are no key files; a .json one that is not a
        # key file, and one far too long to be one, are tried and refused as damaged.
        self.server.seed(['backups/keys/readme.txt'])
        self.server.seed(['backups/keys/0000000000000000.json'], body='{"format": 1}')
        self.server.seed(['backups/keys/1111111111111111.json'], body='{' + ' ' * (100 * 1024 * 1024) + '}')
        started = time.monotonic()
        status, answer = self.add(host, PASSPHRASE)
        self.assertEqual((status, answer['code'], answer.get('detail'), answer['message']),
                         (400, 'invalid_request', 'archive_damaged', 'unreadable key file: not a key file'))
        self.assertLess(time.monotonic() - started, 20)
        gets = [e for e in self.server.requests() if operation(e) == 'GetObject']
        self.assertEqual(sorted(e['key'] for e in gets),
                         ['backups/keys/0000000000000000.json', 'backups/keys/1111111111111111.json'])
        self.assertEqual(place_state(self.data)['destinations'] if os.path.exists(
            os.path.join(self.data, 'backup-folder.json')) else [], [])

    def test_without_a_passphrase_nothing_goes_under_keys(self):
        host = self.start_host()
        status, answer = self.add(host)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer[0]['sealed'], False)
        place = self.archived()
        self.assertTrue(place['written'][0].endswith('.zip'))
        self.assertEqual([k for k in self.server.keys() if '/keys/' in k], [])
        status, answer = self.add(host)
        self.assertEqual((status, answer.get('detail'), answer['message']),
                         (400, 'backup_folder_taken', 'The bucket is in the list already'))


class PlainArchiveInS3rver(unittest.TestCase):
    """A plain archive read back by other software: awscli fetches it from s3rver."""

    def setUp(self):
        if not S3RVER:
            self.skipTest('s3rver is not installed')
        self.work = tempfile.mkdtemp(prefix='nt-bucket-s3rver-')
        self.addCleanup(shutil.rmtree, self.work, True)
        self.s3rver, self.port = start_s3rver(NODE, S3RVER, os.path.join(self.work, 's3rver'))
        self.addCleanup(self.s3rver.wait)
        self.addCleanup(self.s3rver.terminate)

    def aws(self, *args):
        env = dict(os.environ, AWS_ACCESS_KEY_ID='S3RVER', AWS_SECRET_ACCESS_KEY='S3RVER',
                   AWS_DEFAULT_REGION='us-east-1', AWS_CONFIG_FILE='/dev/null',
                   AWS_SHARED_CREDENTIALS_FILE='/dev/null', AWS_EC2_METADATA_DISABLED='true',
                   HOME=self.work)
        return subprocess.run(['/usr/bin/aws', '--endpoint-url', 'http://127.0.0.1:%d' % self.port,
                               '--no-cli-pager', *args], capture_output=True, env=env, timeout=300)

    def test_awscli_fetches_an_archive_that_unzip_and_zipfile_accept(self):
        data = tempfile.mkdtemp(prefix='nt-bucket-data-', dir=self.work)
        add_big_offline_file(data, 20 * 1024 * 1024)  # more than one part
        host = Host(HOST_PROGRAM, data_dir=data, env=no_bus_env())
        self.addCleanup(host.close)
        host.wait_ready()
        s = dict(settings(self.port), key_id='S3RVER')
        status, answer = host.call('add_backup_bucket', {'settings': s, 'secret': 'S3RVER'})
        self.assertEqual(status, 200, answer)
        place = wait_for(lambda: [p for p in bucket_places(data) if p.get('written')], 'the archive')[0]
        self.assertFalse(place['failed'])
        target = os.path.join(self.work, 'fetched.zip')
        done = self.aws('s3', 'cp', 's3://books/backups/' + place['written'][0], target)
        self.assertEqual(done.returncode, 0, done.stderr.decode()[-500:])
        self.assertEqual(os.path.getsize(target), place['size'])
        tested = subprocess.run(['unzip', '-t', target], capture_output=True, text=True)
        self.assertEqual(tested.returncode, 0, tested.stdout[-500:])
        self.assertIn('No errors detected', tested.stdout)
        with zipfile.ZipFile(target) as z:
            self.assertIsNone(z.testzip())
            manifest = json.loads(z.read('manifest.json'))
            listed = {f['path']: f for f in manifest['files']}
            self.assertEqual(listed['offline/big.jpg']['size'], 20 * 1024 * 1024)
            self.assertEqual(hashlib.sha256(z.read('offline/big.jpg')).hexdigest(),
                             listed['offline/big.jpg']['sha256'])


class Runs(BucketTest):
    def upload_held_at_part_2(self):
        """A host whose first archive (three parts) waits for the answer to its second part."""
        add_big_offline_file(self.data, 40 * 1024 * 1024)
        hung = os.path.join(self.work, 'hung-%d' % time.monotonic_ns())
        self.server.faults(hang_part=2, hang_signal=hung)
        host = self.start_host()
        self.assertEqual(self.add(host)[0], 200)
        wait_for(lambda: os.path.exists(hung), 'the upload of part 2', 180)
        return host, bucket_places(self.data)[0]

    def test_an_unchanged_library_only_lists_and_records_checked(self):
        host = self.start_host()
        # The feed cache appears shortly after start; an archive made before it would differ.
        wait_for(lambda: os.path.exists(os.path.join(self.data, 'feeds.db')), 'the feed cache', 30)
        time.sleep(0.5)
        self.assertEqual(self.add(host)[0], 200)
        place = self.archived()
        seen = len(self.server.requests())
        host.ok('back_up_now')
        try:
            checked = wait_for(lambda: [p for p in bucket_places(self.data) if p.get('checked')], 'checked', 30)[0]
        except AssertionError:
            print(json.dumps(bucket_places(self.data), indent=1), place, host.stderr_text(),
                  [operation(e) for e in self.server.requests()], file=sys.stderr)
            raise
        self.assertEqual(checked['written'], place['written'])
        self.assertEqual(checked['fingerprint'], place['fingerprint'])
        self.assertEqual(checked['last_copy'], place['last_copy'])
        later = self.server.requests()[seen:]
        self.assertEqual([(operation(e), e['query'].get('prefix')) for e in later],
                         [('ListObjectsV2', 'backups/%s/' % place['computer'])])
        self.assertEqual(os.listdir(self.staging(place['id'])), [])
        # The run's pack goes once every place's job has ended, just after the outcome is saved.
        wait_for(lambda: not [n for n in os.listdir(self.staging()) if n.startswith('pack-')],
                 'the pack removed', 10)
        summary = host.ok('get_backup_folders')[0]
        self.assertIsNotNone(summary['checked_at'])

        # The newest archive deleted by hand: the next run uploads again.
        subprocess.run([S3_TOOL, json.dumps(dict(settings(self.server.port), secret=SECRET)), 'delete',
                        place['written'][0]], check=True, capture_output=True)
        time.sleep(1.1)  # a name of its own second
        host.ok('back_up_now')
        again = wait_for(lambda: [p for p in bucket_places(self.data)
                                  if p['written'] and p['written'] != place['written']], 'a new archive')[0]
        self.assertIsNone(again['checked'])
        self.assertEqual(again['written'], [again['written'][0]])

    def test_a_killed_upload_resumes_from_the_same_staged_file(self):
        host, place = self.upload_held_at_part_2()
        host.close()
        folder = self.staging(place['id'])
        names = sorted(os.listdir(folder))
        self.assertEqual(len(names), 2, names)
        archive, resume = names
        self.assertEqual(resume, archive + '.upload.json')
        with open(os.path.join(folder, resume)) as f:
            state = json.load(f)
        self.assertEqual([p['number'] for p in state['parts']], [1])
        with open(os.path.join(folder, archive), 'rb') as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        self.server.faults(hang_part=0)
        seen = len(self.server.requests())

        host = self.start_host()
        host.ok('back_up_now')
        done = self.archived()
        self.assertEqual(done['written'], ['%s/%s' % (place['computer'], archive)])
        self.assertIsNone(done['fingerprint'])
        later = [operation(e) for e in self.server.requests()[seen:]]
        self.assertNotIn('CreateMultipartUpload', later)
        self.assertNotIn('UploadPart 1', later)
        self.assertIn('ListParts', later)
        self.assertEqual([o for o in later if o.startswith('UploadPart')], ['UploadPart 2', 'UploadPart 3'])
        uploaded = self.server.object('backups/' + done['written'][0])
        self.assertEqual(hashlib.sha256(uploaded).hexdigest(), digest)
        self.assertEqual(os.listdir(folder), [])
        self.assertEqual(self.server.uploads(), {})

    def test_removing_the_bucket_during_its_upload_stops_and_aborts_it(self):
        host, place = self.upload_held_at_part_2()
        self.assertEqual(len(self.server.uploads()), 1)
        started = time.monotonic()
        self.assertEqual(host.ok('remove_backup_folder', {'id': place['id']}), [])
        folder = self.staging(place['id'])
        wait_for(lambda: not os.path.exists(folder) or not os.listdir(folder), 'the place folder emptied', 30)
        wait_for(lambda: self.server.uploads() == {}, 'the upload aborted', 30)
        stopped = time.monotonic() - started
        print('removal to an aborted upload and an empty folder: %.2f s' % stopped, file=sys.stderr)
        self.assertLess(stopped, 4.0)
        wait_for(lambda: 'An archive for a bucket failed: the bucket was removed' in host.stderr_text(),
                 'the failure line', 30)
        self.server.faults(hang_part=0)
        after = [operation(e) for e in self.server.requests()]
        self.assertEqual(after[-1], 'AbortMultipartUpload')
        self.assertNotIn('UploadPart 3', after)
        self.assertEqual(bucket_places(self.data), [])
        self.assertEqual([k for k in self.server.keys() if k.endswith('.zip')], [])


class UpkeepRuns(BucketTest):
    def test_the_starts_automatic_copy_archives_to_the_bucket_places(self):
        place = {'id': 'b-1', 'kind': 'bucket', 'bucket': settings(self.server.port), 'computer': 'c-1'}
        with open(os.path.join(self.data, 'backup-folder.json'), 'w') as f:
            json.dump({'destinations': [place], 'removed': [], 'computer': 'c-1'}, f)
        with open(os.path.join(self.data, 'backup-bucket-keys.json'), 'w') as f:
            json.dump({'b-1': SECRET}, f)
        self.start_host()
        done = self.archived()
        self.assertTrue(done['written'][0].startswith('c-1/noraltac-'))
        self.assertEqual(self.server.keys(), ['backups/' + done['written'][0]])


class RemovedPlaces(BucketTest):
    def unfinished_upload(self, name):
        """A multipart upload stopped after its first part, with its resume file."""
        path = os.path.join(self.work, name)
        with open(path, 'wb') as f:
            f.write(os.urandom(PART + 1000))
        hung = os.path.join(self.work, 'hung-%d' % time.monotonic_ns())
        self.server.faults(hang_part=2, hang_signal=hung)
        resume = path + '.upload.json'
        tool = subprocess.Popen([S3_TOOL, json.dumps(dict(settings(self.server.port), secret=SECRET)),
                                 'upload', 'c-1/' + name, path, resume],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(hung), 'the second part', 60)
        tool.kill()
        tool.wait()
        self.server.faults(hang_part=0)
        return path, resume

    def prepare(self, with_secret):
        made = [self.unfinished_upload('noraltac-pc-2025010%dT000000Z.zip' % n) for n in (1, 2)]
        self.assertEqual(len(self.server.uploads()), 2)
        folder = self.staging('b-1')
        os.makedirs(folder)
        for path, resume in made:
            shutil.move(path, folder)
            shutil.move(resume, folder)
        place = {'id': 'b-1', 'kind': 'bucket', 'bucket': settings(self.server.port), 'computer': 'c-1'}
        with open(os.path.join(self.data, 'backup-folder.json'), 'w') as f:
            json.dump({'destinations': [place], 'removed': []}, f)
        with open(os.path.join(self.data, 'backup-bucket-keys.json'), 'w') as f:
            json.dump({'b-1': SECRET} if with_secret else {}, f)
        not_due_copy(self.data)
        return folder

    def test_removing_a_place_aborts_the_uploads_its_folder_records(self):
        folder = self.prepare(with_secret=True)
        host = self.start_host()
        self.assertEqual(host.ok('remove_backup_folder', {'id': 'b-1'}), [])
        wait_for(lambda: not os.path.exists(folder), 'the folder removed', 30)
        wait_for(lambda: self.server.uploads() == {}, 'both uploads aborted', 30)
        aborted = [e for e in self.server.requests() if operation(e) == 'AbortMultipartUpload']
        self.assertEqual(len(aborted), 2)
        secrets = os.path.join(self.data, 'backup-bucket-keys.json')
        if os.path.exists(secrets):
            with open(secrets) as f:
                self.assertNotIn('b-1', json.load(f))

    def test_without_its_secret_only_the_folder_goes(self):
        folder = self.prepare(with_secret=False)
        host = self.start_host()
        self.assertEqual(host.ok('remove_backup_folder', {'id': 'b-1'}), [])
        wait_for(lambda: not os.path.exists(folder), 'the folder removed', 30)
        time.sleep(0.5)
        self.assertEqual(len(self.server.uploads()), 2)
        self.assertEqual([e for e in self.server.requests() if operation(e) == 'AbortMultipartUpload'], [])


def retention_keeps(times):
    """The retention rule written out here: the newest archive of each of the 7 newest dates,
    then the newest of each of up to 4 ISO weeks before the week of the 7th date."""
    by_date = {}
    for t in sorted(times, reverse=True):
        by_date.setdefault(t.date(), t)
    dates = sorted(by_date, reverse=True)
    kept = {by_date[d] for d in dates[:7]}
    if len(dates) >= 7:
        seventh_week = dates[6].isocalendar()[:2]
        weeks = {}
        for d in dates[7:]:
            week = d.isocalendar()[:2]
            if week < seventh_week:
                weeks.setdefault(week, by_date[d])
        for week in sorted(weeks, reverse=True)[:4]:
            kept.add(weeks[week])
    return kept


class Pruning(BucketTest):
    def seeded(self):
        today = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None, microsecond=0)
        start = (today - datetime.timedelta(days=30)).replace(hour=3, minute=0, second=0)
        times = [start + datetime.timedelta(days=n) for n in range(30)]
        times.append(times[-1] - datetime.timedelta(hours=2))  # two on the last day
        name = lambda t, computer='c-1': '%s/noraltac-pc-%sZ.zip' % (computer, t.strftime('%Y%m%dT%H%M%S'))
        mine = [name(t) for t in times]
        unrecorded = name(start - datetime.timedelta(days=10))
        others = [name(t, 'c-2') for t in times[:10]]
        self.server.seed(['backups/' + k for k in mine + others + [unrecorded]], body='old')
        place = {'id': 'b-1', 'kind': 'bucket', 'bucket': settings(self.server.port), 'computer': 'c-1',
                 'written': mine}
        with open(os.path.join(self.data, 'backup-folder.json'), 'w') as f:
            json.dump({'destinations': [place], 'removed': [], 'computer': 'c-1'}, f)
        with open(os.path.join(self.data, 'backup-bucket-keys.json'), 'w') as f:
            json.dump({'b-1': SECRET}, f)
        not_due_copy(self.data)
        return dict(zip(mine, times)), others, unrecorded

    def run_once(self):
        host = self.start_host()
        before = bucket_places(self.data)[0]['written']
        host.ok('back_up_now')
        done = wait_for(lambda: [p for p in bucket_places(self.data) if p.get('last_copy')], 'the archive')[0]
        new = [k for k in done['written'] if k not in before]
        self.assertEqual(len(new), 1, done['written'])
        return host, done, new[0]

    def test_the_retention_rule_over_30_days(self):
        mine, others, unrecorded = self.seeded()
        host, done, new = self.run_once()
        parsed = dict(mine)
        parsed[new] = datetime.datetime.strptime(new.split('-')[-1], '%Y%m%dT%H%M%SZ.zip')
        kept = retention_keeps(parsed.values())
        expected = [k for k in list(mine) + [new] if parsed[k] in kept]
        self.assertEqual(done['written'], expected)
        self.assertIn(new, expected)
        self.assertEqual(sorted(self.server.keys()),
                         sorted(['backups/' + k for k in expected + others + [unrecorded]]))
        self.assertNotIn('Pruning old archives', host.stderr_text())

    def test_a_failed_deletion_writes_one_line_and_keeps_the_archives(self):
        mine, others, unrecorded = self.seeded()
        self.server.faults(code_on='DeleteObject', code='AccessDenied', code_status=403)
        host, done, new = self.run_once()
        self.assertFalse(done['failed'])
        self.assertEqual(done['written'], list(mine) + [new])
        self.assertEqual(len(self.server.keys()), len(mine) + len(others) + 2)
        wait_for(lambda: 'Pruning old archives in a bucket failed: ' in host.stderr_text(), 'the line')
        lines = [line for line in host.stderr_text().splitlines() if 'Pruning old archives' in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith('Pruning old archives in a bucket failed: '), lines)
        deletes = [e for e in self.server.requests() if operation(e) == 'DeleteObject']
        self.assertEqual(len(deletes), 1)


def main():
    global HOST_PROGRAM, S3_TOOL, NODE, S3RVER
    HOST_PROGRAM = os.path.abspath(sys.argv.pop(1))
    S3_TOOL = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 2 and os.path.exists(sys.argv[2]):
        NODE = os.path.abspath(sys.argv.pop(1))
        S3RVER = os.path.abspath(sys.argv.pop(1))
    run_cases()


if __name__ == '__main__':
    main()
