#!/usr/bin/env python3
"""TLS listener and certificate maker for the relay TLS tests.

  tls_listener.py cert CA_CERT CA_KEY OUT_CERT OUT_KEY NAME [--expired] [--rsa]
      Makes a server certificate for NAME (a host name, or an IP address) signed by the CA.
  tls_listener.py ca OUT_CERT OUT_KEY NAME
      Makes a certificate authority of its own, named NAME.
  tls_listener.py serve CERT KEY EVENTS [--min V] [--max V] [--ciphers S] [--suites S]
                        [--groups S]
      Listens on 127.0.0.1 at a free port, prints the port, and for every connection writes
      one JSON line to EVENTS: {"sni", "version", "cipher"} after a handshake, or {"error"}.
      V is 1.1, 1.2 or 1.3; --ciphers is the TLS 1.2 list; --suites the TLS 1.3 suites and
      --groups the key exchange groups (both through an OpenSSL configuration, which is the
      only way Python's ssl takes them).
"""
import argparse
import datetime
import ipaddress
import json
import os
import socket
import sys
import tempfile
import threading


def make_cert(args):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    with open(args.ca_cert, 'rb') as f:
        ca_cert = x509.load_pem_x509_certificate(f.read())
    with open(args.ca_key, 'rb') as f:
        ca_key = serialization.load_pem_private_key(f.read(), password=None)
    if args.rsa:
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    else:
        key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    if args.expired:
        not_before, not_after = now - datetime.timedelta(days=10), now - datetime.timedelta(days=1)
    else:
        not_before, not_after = now - datetime.timedelta(hours=1), now + datetime.timedelta(days=2)
    try:
        alt = x509.IPAddress(ipaddress.ip_address(args.name))
    except ValueError:
        alt = x509.DNSName(args.name)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, args.name)]))
            .issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before)
            .not_valid_after(not_after)
            .add_extension(x509.SubjectAlternativeName([alt]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(args.out_cert, 'wb') as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(args.out_key, 'wb') as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def make_ca(args):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, args.name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    with open(args.out_cert, 'wb') as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(args.out_key, 'wb') as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def serve(args):
    # Python's ssl has no call for the TLS 1.3 suites or the groups; OpenSSL reads them from
    # its configuration, which it loads when the ssl module is first imported.
    lines = []
    if args.suites:
        lines.append('Ciphersuites = ' + args.suites)
    if args.groups:
        lines.append('Groups = ' + args.groups)
    if lines:
        conf = tempfile.NamedTemporaryFile('w', suffix='.cnf', delete=False)
        conf.write('openssl_conf = conf_sect\n[conf_sect]\nssl_conf = ssl_sect\n'
                   '[ssl_sect]\nsystem_default = system_default_sect\n'
                   '[system_default_sect]\n' + '\n'.join(lines) + '\n')
        conf.close()
        os.environ['OPENSSL_CONF'] = conf.name
    import ssl

    versions = {'1.1': ssl.TLSVersion.TLSv1_1, '1.2': ssl.TLSVersion.TLSv1_2,
                '1.3': ssl.TLSVersion.TLSv1_3}
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.min:
        context.minimum_version = versions[args.min]
    if args.max:
        context.maximum_version = versions[args.max]
    if args.ciphers:
        context.set_ciphers(args.ciphers)
    elif args.min == '1.1':
        # TLS 1.1 only works below OpenSSL's default security level.
        context.set_ciphers('DEFAULT:@SECLEVEL=0')
    seen = {}

    def remember_name(sock, name, ctx):
        seen[id(sock)] = name

    context.sni_callback = remember_name
    lock = threading.Lock()

    def record(event):
        with lock, open(args.events, 'a') as f:
            f.write(json.dumps(event) + '\n')

    def handle(conn):
        try:
            tls = context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as e:
            record({'error': str(e)})
            conn.close()
            return
        record({'sni': seen.pop(id(tls), None), 'version': tls.version(),
                'cipher': tls.cipher()[0]})
        try:
            tls.settimeout(10)
            while tls.recv(4096):
                pass
        except (ssl.SSLError, OSError):
            pass
        tls.close()

    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest='command', required=True)
    c = sub.add_parser('cert')
    for name in ('ca_cert', 'ca_key', 'out_cert', 'out_key', 'name'):
        c.add_argument(name)
    c.add_argument('--expired', action='store_true')
    c.add_argument('--rsa', action='store_true')
    a = sub.add_parser('ca')
    for name in ('out_cert', 'out_key', 'name'):
        a.add_argument(name)
    s = sub.add_parser('serve')
    for name in ('cert', 'key', 'events'):
        s.add_argument(name)
    for name in ('--min', '--max', '--ciphers', '--suites', '--groups'):
        s.add_argument(name)
    args = parser.parse_args()
    {'cert': make_cert, 'ca': make_ca, 'serve': serve}[args.command](args)


if __name__ == '__main__':
    sys.exit(main())
