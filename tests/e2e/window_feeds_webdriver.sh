#!/bin/sh
# The Feeds page, the feed menu, the bell and the list bundle in the real window on a virtual
# screen with a session bus of its own, on generated bookmarks and feeds, inside a fresh network
# and mount namespace where the test serves feeds from a public-looking address on the loopback
# device (the sites named in a bind-mounted /etc/hosts).
#
#   window_feeds_webdriver.sh /path/to/noraltac /path/to/make_test_library /path/to/make_test_feeds SHOT_FOLDER [page | looks | failing | bundle]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "${NT_FEEDS_WINDOW_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then set -- unshare -n -m "$0" "$@"; else set -- unshare -rn -m "$0" "$@"; fi
  NT_FEEDS_WINDOW_INSIDE=1 exec "$@"
fi
program=$1
library=$2
feeds=$3
shots=$4
part=${5:-page}
# The test preset's own settings when run by hand (see reader_webdriver.sh).
: "${UBSAN_OPTIONS:=print_stacktrace=1:halt_on_error=1:suppressions=$here/../ubsan.supp}"
export UBSAN_OPTIONS
work=$(mktemp -d /tmp/nt-feeds-window-XXXXXX)
trap 'umount /tmp/noraltac-$(id -u) 2>/dev/null || true; umount /etc/hosts 2>/dev/null || true; rm -rf "$work"' EXIT
ip link set lo up
ip addr add 203.0.113.10/24 dev lo
printf '127.0.0.1 localhost\n203.0.113.10 news.test broken.test\n' > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
# The window's runtime folder (capture socket, locks) of this namespace alone.
mkdir -p "$work/runtime"
chmod 700 "$work/runtime"
mkdir -p /tmp/noraltac-$(id -u)
mount --bind "$work/runtime" /tmp/noraltac-$(id -u)
"$library" "$work/data" 60 >/dev/null
"$feeds" "$work/data" 6 30 --hostile >/dev/null
dbus-run-session -- xvfb-run -a -s "-screen 0 1400x1000x24 -nolisten tcp" \
    sh "$here/with_window_manager.sh" node \
    "$here/window_feeds_webdriver.mjs" "$program" "$work" "$shots" "$part"
