#!/bin/sh
# Runs a command against the reader's test sites (tests/e2e/reader_sites.mjs), which must look
# public: it starts again inside a fresh network and mount namespace, puts a public-looking
# address on the loopback device, names the sites in a bind-mounted /etc/hosts and trusts their
# certificate through the system bundle seen inside this namespace only. The command finds the
# certificate and its key in the folder NT_READER_WORK.
#
#   site_namespace.sh COMMAND [ARGUMENT...]
set -eu
if [ "${NT_READER_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then set -- unshare -n -m "$0" "$@"; else set -- unshare -rn -m "$0" "$@"; fi
  NT_READER_INSIDE=1 exec "$@"
fi
work=$(mktemp -d /tmp/nt-reader-XXXXXX)
trap 'umount /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true; umount /etc/hosts 2>/dev/null || true; rm -rf "$work"' EXIT
ip link set lo up
ip addr add 203.0.113.10/24 dev lo
printf '127.0.0.1 localhost\n203.0.113.10 read.test fail.test evil.test big.test pics.test\n' > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
# The sites' certificate, trusted by the native side (libcurl) and WebKit.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/site.key" -out "$work/site.crt" -days 2 \
  -subj /CN=pics.test -addext "subjectAltName=DNS:pics.test,DNS:read.test,DNS:evil.test,DNS:big.test,DNS:fail.test" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$work/site.crt" > "$work/bundle.crt"
mount --bind "$work/bundle.crt" /etc/ssl/certs/ca-certificates.crt
NT_READER_WORK="$work" "$@"
