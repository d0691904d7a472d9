#!/bin/sh
# The Feeds page, the feed menu, the bell and the list bundle in the real window on a virtual
# screen with a session bus of its own, on generated bookmarks and feeds, inside the network
# namespace of site_namespace.sh, where the test serves feeds from a public-looking address.
#
#   window_feeds_webdriver.sh /path/to/noraltac /path/to/make_test_library /path/to/make_test_feeds SHOT_FOLDER [page | looks | failing | bundle]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${NT_SITE_WORK:-}" ]; then
  exec sh "$here/site_namespace.sh" --hosts "news.test broken.test" --no-certificate --own-runtime \
      sh "$0" "$@"
fi
program=$1
library=$2
feeds=$3
shots=$4
part=${5:-page}
# The test preset's own settings when run by hand (see reader_webdriver.sh).
: "${UBSAN_OPTIONS:=print_stacktrace=1:halt_on_error=1:suppressions=$here/../ubsan.supp}"
export UBSAN_OPTIONS
work=$NT_SITE_WORK
"$library" "$work/data" 60 >/dev/null
"$feeds" "$work/data" 6 30 --hostile >/dev/null
dbus-run-session -- sh "$here/virtual_screen.sh" "-screen 0 1400x1000x24" \
    sh "$here/with_window_manager.sh" node \
    "$here/window_feeds_webdriver.mjs" "$program" "$work" "$shots" "$part"
