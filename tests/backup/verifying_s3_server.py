"""An S3 server for the client's tests that believes nothing unchecked.

Every request must carry a presigned address that botocore's own SigV4 query signer, with its
clock frozen at the request's X-Amz-Date, signs to the same signature; the signature must not
have expired; a content-md5 header must match the body. Objects and multipart uploads live in
memory. ListParts and AbortMultipartUpload are implemented, with small pages so that resumes
follow part-number markers.

Faults are switched on through POST /__control (a JSON object merged into `faults`);
GET /__log answers every request seen as JSON lines, GET /__objects?bucket=B the keys a bucket
holds, POST /__reset clears the store and log.
"""

import base64
import datetime
import hashlib
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse
import uuid
from xml.sax.saxutils import escape

import botocore.auth
import botocore.awsrequest
import botocore.credentials

KEY_ID = 'AKIDTESTKEY'
SECRET = 'test/secret+key'
LIST_PAGE = 1000
PARTS_PAGE = 2

lock = threading.Lock()
objects = {}     # (bucket, key) -> bytes
uploads = {}     # upload id -> {'bucket', 'key', 'parts': {n: bytes}}
faults = {}
log = []


class FrozenDateTime(datetime.datetime):
    frozen = None

    @classmethod
    def utcnow(cls):
        return cls.frozen


def botocore_signature(method, url, signed, params, region, expires, amz_date):
    """The signature botocore gives the unsigned request at amz_date; the operation's
    parameters go through botocore's own encoding, in the order they came."""
    request = botocore.awsrequest.AWSRequest(method=method, url=url, headers=signed)
    request.params = dict(params)
    creds = botocore.credentials.Credentials(KEY_ID, SECRET)
    signer = botocore.auth.S3SigV4QueryAuth(creds, 's3', region, expires=expires)
    with lock:
        saved = botocore.auth.datetime.datetime
        FrozenDateTime.frozen = datetime.datetime.strptime(amz_date, '%Y%m%dT%H%M%SZ')
        botocore.auth.datetime.datetime = FrozenDateTime
        try:
            signer.add_auth(request)
        finally:
            botocore.auth.datetime.datetime = saved
    query = urllib.parse.urlsplit(request.url).query
    return dict(urllib.parse.parse_qsl(query, keep_blank_values=True))['X-Amz-Signature']


def xml(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n' + body).encode()


def error_xml(code):
    return xml(f'<Error><Code>{code}</Code><Message>{code}</Message></Error>')


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Head and body go out in separate writes; without this each answer waits for the
        # client's delayed acknowledgement.
        import socket
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def answer(self, status, body=b'', headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)

    def fail(self, status, code):
        self.answer(status, error_xml(code), [('Content-Type', 'application/xml')])

    def split_address(self):
        """bucket, key and the decoded query of the request, in either address style."""
        parts = urllib.parse.urlsplit(self.path)
        host = self.headers.get('Host', '').split(':')[0]
        base = self.server.base_host
        path = parts.path
        if host != base and host.endswith('.' + base):
            bucket = host[:-len(base) - 1]
            key = path[1:]
        else:
            segments = path[1:].split('/', 1)
            bucket = urllib.parse.unquote(segments[0])
            key = segments[1] if len(segments) > 1 else ''
        return bucket, urllib.parse.unquote(key), parts.path, parts.query

    def verify(self, body):
        """None when the request is signed as it must be, else (status, code)."""
        _, _, raw_path, raw_query = self.split_address()
        pairs = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
        query = dict(pairs)
        if len(query) != len(pairs):
            return 400, 'InvalidArgument'
        needed = ['X-Amz-Algorithm', 'X-Amz-Credential', 'X-Amz-Date', 'X-Amz-Expires',
                  'X-Amz-SignedHeaders', 'X-Amz-Signature']
        if any(n not in query for n in needed):
            return 403, 'AccessDenied'
        if self.headers.get('Authorization'):
            return 400, 'InvalidArgument'
        if query['X-Amz-Algorithm'] != 'AWS4-HMAC-SHA256':
            return 400, 'AuthorizationQueryParametersError'
        key_id, date, region, service, terminal = query['X-Amz-Credential'].split('/')
        if key_id != KEY_ID:
            return 403, 'InvalidAccessKeyId'
        if service != 's3' or terminal != 'aws4_request' or date != query['X-Amz-Date'][:8]:
            return 400, 'AuthorizationQueryParametersError'
        expires = int(query['X-Amz-Expires'])
        signed_at = datetime.datetime.strptime(query['X-Amz-Date'], '%Y%m%dT%H%M%SZ')
        now = datetime.datetime.utcnow() + datetime.timedelta(seconds=faults.get('clock_skew', 0))
        if now > signed_at + datetime.timedelta(seconds=expires) or \
                signed_at > now + datetime.timedelta(seconds=900):
            return 403, 'AccessDenied'
        names = query['X-Amz-SignedHeaders'].split(';')
        if 'host' not in names:
            return 400, 'AuthorizationQueryParametersError'
        signed = {}
        for name in names:
            if name == 'host':
                continue
            value = self.headers.get(name)
            if value is None:
                return 403, 'SignatureDoesNotMatch'
            signed[name] = value
        if 'content-md5' in signed:
            digest = base64.b64encode(hashlib.md5(body).digest()).decode()
            if signed['content-md5'] != digest:
                return 400, 'BadDigest'
        elif self.command == 'PUT':
            # Every upload of this client signs its digest.
            return 400, 'InvalidDigest'
        operation = {k: v for k, v in pairs if not k.startswith('X-Amz-')}
        url = f'{self.server.scheme}://{self.headers["Host"]}{raw_path}'
        expected = botocore_signature(self.command, url, signed, operation, region, expires,
                                      query['X-Amz-Date'])
        if expected != query['X-Amz-Signature']:
            return 403, 'SignatureDoesNotMatch'
        return None

    def read_body(self):
        length = int(self.headers.get('Content-Length') or 0)
        return self.rfile.read(length) if length else b''

    def handle_any(self):
        body = self.read_body()
        parts = urllib.parse.urlsplit(self.path)
        if parts.path.startswith('/__'):
            return self.control(parts.path, body)
        bucket, key, _, raw_query = self.split_address()
        query = dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
        entry = {'method': self.command, 'bucket': bucket, 'key': key,
                 'query': {k: v for k, v in query.items() if not k.startswith('X-Amz-')},
                 'agent': self.headers.get('User-Agent'), 'size': len(body),
                 'signed': query.get('X-Amz-SignedHeaders'), 'expires': query.get('X-Amz-Expires'),
                 'verdict': 'ok'}
        problem = self.verify(body)
        if problem:
            entry['verdict'] = problem[1]
        with lock:
            log.append(entry)
        if problem:
            return self.fail(*problem)
        if self.fault(entry, body):
            return
        with lock:
            return self.operate(bucket, key, query, body)

    def fault(self, entry, body):
        """Answers a request the way a switched-on fault says; True when it did."""
        op = self.operation_name(entry)
        if faults.get('redirect') == op:
            self.answer(307, b'', [('Location', faults['redirect_to'])])
            return True
        if faults.get('huge_error') == op:
            self.send_response(500)
            self.send_header('Content-Length', str(100 * 1024 * 1024))
            self.end_headers()
            chunk = b'<Error><Code>InternalError</Code>' + b' ' * (1024 * 1024 - 33)
            try:
                for _ in range(100):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return True
        if faults.get('huge_page') == op:
            self.send_response(200)
            self.send_header('Content-Length', str(100 * 1024 * 1024))
            self.end_headers()
            try:
                self.wfile.write(b'<?xml version="1.0"?><ListBucketResult>')
                for _ in range(100):
                    self.wfile.write(b' ' * (1024 * 1024))
            except OSError:
                pass
            self.close_connection = True
            return True
        if faults.get('bad_xml') == op:
            self.answer(200, b'<ListBucketResult><Contents><Key>a</Contents>')
            return True
        if faults.get('stall') == op:
            self.send_response(200)
            self.send_header('Content-Length', '1000')
            self.end_headers()
            self.wfile.write(b'<?xml')
            self.wfile.flush()
            time.sleep(faults.get('stall_seconds', 5))
            self.close_connection = True
            return True
        if faults.get('break_body') == op:
            data = objects.get((entry['bucket'], entry['key']), b'')
            self.send_response(200)
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return True
        if faults.get('endless_tokens') and op == 'ListObjectsV2':
            token = uuid.uuid4().hex
            self.answer(200, xml(f'<ListBucketResult><IsTruncated>true</IsTruncated>'
                                 f'<NextContinuationToken>{token}</NextContinuationToken>'
                                 f'</ListBucketResult>'))
            return True
        if faults.get('repeat_token') and op == 'ListObjectsV2':
            self.answer(200, xml('<ListBucketResult><EncodingType>url</EncodingType>'
                                 '<Contents><Key>backups/one</Key><Size>1</Size></Contents>'
                                 '<IsTruncated>true</IsTruncated>'
                                 '<NextContinuationToken>same</NextContinuationToken>'
                                 '</ListBucketResult>'))
            return True
        if faults.get('endless_markers') and op == 'ListParts':
            marker = int(entry['query'].get('part-number-marker', '0')) + 1
            self.answer(200, xml(f'<ListPartsResult><IsTruncated>true</IsTruncated>'
                                 f'<NextPartNumberMarker>{marker}</NextPartNumberMarker>'
                                 f'</ListPartsResult>'))
            return True
        if faults.get('repeat_marker') and op == 'ListParts':
            self.answer(200, xml('<ListPartsResult><IsTruncated>true</IsTruncated>'
                                 '<NextPartNumberMarker>1</NextPartNumberMarker>'
                                 '</ListPartsResult>'))
            return True
        if faults.get('code_on') == op:
            code = faults['code']
            status = faults.get('code_status', 400)
            if status == 200:
                self.answer(200, error_xml(code))
            else:
                self.fail(status, code)
            return True
        if faults.get('busy') == op and faults.get('busy_left', 0) > 0:
            with lock:
                faults['busy_left'] -= 1
            self.fail(faults.get('busy_status', 503), 'SlowDown')
            return True
        if faults.get('drop') == op and faults.get('drop_left', 0) > 0:
            # The request was read whole; the connection ends with no answer at all.
            with lock:
                faults['drop_left'] -= 1
            self.close_connection = True
            return True
        if faults.get('endless_body') == op:
            # No length, no end: only the client can stop it.
            self.send_response(200)
            self.send_header('Connection', 'close')
            self.end_headers()
            try:
                for _ in range(64 * 1024):
                    self.wfile.write(b'x' * 65536)
            except OSError:
                pass
            self.close_connection = True
            return True
        if faults.get('slow_pages') and op == 'ListObjectsV2':
            time.sleep(faults['slow_pages'])
            token = uuid.uuid4().hex
            self.answer(200, xml(f'<ListBucketResult><IsTruncated>true</IsTruncated>'
                                 f'<NextContinuationToken>{token}</NextContinuationToken>'
                                 f'</ListBucketResult>'))
            return True
        if faults.get('fail_part') and op == 'UploadPart' and \
                int(entry['query']['partNumber']) == faults['fail_part']:
            self.fail(503, 'SlowDown')
            return True
        if faults.get('rewrite_hosts') and op == 'ListObjectsV2':
            with open(faults['hosts_file'], 'w') as f:
                f.write(faults.pop('rewrite_hosts'))
        if faults.get('no_etag') and op == 'UploadPart':
            self.answer(200, b'')
            return True
        if faults.get('hang_part') and op == 'UploadPart' and \
                int(entry['query']['partNumber']) == faults['hang_part']:
            open(faults['hang_signal'], 'w').close()
            time.sleep(600)
            return True
        return False

    @staticmethod
    def operation_name(entry):
        q = entry['query']
        m = entry['method']
        if m == 'GET' and q.get('list-type') == '2':
            return 'ListObjectsV2'
        if m == 'GET' and 'uploadId' in q:
            return 'ListParts'
        if m == 'GET':
            return 'GetObject'
        if m == 'PUT' and 'partNumber' in q:
            return 'UploadPart'
        if m == 'PUT':
            return 'PutObject'
        if m == 'POST' and 'uploads' in q:
            return 'CreateMultipartUpload'
        if m == 'POST':
            return 'CompleteMultipartUpload'
        if m == 'DELETE' and 'uploadId' in q:
            return 'AbortMultipartUpload'
        return 'DeleteObject'

    def operate(self, bucket, key, query, body):
        op = self.operation_name({'method': self.command, 'query': query})
        if bucket not in self.server.buckets:
            return self.fail(404, 'NoSuchBucket')
        if op == 'ListObjectsV2':
            prefix = query.get('prefix', '')
            names = sorted(k for (b, k) in objects if b == bucket and k.startswith(prefix))
            start = 0
            if 'continuation-token' in query:
                start = int(query['continuation-token'])
            page = names[start:start + LIST_PAGE]
            encoded = query.get('encoding-type') == 'url'
            out = ['<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">']
            out.append(f'<Name>{escape(bucket)}</Name><KeyCount>{len(page)}</KeyCount>')
            if encoded:
                out.append('<EncodingType>url</EncodingType>')
            for name in page:
                shown = urllib.parse.quote_plus(name, safe='/') if encoded else escape(name)
                data = objects[(bucket, name)]
                out.append(f'<Contents><Key>{shown}</Key>'
                           f'<LastModified>2026-01-02T03:04:05.000Z</LastModified>'
                           f'<ETag>"{hashlib.md5(data).hexdigest()}"</ETag>'
                           f'<Size>{len(data)}</Size></Contents>')
            more = start + LIST_PAGE < len(names)
            out.append(f'<IsTruncated>{"true" if more else "false"}</IsTruncated>')
            if more:
                out.append(f'<NextContinuationToken>{start + LIST_PAGE}</NextContinuationToken>')
            out.append('</ListBucketResult>')
            return self.answer(200, xml(''.join(out)))
        if op == 'GetObject':
            data = objects.get((bucket, key))
            if data is None:
                return self.fail(404, 'NoSuchKey')
            return self.answer(200, data, [('ETag', f'"{hashlib.md5(data).hexdigest()}"')])
        if op == 'PutObject':
            objects[(bucket, key)] = body
            return self.answer(200, b'', [('ETag', f'"{hashlib.md5(body).hexdigest()}"')])
        if op == 'DeleteObject':
            objects.pop((bucket, key), None)
            return self.answer(204)
        if op == 'CreateMultipartUpload':
            upload = uuid.uuid4().hex
            uploads[upload] = {'bucket': bucket, 'key': key, 'parts': {}}
            return self.answer(200, xml(
                f'<InitiateMultipartUploadResult><Bucket>{escape(bucket)}</Bucket>'
                f'<Key>{escape(key)}</Key><UploadId>{upload}</UploadId>'
                f'</InitiateMultipartUploadResult>'))
        upload = uploads.get(query.get('uploadId'))
        if upload is None or upload['key'] != key or upload['bucket'] != bucket:
            return self.fail(404, 'NoSuchUpload')
        if op == 'UploadPart':
            n = int(query['partNumber'])
            upload['parts'][n] = body
            return self.answer(200, b'', [('ETag', f'"{hashlib.md5(body).hexdigest()}"')])
        if op == 'ListParts':
            marker = int(query.get('part-number-marker', '0'))
            numbers = sorted(n for n in upload['parts'] if n > marker)
            page = numbers[:PARTS_PAGE]
            out = ['<ListPartsResult>']
            for n in page:
                data = upload['parts'][n]
                out.append(f'<Part><PartNumber>{n}</PartNumber>'
                           f'<ETag>"{hashlib.md5(data).hexdigest()}"</ETag>'
                           f'<Size>{len(data)}</Size></Part>')
            more = len(numbers) > PARTS_PAGE
            out.append(f'<IsTruncated>{"true" if more else "false"}</IsTruncated>')
            if page:
                out.append(f'<NextPartNumberMarker>{page[-1]}</NextPartNumberMarker>')
            out.append('</ListPartsResult>')
            return self.answer(200, xml(''.join(out)))
        if op == 'AbortMultipartUpload':
            del uploads[query['uploadId']]
            return self.answer(204)
        if op == 'CompleteMultipartUpload':
            import re
            listed = re.findall(r'<Part><ETag>([^<]*)</ETag><PartNumber>(\d+)</PartNumber></Part>',
                                body.decode())
            data = b''
            last = 0
            for etag, number in listed:
                n = int(number)
                part = upload['parts'].get(n)
                if n <= last:
                    return self.fail(400, 'InvalidPartOrder')
                if part is None or etag.replace('&quot;', '"') != \
                        f'"{hashlib.md5(part).hexdigest()}"':
                    return self.fail(400, 'InvalidPart')
                last = n
                data += part
            objects[(bucket, key)] = data
            del uploads[query['uploadId']]
            return self.answer(200, xml(
                f'<CompleteMultipartUploadResult><Key>{escape(key)}</Key>'
                f'</CompleteMultipartUploadResult>'))
        return self.fail(400, 'InvalidRequest')

    def control(self, path, body):
        global faults
        with lock:
            if path == '/__control':
                faults.update(json.loads(body or b'{}'))
                return self.answer(200)
            if path == '/__seed':
                seed = json.loads(body)
                for key in seed['keys']:
                    objects[(seed['bucket'], key)] = seed.get('body', key).encode()
                return self.answer(200)
            if path == '/__reset':
                objects.clear()
                uploads.clear()
                log.clear()
                faults = {}
                return self.answer(200)
            if path == '/__log':
                return self.answer(200, ''.join(json.dumps(e) + '\n' for e in log).encode())
            if path == '/__object':
                q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
                data = objects.get((q['bucket'], q['key']))
                if data is None:
                    return self.answer(404)
                return self.answer(200, data)
            if path == '/__objects':
                q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
                return self.answer(200, json.dumps(
                    sorted(k for (b, k) in objects if b == q['bucket'])).encode())
            if path == '/__uploads':
                return self.answer(200, json.dumps(
                    {u: sorted(v['parts']) for u, v in uploads.items()}).encode())
        return self.answer(404)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    host, port_file = sys.argv[1], sys.argv[2]
    base_host = sys.argv[3] if len(sys.argv) > 3 else host
    tls = sys.argv[4:6] if len(sys.argv) > 5 else None
    server = Server((host, 0), Handler)
    server.base_host = base_host
    server.buckets = {'books', 'other'}
    server.scheme = 'https' if tls else 'http'
    if tls:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls[0], tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + '.tmp', 'w') as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + '.tmp', port_file)
    server.serve_forever()


if __name__ == '__main__':
    main()
