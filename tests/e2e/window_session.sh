#!/bin/sh
# Runs a test script of the real window on a virtual screen of the given size with a session
# bus of its own and openbox as the window manager (it moves and maximises the window for the
# bar). The script gets the program, a fresh work folder that goes afterwards, and the
# further arguments.
#
#   window_session.sh WIDTHxHEIGHT SCRIPT.mjs /path/to/noraltac [ARGS...]
set -eu
screen=$1
script=$2
program=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/work_folder.sh"
dbus-run-session -- sh "$here/virtual_screen.sh" "-screen 0 ${screen}x24" \
    sh "$here/with_window_manager.sh" node "$script" "$program" "$work" "$@"
