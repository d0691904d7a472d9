#!/bin/sh
# Runs the dialog and toast checks of both engines on a virtual screen with a session bus of
# its own.
#
#   dialog_harness.sh FRONTEND_DIR SHOT_FOLDER
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dbus-run-session -- sh "$here/virtual_screen.sh" "-screen 0 1280x1024x24" \
    node "$here/dialog_harness.mjs" "$1" "$2"
