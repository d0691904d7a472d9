#!/bin/sh
# The Feeds page, the feed menu, the bell and the list bundle in the real window on a virtual
# screen with a session bus of its own, on generated bookmarks and feeds.
#
#   window_feeds_webdriver.sh /path/to/noraltac /path/to/make_test_library /path/to/make_test_feeds SHOT_FOLDER
set -eu
program=$1
library=$2
feeds=$3
shots=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
"$library" "$work/data" 60 >/dev/null
"$feeds" "$work/data" 6 30 --hostile >/dev/null
dbus-run-session -- xvfb-run -a -s "-screen 0 1400x1000x24 -nolisten tcp" \
    sh "$here/with_window_manager.sh" node \
    "$here/window_feeds_webdriver.mjs" "$program" "$work" "$shots"
