#!/bin/sh
# The other-user checks in a mount namespace of their own, with a private /tmp: they make and
# break nobody's runtime folder there, which must not touch the machine's.
#
# The checkout may be anywhere, below /tmp too, and nobody may be unable to enter it: the
# programs, the scripts and the sanitizer suppressions are put into the private /tmp first
# (a tmpfs filled on a mount point of its own, then moved over /tmp), and the test runs from /.
#
#   other_user_test.sh NORALTAC_TESTHOST NORALTAC_HOST
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
testhost="$(readlink -f "$1")"
native_host="$(readlink -f "$2")"
stage="$(mktemp -d)"
status=0
unshare -m sh -eu -c '
  here=$1 testhost=$2 native_host=$3 stage=$4
  mount -t tmpfs -o mode=1777 tmpfs "$stage"
  kit="$stage/nt-other-user"
  mkdir -m 0755 "$kit"
  cp "$here/other_user_test.py" "$here/hostlib.py" "$kit/"
  # The programs are large in the sanitizer build: bound into the kit rather than copied.
  for program in noraltac-testhost noraltac-host; do
    : >"$kit/$program"
  done
  supp="$here/../ubsan.supp"
  [ ! -f "$supp" ] || cp "$supp" "$kit/ubsan.supp"
  chmod -R a+rX "$kit"
  mount --bind "$testhost" "$kit/noraltac-testhost"
  mount --bind "$native_host" "$kit/noraltac-host"
  mount --move "$stage" /tmp
  cd /
  exec python3 /tmp/nt-other-user/other_user_test.py /tmp/nt-other-user/noraltac-testhost \
    /tmp/nt-other-user/noraltac-host
' sh "$here" "$testhost" "$native_host" "$stage" || status=$?
rmdir "$stage" 2>/dev/null || true
exit "$status"
