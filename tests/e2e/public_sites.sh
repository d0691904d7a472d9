#!/bin/sh
# Runs a chromium script against sites that must look public: the test starts again inside a
# fresh network and mount namespace, puts a public-looking address on the loopback device and
# names the test sites in a bind-mounted /etc/hosts. The script serves the sites itself.
#
#   public_sites.sh SCRIPT.mjs /path/to/noraltac-testhost SHOT_FOLDER
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "${NT_PUBLIC_SITES_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then set -- unshare -n -m "$0" "$@"; else set -- unshare -rn -m "$0" "$@"; fi
  NT_PUBLIC_SITES_INSIDE=1 exec "$@"
fi
script=$1
shift
work=$(mktemp -d /tmp/nt-public-sites-XXXXXX)
trap 'umount /etc/hosts 2>/dev/null || true; rm -rf "$work"' EXIT
ip link set lo up
ip addr add 203.0.113.10/24 dev lo
printf '127.0.0.1 localhost\n203.0.113.10 gone.test moved.test www.moved.test lapsed.test stranger.test busy.test slow.test loop.test limited.test saved.test ok.test updates.test h0.test h1.test h2.test h3.test h4.test h5.test h6.test h7.test h8.test h9.test\n' > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
node "$here/$script" "$@"
