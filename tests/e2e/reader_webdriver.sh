#!/bin/sh
# The reader in the real window on a virtual screen with a session bus of its own, against
# sites that must look public: a fresh network and mount namespace with a public-looking address
# on the loopback device, the sites named in a bind-mounted /etc/hosts, and their certificate
# in the system bundle seen inside the namespace only.
#
#   reader_webdriver.sh /path/to/noraltac SHOT_FOLDER [quick | pictures | reading | offline | looks]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "${NT_READER_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then set -- unshare -n -m "$0" "$@"; else set -- unshare -rn -m "$0" "$@"; fi
  NT_READER_INSIDE=1 exec "$@"
fi
program=$1
shots=$2
# The test preset's own settings when run by hand: without the suppressions the sanitizer
# stops the window at WebKit's script engine releasing a frame's objects through our
# instrumented shared pointers (a known false report), and the driver says "page crash or
# hang".
: "${UBSAN_OPTIONS:=print_stacktrace=1:halt_on_error=1:suppressions=$here/../ubsan.supp}"
export UBSAN_OPTIONS
work=$(mktemp -d /tmp/nt-reader-window-XXXXXX)
trap 'umount /tmp/noraltac-$(id -u) 2>/dev/null || true; umount /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true; umount /etc/hosts 2>/dev/null || true; rm -rf "$work"' EXIT
ip link set lo up
ip addr add 203.0.113.10/24 dev lo
printf '127.0.0.1 localhost\n203.0.113.10 read.test fail.test evil.test big.test pics.test\n' > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/site.key" -out "$work/site.crt" -days 2 \
  -subj /CN=pics.test -addext "subjectAltName=DNS:pics.test,DNS:read.test,DNS:evil.test,DNS:big.test,DNS:fail.test" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$work/site.crt" > "$work/bundle.crt"
mount --bind "$work/bundle.crt" /etc/ssl/certs/ca-certificates.crt
mkdir -p "$work/window"
# The window's runtime folder (capture socket, locks) of this namespace alone, so that another
# window of this user elsewhere on the machine neither blocks nor disturbs this one.
mkdir -p "$work/runtime"
chmod 700 "$work/runtime"
mkdir -p /tmp/noraltac-$(id -u)
mount --bind "$work/runtime" /tmp/noraltac-$(id -u)
NT_READER_WORK="$work" dbus-run-session -- xvfb-run -a -s "-screen 0 1400x1000x24 -nolisten tcp" \
    sh "$here/with_window_manager.sh" node "$here/reader_webdriver.mjs" "$program" "$work/window" "$shots" "${3:-quick}"
