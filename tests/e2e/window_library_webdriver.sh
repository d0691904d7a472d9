#!/bin/sh
# Runs the library view walk in the real window on a virtual screen with a session bus of its
# own, on a generated library.
#
#   window_library_webdriver.sh /path/to/noraltac /path/to/make_test_library SHOT_FOLDER [ROWS]
set -eu
program=$1
maker=$2
shots=$3
rows=${4:-600}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/work_folder.sh"
"$maker" "$work/data" "$rows" --hostile >/dev/null
dbus-run-session -- sh "$here/virtual_screen.sh" "-screen 0 1400x1000x24" \
    sh "$here/with_window_manager.sh" node \
    "$here/window_library_webdriver.mjs" "$program" "$work" "$shots"
