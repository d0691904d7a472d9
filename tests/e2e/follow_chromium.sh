#!/bin/sh
# The Feeds-mode sidebar and the follow form in chromium, against sites that must look public:
# the test starts again inside a fresh network and mount namespace, puts a public-looking
# address on the loopback device and names the test sites in a bind-mounted /etc/hosts.
#
#   follow_chromium.sh /path/to/noraltac-testhost SHOT_FOLDER
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "${NT_FOLLOW_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then set -- unshare -n -m "$0" "$@"; else set -- unshare -rn -m "$0" "$@"; fi
  NT_FOLLOW_INSIDE=1 exec "$@"
fi
work=$(mktemp -d /tmp/nt-follow-XXXXXX)
trap 'umount /etc/hosts 2>/dev/null || true; rm -rf "$work"' EXIT
ip link set lo up
ip addr add 203.0.113.10/24 dev lo
printf '127.0.0.1 localhost\n203.0.113.10 news.test plain.test feedonly.test broken.test\n' > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
node "$here/follow_chromium.mjs" "$@"
