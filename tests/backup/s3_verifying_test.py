#!/usr/bin/python3
"""The storage-bucket client against a server that checks every presigned signature with
botocore's signer, in a network namespace of its own whose /etc/hosts names the test hosts.

    s3_verifying_test.py NT_S3_TOOL [--long]

Covers: presigned addresses equal to botocore's byte for byte; every operation in path and
virtual-host style over plain http (with consent) and https (a test CA); tampered and expired
requests refused by the server; the endpoint check on names; hostile answers (a redirect to
another host, huge error bodies and pages, endless tokens and part markers, bad XML, a stalled
body, a name that turns public during an operation); resumable uploads, a killed upload of
100 MiB resumed included.
"""

import base64
import datetime
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.abspath(sys.argv[1])
LONG = '--long' in sys.argv
KEY_ID = 'AKIDTESTKEY'
SECRET = 'test/secret+key'
PART = 16 * 1024 * 1024

HOSTS = """127.0.0.1 localhost
127.0.0.1 s3.test books.s3.test other.s3.test
203.0.113.7 public.test
192.168.77.5 mixed.test
203.0.113.7 mixed.test
"""


def enter_namespace():
    """Runs this script again inside new network and mount namespaces."""
    work = tempfile.mkdtemp(prefix='nt-s3-')
    hosts = os.path.join(work, 'hosts')
    with open(hosts, 'w') as f:
        f.write(HOSTS)
    inner = ('ip link set lo up && ip addr add 203.0.113.7/32 dev lo && '
             f'mount --bind {hosts} /etc/hosts && exec /usr/bin/python3 "$@"')
    flags = ['-n', '-m'] if os.getuid() == 0 else ['-rn', '-m']
    env = dict(os.environ, NT_S3_IN_NAMESPACE=work)
    code = subprocess.call(['unshare', *flags, 'sh', '-c', inner, 'sh', *sys.argv], env=env)
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(code)


if not os.environ.get('NT_S3_IN_NAMESPACE'):
    enter_namespace()

sys.path.insert(0, HERE)
import botocore.auth  # noqa: E402
import botocore.awsrequest  # noqa: E402
import botocore.credentials  # noqa: E402
from s3_test_support import make_certificates  # noqa: E402

WORK = os.environ['NT_S3_IN_NAMESPACE']
HOSTS_FILE = os.path.join(WORK, 'hosts')
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print('FAIL', message, flush=True)


# ---- Servers ----

class Server:
    def __init__(self, name, tls=None):
        port_file = os.path.join(WORK, name + '.port')
        args = ['/usr/bin/python3', os.path.join(HERE, 'verifying_s3_server.py'), '127.0.0.1',
                port_file, 's3.test']
        if tls:
            args += tls
        self.log = open(os.path.join(WORK, name + '.log'), 'w')
        self.scheme = 'https' if tls else 'http'
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(200):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())

    def control(self, path, body=None):
        data = json.dumps(body).encode() if body is not None else b''
        request = urllib.request.Request(f'{self.scheme}://127.0.0.1:{self.port}{path}', data=data,
                                         method='POST' if body is not None else 'GET')
        import ssl
        context = ssl._create_unverified_context()
        with urllib.request.urlopen(request, timeout=30, context=context) as answer:
            return answer.read()

    def reset(self):
        self.control('/__reset', {})

    def faults(self, **faults):
        self.control('/__control', faults)

    def requests(self):
        return [json.loads(line) for line in self.control('/__log').decode().splitlines()]

    def object(self, bucket, key):
        q = urllib.parse.urlencode({'bucket': bucket, 'key': key})
        try:
            return self.control('/__object?' + q)
        except urllib.error.HTTPError:
            return None

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def settings(endpoint, path_style=True, plain=True, bucket='books', prefix='backups/', **extra):
    s = {'endpoint': endpoint, 'region': '', 'bucket': bucket, 'prefix': prefix,
         'path_style': path_style, 'key_id': KEY_ID, 'plain_http_ok': plain, 'secret': SECRET,
         # Retries of 500s and 503s after short waits, so that failing cases stay quick.
         'retry_wait_ms': 50}
    s.update(extra)
    return s


def tool(s, *args, timeout=600):
    done = subprocess.run([TOOL, json.dumps(s), *args], capture_output=True, text=True,
                          timeout=timeout)
    return done.stdout.strip().splitlines()[-1] if done.stdout.strip() else \
        'no output: ' + done.stderr[-300:]


def tool_lines(s, *args):
    done = subprocess.run([TOOL, json.dumps(s), *args], capture_output=True, text=True,
                          timeout=600)
    return done.stdout.strip().splitlines()


# ---- Presigned addresses against botocore ----

class FrozenDateTime(datetime.datetime):
    frozen = None

    @classmethod
    def utcnow(cls):
        return cls.frozen


def botocore_presign(case):
    s = case['settings']
    endpoint = urllib.parse.urlsplit(s['endpoint'].strip())
    host = endpoint.hostname
    port = f':{endpoint.port}' if endpoint.port and endpoint.port != {
        'http': 80, 'https': 443}[endpoint.scheme] else ''
    path = endpoint.path if endpoint.path.endswith('/') else endpoint.path + '/'
    bucket = s['bucket'].strip()
    if s['path_style']:
        base = f'{endpoint.scheme}://{host}{port}{path}{urllib.parse.quote(bucket, safe="")}/'
    else:
        base = f'{endpoint.scheme}://{bucket}.{host}{port}{path}'
    url = base + urllib.parse.quote(case['key'], safe='/~')
    request = botocore.awsrequest.AWSRequest(method=case['method'], url=url,
                                             headers=dict(case.get('headers', [])))
    request.params = dict(case.get('params', []))
    region = s['region'].strip() or 'us-east-1'
    signer = botocore.auth.S3SigV4QueryAuth(
        botocore.credentials.Credentials(s['key_id'].strip(), case['secret']), 's3', region,
        expires=3600)
    saved = botocore.auth.datetime.datetime
    FrozenDateTime.frozen = datetime.datetime.utcfromtimestamp(case['time'])
    botocore.auth.datetime.datetime = FrozenDateTime
    try:
        signer.add_auth(request)
    finally:
        botocore.auth.datetime.datetime = saved
    return request.url


def test_presigned_addresses_equal_botocores():
    keys = ['archive.zip', 'a b/c d.zip', 'plus+sign', 'non-ASCII é ü 日本', 'tilde~and-_.',
            "*'()!$&,;=:@", 'percent%20kept', 'deep/er/path/', 'emoji 😀', '']
    prefixes = ['', 'backups/', 'with space/', 'plus+/']
    endpoints = ['https://s3.example.com', 'http://127.0.0.1:9000', 'https://s3.example.com/storage',
                 'https://S3.Example.com:8443/', 'http://s3.test:80']
    operations = [
        ('GET', [], []),
        ('PUT', [], [('content-md5', '1B2M2Y8AsgTpgAmY7PhCfg==')]),
        ('GET', [('list-type', '2'), ('encoding-type', 'url'), ('prefix', 'p re+é/'),
                 ('continuation-token', '1/abc+def==')], []),
        ('POST', [('uploads', '')], []),
        ('PUT', [('partNumber', '7'), ('uploadId', 'a.b~c/d+e')],
         [('content-md5', 'sZRqySSS0jR8YjW00mERhA==')]),
        ('DELETE', [('uploadId', 'u1')], []),
    ]
    cases = []
    t = 1767225600
    for i, key in enumerate(keys):
        for j, prefix in enumerate(prefixes):
            endpoint = endpoints[(i + j) % len(endpoints)]
            for style in (True, False):
                if not style and '127.0.0.1' in endpoint:
                    continue
                method, params, headers = operations[(i + j + style) % len(operations)]
                cases.append({
                    'settings': {'endpoint': endpoint, 'region': ['', 'eu-central-1', ' auto '][i % 3],
                                 'bucket': 'books', 'prefix': prefix, 'path_style': style,
                                 'key_id': ' AKIAEXAMPLE ', 'plain_http_ok': True},
                    'secret': 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY', 'method': method,
                    'key': prefix + key, 'params': params, 'headers': headers,
                    'time': t + i * 97_777 + j * 3_000})
    done = subprocess.run([TOOL, 'presign'], input=''.join(json.dumps(c) + '\n' for c in cases),
                          capture_output=True, text=True, check=True)
    ours = done.stdout.splitlines()
    check(len(ours) == len(cases), f'presign answered {len(ours)} of {len(cases)}')
    for case, address in zip(cases, ours):
        expected = botocore_presign(case)
        check(address == expected, f'presigned address differs:\n ours {address}\n boto {expected}')
    print(f'presigned {len(cases)} addresses as botocore does', flush=True)


# ---- The server refuses what is not signed right ----

def test_tampered_requests_fail(server):
    server.reset()
    now = int(time.time())
    base = {'settings': settings(f'http://127.0.0.1:{server.port}'), 'secret': SECRET}

    def presign(**case):
        c = dict(base, **case)
        c['settings'] = dict(c['settings'], key_id=KEY_ID)
        done = subprocess.run([TOOL, 'presign'], input=json.dumps(c) + '\n', capture_output=True,
                              text=True, check=True)
        return done.stdout.strip()

    def send(url, method='GET', body=None, headers=None):
        request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    md5 = base64.b64encode(hashlib.md5(b'body').digest()).decode()
    put = presign(method='PUT', key='backups/t.txt', headers=[['content-md5', md5]], time=now)
    check(send(put, 'PUT', b'body', {'content-md5': md5})[0] == 200, 'a good PUT passes')
    status, body = send(put, 'PUT', b'body!', {'content-md5': md5})
    check(status == 400 and b'BadDigest' in body, 'a body that is not the signed digest fails')
    other_md5 = base64.b64encode(hashlib.md5(b'other').digest()).decode()
    status, body = send(put, 'PUT', b'other', {'content-md5': other_md5})
    check(status == 403 and b'SignatureDoesNotMatch' in body, 'another signed header value fails')
    get = presign(method='GET', key='backups/t.txt', time=now)
    check(send(get) == (200, b'body'), 'a good GET passes')
    tampered = [get.replace('t.txt', 'u.txt'), get.replace('X-Amz-Expires=3600', 'X-Amz-Expires=3601'),
                get[:-1] + ('0' if get[-1] != '0' else '1'),
                get.replace('?', '?uploads=&'),
                get.replace('us-east-1', 'eu-west-1')]
    for url in tampered:
        status, body = send(url)
        check(status in (400, 403), f'a tampered address fails: {url}')
    expired = presign(method='GET', key='backups/t.txt', time=now - 3601)
    check(send(expired)[0] == 403, 'an expired address fails')
    wrong_secret = dict(base, secret='not the secret')
    wrong_secret['settings'] = dict(base['settings'])
    c = dict(wrong_secret, method='GET', key='backups/t.txt', time=now)
    url = subprocess.run([TOOL, 'presign'], input=json.dumps(c) + '\n', capture_output=True,
                         text=True, check=True).stdout.strip()
    status, body = send(url)
    check(status == 403 and b'SignatureDoesNotMatch' in body, 'another secret fails')
    # The client itself names the refusal.
    check(tool(settings(f'http://127.0.0.1:{server.port}', secret='wrong'), 'list', '') ==
          'error WrongKeys -: the bucket refused the keys', 'wrong keys are WrongKeys')
    check(tool(settings(f'http://127.0.0.1:{server.port}', bucket='nobucket'), 'list', '') ==
          'error NoBucket -: no such bucket', 'a missing bucket is NoBucket')


# ---- Operations in every address style ----

LIST_KEYS = [f'many/{i:04d} with space+plus é{"日" if i % 7 == 0 else ""}.zip' for i in range(1500)]


def test_operations(server, s, label):
    server.reset()
    data = os.path.join(WORK, 'small.bin')
    with open(data, 'wb') as f:
        f.write(os.urandom(100_000))
    check(tool(s, 'upload', 'dir one/small+é.bin', data, os.path.join(WORK, 's.upload.json')) == 'ok',
          f'{label}: single upload')
    with open(data, 'rb') as f:
        check(server.object('books', 'backups/dir one/small+é.bin') == f.read(),
              f'{label}: the object holds the file')
    target = os.path.join(WORK, 'back.bin')
    check(tool(s, 'get', 'dir one/small+é.bin', target) == 'ok', f'{label}: download')
    check(open(target, 'rb').read() == open(data, 'rb').read(), f'{label}: downloaded bytes')
    check(not os.path.exists(target + '.part'), f'{label}: no partial file left')
    empty = os.path.join(WORK, 'empty.bin')
    open(empty, 'wb').close()
    check(tool(s, 'upload', 'empty', empty, os.path.join(WORK, 'e.upload.json')) == 'ok',
          f'{label}: empty upload')
    check(tool(s, 'get', 'empty', target) == 'ok' and os.path.getsize(target) == 0,
          f'{label}: empty download')
    server.control('/__seed', {'bucket': 'books', 'keys': ['backups/' + k for k in LIST_KEYS]})
    server.control('/__seed', {'bucket': 'books', 'keys': ['elsewhere/x', 'backupsX/y']})
    lines = tool_lines(s, 'list', 'many/')
    names = [json.loads(line)['name'] for line in lines[:-1]]
    check(lines[-1] == 'ok' and names == sorted(LIST_KEYS),
          f'{label}: listing of 1,500 keys over two pages ({len(names)} names)')
    lines = tool_lines(s, 'list', '')
    check(len(lines) - 1 == 1502, f'{label}: the whole prefix lists ({len(lines) - 1})')
    check(tool(s, 'delete', 'dir one/small+é.bin') == 'ok', f'{label}: delete')
    check(server.object('books', 'backups/dir one/small+é.bin') is None, f'{label}: deleted')
    check(tool(s, 'delete', 'never there') == 'ok', f'{label}: deleting a missing object succeeds')
    check(tool(s, 'get', 'never there', target) == 'error Refused -: the bucket refused the request (HTTP 404)',
          f'{label}: a missing object is Refused 404')
    check(open(target, 'rb').read() == b'', f'{label}: a failed download leaves the target alone')
    big = os.path.join(WORK, 'two_parts.bin')
    with open(big, 'wb') as f:
        f.write(os.urandom(PART + 1))
    state = os.path.join(WORK, 'big.upload.json')
    check(tool(s, 'upload', 'big', big, state) == 'ok', f'{label}: multipart upload')
    check(server.object('books', 'backups/big') == open(big, 'rb').read(), f'{label}: parts joined')
    check(not os.path.exists(state), f'{label}: state file removed after completion')
    exact = os.path.join(WORK, 'exact.bin')
    with open(exact, 'wb') as f:
        f.write(os.urandom(PART))
    before = len(server.requests())
    check(tool(s, 'upload', 'exact', exact, state) == 'ok', f'{label}: upload of exactly one part')
    ops = [r['method'] for r in server.requests()[before:]]
    check(ops == ['PUT'], f'{label}: a file of the part size goes in one PutObject ({ops})')
    log = server.requests()
    bad = [r for r in log if r['verdict'] != 'ok']
    check(not bad, f'{label}: every request verified ({bad[:2]})')
    check(all(r['agent'] == 'NoralTac/2.29.0' for r in log), f'{label}: user agent')
    check(all(r['expires'] == '3600' for r in log), f'{label}: signed for 3600 s')
    puts = [r for r in log if r['method'] == 'PUT']
    check(puts and all(r['signed'] == 'content-md5;host' for r in puts), f'{label}: PUTs sign content-md5')
    print(f'{label}: operations done', flush=True)


# ---- Endpoint check on names ----

def test_endpoint_names(server):
    p = server.port
    cases = [
        (settings(f'http://s3.test:{p}'), 'ok'),
        (settings(f'http://s3.test:{p}', plain=False), 'error PlainHttp'),
        (settings(f'http://public.test:{p}'), 'error PlainHttp'),
        (settings(f'http://mixed.test:{p}'), 'error PlainHttp'),
        (settings(f'http://nothere.test:{p}'), 'error Offline'),
        (settings(f'http://localhost.example:{p}'), 'error Offline'),
        (settings(f'http://localhost:{p}'), 'ok'),
        (settings(f'http://s3.test:{p}', path_style=False), 'ok'),
        (settings(f'https://public.test:{p}', plain=False), 'ok'),
    ]
    for s, expected in cases:
        got = tool(s, 'check')
        check(got.startswith(expected), f'check of {s["endpoint"]} (consent {s["plain_http_ok"]}): {got}')


# ---- Hostile answers ----

def listener(host):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, 0))
    sock.listen(8)
    sock.settimeout(0.5)
    return sock


def nobody_came(sock):
    try:
        conn, _ = sock.accept()
        conn.close()
        return False
    except socket.timeout:
        return True


def test_hostile_answers(server):
    s = settings(f'http://127.0.0.1:{server.port}')
    target = os.path.join(WORK, 'hostile.bin')
    server.reset()
    server.control('/__seed', {'bucket': 'books', 'keys': ['backups/obj']})

    other = listener('127.0.0.2')
    server.faults(redirect='GetObject', redirect_to=f'http://127.0.0.2:{other.getsockname()[1]}/x')
    check(tool(s, 'get', 'obj', target).startswith('error Refused -: the bucket refused the request (HTTP 307)'),
          'a redirect is an error answer')
    check(nobody_came(other), 'the redirect target saw nothing')
    server.faults(redirect='PutObject')
    small = os.path.join(WORK, 'tiny')
    with open(small, 'wb') as f:
        f.write(b'secret archive bytes')
    check(tool(s, 'upload', 'up', small, os.path.join(WORK, 'r.upload.json')).startswith('error Refused'),
          'a redirected upload fails')
    check(nobody_came(other), 'no body went to the redirect target')
    other.close()
    server.reset()
    server.control('/__seed', {'bucket': 'books', 'keys': ['backups/obj']})

    for fault, verb in [('huge_error', 'ListObjectsV2'), ('huge_page', 'ListObjectsV2'),
                        ('bad_xml', 'ListObjectsV2')]:
        server.faults(**{fault: verb})
        started = time.monotonic()
        got = tool(s, 'list', '')
        check(got.startswith('error BadAnswer'), f'{fault}: {got}')
        check(time.monotonic() - started < 20, f'{fault} ended quickly')
        server.faults(**{fault: None})
    server.faults(huge_error='GetObject')
    check(tool(s, 'get', 'obj', target).startswith('error BadAnswer'), 'huge error body of a download')
    server.faults(huge_error=None)

    server.faults(endless_tokens=True)
    started = time.monotonic()
    got = tool(dict(s, listing_ms=3000), 'list', '', timeout=60)
    took = time.monotonic() - started
    check(got.startswith('error BadAnswer') and 2.5 < took < 20, f'endless tokens end at the listing limit: {got} ({took:.1f} s)')
    server.faults(endless_tokens=None, repeat_token=True)
    lines = tool_lines(s, 'list', '')
    check(lines[-1] == 'ok' and len(lines) == 3, f'a repeated token ends the listing after two pages: {lines}')
    server.faults(repeat_token=None)

    server.faults(stall='ListObjectsV2', stall_seconds=6)
    started = time.monotonic()
    got = tool(dict(s, timeout_ms=2000), 'list', '')
    check(got.startswith('error Offline'), f'a stalled body: {got}')
    check(time.monotonic() - started < 5, 'a stalled body ends at the time limit')
    server.faults(stall=None)

    with open(target, 'wb') as f:
        f.write(b'old target')
    server.faults(break_body='GetObject')
    server.control('/__seed', {'bucket': 'books', 'keys': ['backups/long'], 'body': 'x' * 200000})
    check(tool(s, 'get', 'long', target).startswith('error Offline'), 'a body that breaks off is Offline')
    check(open(target, 'rb').read() == b'old target', 'the old target stays')
    check(not os.path.exists(target + '.part'), 'the partial file is gone')
    server.faults(break_body=None)

    # A name that is local at the check and public later: the operation goes on to the
    # address it was checked with, the next one is refused.
    public = listener('203.0.113.7')
    port = public.getsockname()[1]
    public.close()
    public = socket.socket()
    public.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    public.bind(('203.0.113.7', server.port))
    public.listen(8)
    public.settimeout(0.5)
    server.reset()
    server.control('/__seed', {'bucket': 'books', 'keys': ['backups/' + k for k in LIST_KEYS]})
    server.faults(rewrite_hosts=HOSTS.replace('127.0.0.1 s3.test', '203.0.113.7 s3.test'),
                  hosts_file=HOSTS_FILE)
    lines = tool_lines(settings(f'http://s3.test:{server.port}'), 'list', '')
    check(lines[-1] == 'ok' and len(lines) == 1501, f'the listing stays on its checked address ({len(lines)})')
    check(nobody_came(public), 'the public address saw nothing')
    check(tool(settings(f'http://s3.test:{server.port}'), 'list', '').startswith('error PlainHttp'),
          'the next operation is refused')
    with open(HOSTS_FILE, 'w') as f:
        f.write(HOSTS)
    public.close()
    del port


def test_retries_and_bounds(server):
    """503s, 500s and a connection dropped after a request are sent again; endless bodies,
    stalled answers and slow listings end within their bounds."""
    s = settings(f'http://127.0.0.1:{server.port}', retry_wait_ms=200)
    server.reset()
    big = make_file('three_parts.bin', 2 * PART + 10)
    state = os.path.join(WORK, 'three.upload.json')

    # A part answered 503 twice, then taken: its body went whole three times.
    server.faults(busy='UploadPart', busy_left=2)
    started = time.monotonic()
    check(tool(s, 'upload', 'three', big, state) == 'ok', 'an upload through two 503s completes')
    took = time.monotonic() - started
    ops = ops_of(server.requests())
    check(ops == ['create', 'part1', 'part1', 'part1', 'part2', 'part3', 'complete'], f'the part sent three times: {ops}')
    check(took >= 0.6, f'the waits grow: 0.2 s, then 0.4 s ({took:.2f} s)')
    check(server.object('books', 'backups/three') == open(big, 'rb').read(), 'the object is the file')
    check(all(r['verdict'] == 'ok' for r in server.requests()), 'every attempt verified, digest included')

    # Busy for good: three retries, then the error.
    server.reset()
    server.faults(busy='ListObjectsV2', busy_left=10, busy_status=500)
    got = tool(s, 'list', '')
    check(got == 'error Refused -: the bucket refused the request (HTTP 500)', f'500 four times: {got}')
    check(len(server.requests()) == 4, f'one request and three retries ({len(server.requests())})')
    server.faults(busy=None)

    # A connection dropped after the part was sent: sent again on a fresh connection.
    server.reset()
    server.faults(drop='UploadPart', drop_left=1)
    check(tool(s, 'upload', 'dropped', big, state) == 'ok', 'an upload through a dropped connection completes')
    check(server.object('books', 'backups/dropped') == open(big, 'rb').read(), 'the object is the file')
    ops = ops_of(server.requests())
    check(ops.count('part1') == 2 and ops[-1] == 'complete', f'part 1 sent again: {ops}')
    # The list of parts (a POST body) dropped after it was sent: sent again as well.
    server.reset()
    server.faults(drop='CompleteMultipartUpload', drop_left=1)
    check(tool(s, 'upload', 'completed', big, state) == 'ok', 'a completion through a dropped connection')
    check(server.object('books', 'backups/completed') == open(big, 'rb').read(), 'the completed object is the file')
    # No answer on a fresh connection is the answer: not sent again.
    server.reset()
    server.control('/__seed', {'bucket': 'books', 'keys': ['backups/obj']})
    server.faults(drop='GetObject', drop_left=5)
    target = os.path.join(WORK, 'bounded.bin')
    check(tool(s, 'get', 'obj', target).startswith('error Offline'), 'a dropped download is Offline')
    check(len(server.requests()) == 1, f'and is not sent again ({len(server.requests())})')
    server.faults(drop=None)

    # An endless body stops at the bound; nothing is left behind.
    server.faults(endless_body='GetObject')
    started = time.monotonic()
    got = tool(s, 'get', 'obj', target, '100000')
    check(got == 'error BadAnswer -: the bucket sent an answer that could not be read', f'an endless body: {got}')
    check(time.monotonic() - started < 10 and not os.path.exists(target + '.part'),
          'it ends at once and leaves no partial file')
    server.faults(endless_body=None)

    # A download that receives nothing ends at the stall limit, well before its time limit
    # and before the server gives up (the speed is judged over the last few seconds, so the
    # bytes before the stall count for a while).
    server.faults(stall='GetObject', stall_seconds=30)
    started = time.monotonic()
    got = tool(dict(s, stall_ms=1000), 'get', 'obj', target)
    took = time.monotonic() - started
    check(got.startswith('error Offline') and took < 12, f'a stalled download ends at the stall limit: {got} ({took:.1f} s)')
    server.faults(stall=None)

    # Pages each answered just inside their own limit: the listing's limit ends it.
    server.faults(slow_pages=0.8)
    started = time.monotonic()
    got = tool(dict(s, listing_ms=2500), 'list', '')
    took = time.monotonic() - started
    check(got.startswith('error BadAnswer') and took < 8, f'slow pages end at the listing limit: {got} ({took:.1f} s)')
    server.faults(slow_pages=None)


# ---- Resumable uploads ----

def make_file(name, size):
    path = os.path.join(WORK, name)
    with open(path, 'wb') as f:
        left = size
        while left:
            n = min(left, 8 << 20)
            f.write(os.urandom(n))
            left -= n
    return path


def ops_of(entries):
    out = []
    for r in entries:
        q = r['query']
        if r['method'] == 'PUT' and 'partNumber' in q:
            out.append('part' + q['partNumber'])
        elif r['method'] == 'GET' and 'uploadId' in q:
            out.append('list' + (':' + q['part-number-marker'] if 'part-number-marker' in q else ''))
        elif r['method'] == 'POST' and 'uploads' in q:
            out.append('create')
        elif r['method'] == 'POST':
            out.append('complete')
        elif r['method'] == 'DELETE' and 'uploadId' in q:
            out.append('abort')
        else:
            out.append(r['method'])
    return out


def test_killed_upload_resumes(server):
    server.reset()
    s = settings(f'http://127.0.0.1:{server.port}')
    big = make_file('hundred.bin', 100 * 1024 * 1024)
    state = os.path.join(WORK, 'hundred.upload.json')
    signal_file = os.path.join(WORK, 'part4.started')
    server.faults(hang_part=4, hang_signal=signal_file)
    proc = subprocess.Popen([TOOL, json.dumps(s), 'upload', 'hundred', big, state],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(1200):
        if os.path.exists(signal_file):
            break
        time.sleep(0.05)
    check(os.path.exists(signal_file), 'the upload reached part 4')
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    saved = json.load(open(state))
    check([p['number'] for p in saved['parts']] == [1, 2, 3], f'parts 1-3 saved: {saved["parts"]}')
    check(SECRET not in open(state).read() and 'X-Amz-Signature' not in open(state).read(),
          'no secret or signature in the state file')
    server.faults(hang_part=None)
    before = len(server.requests())
    check(tool(s, 'upload', 'hundred', big, state) == 'ok', 'the resumed upload completes')
    ops = ops_of(server.requests()[before:])
    check(ops == ['list', 'list:2', 'part4', 'part5', 'part6', 'part7', 'complete'],
          f'resume sends ListParts, parts 4 on, Complete: {ops}')
    check(server.object('books', 'backups/hundred') == open(big, 'rb').read(), 'the object is the file')
    check(not os.path.exists(state), 'the state file is gone')


def interrupted(server, s, name, path, state, fail_at):
    server.faults(fail_part=fail_at)
    got = tool(s, 'upload', name, path, state)
    server.faults(fail_part=None)
    return got


def test_resume_cases(server):
    server.reset()
    s = settings(f'http://127.0.0.1:{server.port}')
    path = make_file('four.bin', 3 * PART + 5)
    state = os.path.join(WORK, 'four.upload.json')

    def fresh(fail_at=3):
        if os.path.exists(state):
            os.remove(state)
        got = interrupted(server, s, 'four', path, state, fail_at)
        check(got.startswith('error Refused -: the bucket refused the request (HTTP 503)'),
              f'interrupted: {got}')
        return len(server.requests())

    # Changed modification time: the old upload is aborted, a new one starts at part 1.
    fresh()
    os.utime(path, ns=(time.time_ns(), time.time_ns() + 5_000_000_000))
    before = len(server.requests())
    check(tool(s, 'upload', 'four', path, state) == 'ok', 'changed mtime: upload')
    check(ops_of(server.requests()[before:]) == ['abort', 'create', 'part1', 'part2', 'part3', 'part4', 'complete'],
          f'changed mtime: {ops_of(server.requests()[before:])}')
    check(json.loads(server.control('/__uploads')) == {}, 'changed mtime: no upload left open')

    # A state file of another bucket: removed without an abort.
    fresh()
    other_state = json.load(open(state))
    other_state['bucket'] = 'other'
    json.dump(other_state, open(state, 'w'))
    before = len(server.requests())
    check(tool(s, 'upload', 'four', path, state) == 'ok', 'other bucket: upload')
    check(ops_of(server.requests()[before:])[:2] == ['create', 'part1'], 'other bucket: no abort, new upload')

    # NoSuchUpload on ListParts: a new upload in the same call.
    fresh()
    saved = json.load(open(state))
    saved['upload_id'] = 'gone'
    json.dump(saved, open(state, 'w'))
    before = len(server.requests())
    check(tool(s, 'upload', 'four', path, state) == 'ok', 'NoSuchUpload: upload')
    check(ops_of(server.requests()[before:])[:3] == ['list', 'create', 'part1'],
          f'NoSuchUpload: {ops_of(server.requests()[before:])}')

    # Repeated and endless part markers: the listing ends.
    for fault in ('repeat_marker', 'endless_markers'):
        fresh()
        server.faults(**{fault: True})
        before = len(server.requests())
        got = tool(s, 'upload', 'four', path, state)
        server.faults(**{fault: None})
        lists = [o for o in ops_of(server.requests()[before:]) if o.startswith('list')]
        check(len(lists) <= 4, f'{fault}: ListParts ends ({lists})')
        check(got == 'ok', f'{fault}: {got}')

    # InvalidPart on UploadPart removes the state; on Complete with 200 it is Refused 500.
    fresh()
    server.faults(code_on='CompleteMultipartUpload', code='InvalidPart', code_status=200)
    got = tool(s, 'upload', 'four', path, state)
    check(got == 'error Refused -: the bucket refused the request (HTTP 500)', f'200 with InvalidPart: {got}')
    check(not os.path.exists(state), '200 with InvalidPart removes the state file')
    fresh()
    server.faults(code_on='CompleteMultipartUpload', code='SignatureDoesNotMatch', code_status=200)
    got = tool(s, 'upload', 'four', path, state)
    check(got == 'error WrongKeys -: the bucket refused the keys', f'200 with SignatureDoesNotMatch: {got}')
    check(os.path.exists(state), '200 with SignatureDoesNotMatch keeps the state file')
    server.faults(code_on='UploadPart', code='InvalidPart', code_status=400)
    os.remove(state)
    got = tool(s, 'upload', 'four', path, state)
    check(got.startswith('error Refused') and not os.path.exists(state), 'InvalidPart on a part removes the state')
    server.faults(code_on=None)

    # A part answer without an ETag: BadAnswer, state kept.
    server.faults(no_etag=True)
    got = tool(s, 'upload', 'four', path, state)
    check(got.startswith('error BadAnswer') and os.path.exists(state), f'no ETag: {got}')
    server.faults(no_etag=None)

    # A small file with a leftover state: the saved upload is aborted, then one PutObject.
    fresh()
    small = make_file('small_again.bin', 1000)
    before = len(server.requests())
    check(tool(s, 'upload', 'four', small, state) == 'ok', 'small file after a saved upload')
    check(ops_of(server.requests()[before:]) == ['abort', 'PUT'], f'small file: {ops_of(server.requests()[before:])}')
    check(not os.path.exists(state), 'small file: state removed')

    # abort-saved: missing file, other bucket, gone upload, failing abort.
    check(tool(s, 'abort-saved', state) == 'ok', 'abort-saved without a file')
    fresh()
    server.faults(code_on='AbortMultipartUpload', code='InternalError', code_status=500)
    got = tool(s, 'abort-saved', state)
    check(got == 'error Refused -: the bucket refused the request (HTTP 500)' and os.path.exists(state),
          f'a failing abort keeps the state: {got}')
    server.faults(code_on='AbortMultipartUpload', code='NoSuchUpload', code_status=404)
    check(tool(s, 'abort-saved', state) == 'ok' and not os.path.exists(state), 'NoSuchUpload abort removes the state')
    server.faults(code_on=None)
    bad = [r for r in server.requests() if r['verdict'] != 'ok']
    check(not bad, f'every resume request verified ({bad[:2]})')


def main():
    # The steps, each with the server it needs. NT_CASE_PART=K/N (as CTest's shares set it)
    # runs every N-th step from the K-th (K from 0), so the script can run as several tests;
    # the order spreads the long steps over four shares: the resume cases; the operations in
    # plain http; those over https; the hostile answers, the bounds and the killed upload.
    ca, cert, key = make_certificates(WORK)

    def operations(server, endpoint, label, **extra):
        return test_operations(server, settings(endpoint, **extra), label)

    steps = [
        lambda plain, tls: test_resume_cases(plain),
        lambda plain, tls: operations(plain, f'http://127.0.0.1:{plain.port}', 'http path style'),
        lambda plain, tls: operations(tls, f'https://s3.test:{tls.port}', 'https path style',
                                      plain=False, ca=ca),
        lambda plain, tls: test_hostile_answers(plain),
        lambda plain, tls: test_presigned_addresses_equal_botocores(),
        lambda plain, tls: operations(plain, f'http://s3.test:{plain.port}', 'http virtual-host style',
                                      path_style=False),
        lambda plain, tls: operations(tls, f'https://s3.test:{tls.port}', 'https virtual-host style',
                                      path_style=False, plain=False, ca=ca),
        lambda plain, tls: test_retries_and_bounds(plain),
        lambda plain, tls: check(tool(settings(f'https://s3.test:{tls.port}', plain=False), 'list', '')
                                 .startswith('error Offline'),
                                 'https without the test CA is not trusted'),
        lambda plain, tls: test_tampered_requests_fail(plain),
        lambda plain, tls: test_endpoint_names(plain),
        lambda plain, tls: test_killed_upload_resumes(plain),
    ]
    part = os.environ.get('NT_CASE_PART')
    if part:
        k, n = (int(v) for v in part.split('/'))
        steps = [step for i, step in enumerate(steps) if i % n == k]
    plain = Server('plain')
    tls = Server('tls', [cert, key])
    try:
        for step in steps:
            step(plain, tls)
    finally:
        plain.stop()
        tls.stop()
    if failures:
        print(f'{len(failures)} checks failed')
        sys.exit(1)
    print('all checks passed')

main()
