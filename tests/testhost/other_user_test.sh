#!/bin/sh
# The other-user checks in a mount namespace of their own, with a private /tmp: they make and
# break nobody's runtime folder there, which must not touch the machine's.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
exec unshare -m sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec python3 "$0" "$@"' \
  "$here/other_user_test.py" "$@"
