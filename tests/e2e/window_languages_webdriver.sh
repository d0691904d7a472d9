#!/bin/sh
# The language walk in the real window on a virtual screen with a session bus of its own, one
# window per run: languages (a code, or several joined by commas: the library's screens and
# the pages beside it, on a few generated feeds) or "gate" (the failure screen of a library
# file that is not a database, in every language of the walk).
#
#   window_languages_webdriver.sh /path/to/noraltac /path/to/make_test_feeds SHOT_FOLDER de,ja,...|gate
set -eu
program=$1
feeds=$2
shots=$3
part=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/work_folder.sh"
mkdir -p "$work/data"
if [ "$part" = gate ]; then
  # 8 KiB of text where the library file should be.
  yes 'this is not a database' | head -c 8192 >"$work/data/noraltac.db"
else
  "$feeds" "$work/data" 4 12 >/dev/null
fi
dbus-run-session -- sh "$here/virtual_screen.sh" "-screen 0 1400x1000x24" \
    sh "$here/with_window_manager.sh" node \
    "$here/window_languages_webdriver.mjs" "$program" "$work" "$shots" "$part"
