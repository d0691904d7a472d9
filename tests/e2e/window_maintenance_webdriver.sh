#!/bin/sh
# The Duplicates and Link check pages and the sync and update surfaces in the real window on a
# virtual screen with a session bus of its own, on a generated library with duplicate groups,
# hostile rows and stored link-check results.
#
#   window_maintenance_webdriver.sh /path/to/noraltac /path/to/make_test_library SHOT_FOLDER
set -eu
program=$1
maker=$2
shots=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/work_folder.sh"
"$maker" "$work/data" 200 --hostile --duplicate-groups 3 >/dev/null
dbus-run-session -- sh "$here/virtual_screen.sh" "-screen 0 1400x1000x24" \
    sh "$here/with_window_manager.sh" node \
    "$here/window_maintenance_webdriver.mjs" "$program" "$work" "$shots"
