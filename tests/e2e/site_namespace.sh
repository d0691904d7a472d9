#!/bin/sh
# Runs a command against test sites that must look public: it starts again inside a fresh
# network and mount namespace, puts a public-looking address on the loopback device and names
# the sites in a bind-mounted /etc/hosts. The command gets a work folder of its own in
# NT_SITE_WORK, which goes afterwards.
#
#   site_namespace.sh [--hosts "NAME ..."] [--no-certificate] [--own-runtime] COMMAND [ARGUMENT...]
#
# --hosts            the site names (the reader's test sites, tests/e2e/reader_sites.mjs, when
#                    not given)
# --no-certificate   no certificate for the sites; otherwise one for all of them is made, its
#                    key beside it in NT_SITE_WORK (site.crt, site.key), and trusted through the
#                    system bundle seen inside this namespace only (libcurl and WebKit read it)
# --own-runtime      the window's runtime folder (capture socket, locks) of this namespace
#                    alone, so that another window of this user elsewhere on the machine
#                    neither blocks nor disturbs this one
set -eu
if [ "${NT_SITE_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then set -- unshare -n -m "$0" "$@"; else set -- unshare -rn -m "$0" "$@"; fi
  NT_SITE_INSIDE=1 exec "$@"
fi
hosts="read.test fail.test evil.test big.test pics.test"
certificate=1
runtime=0
while [ $# -gt 0 ]; do
  case $1 in
    --hosts) hosts=$2; shift 2 ;;
    --no-certificate) certificate=0; shift ;;
    --own-runtime) runtime=1; shift ;;
    *) break ;;
  esac
done
runtime_folder=/tmp/noraltac-$(id -u)
work=$(mktemp -d /tmp/nt-sites-XXXXXX)
trap 'umount "$runtime_folder" 2>/dev/null || true; umount /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true; umount /etc/hosts 2>/dev/null || true; rm -rf "$work"' EXIT
ip link set lo up
ip addr add 203.0.113.10/24 dev lo
printf '127.0.0.1 localhost\n203.0.113.10 %s\n' "$hosts" > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
if [ "$certificate" = 1 ]; then
  first=${hosts%% *}
  names=$(printf '%s\n' $hosts | sed 's/^/DNS:/' | paste -sd, -)
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/site.key" -out "$work/site.crt" -days 2 \
    -subj "/CN=$first" -addext "subjectAltName=$names" 2>/dev/null
  cat /etc/ssl/certs/ca-certificates.crt "$work/site.crt" > "$work/bundle.crt"
  mount --bind "$work/bundle.crt" /etc/ssl/certs/ca-certificates.crt
fi
if [ "$runtime" = 1 ]; then
  mkdir -p "$work/runtime"
  chmod 700 "$work/runtime"
  mkdir -p "$runtime_folder"
  mount --bind "$work/runtime" "$runtime_folder"
fi
# The command's own exit status is this script's; the trap still runs.
status=0
NT_SITE_WORK="$work" "$@" || status=$?
exit "$status"
