#!/bin/sh
# Runs the WebDriver flow of the window's frame on a virtual screen with a session bus of its
# own.
#
#   window_shell_webdriver.sh /path/to/noraltac SHOT_FOLDER
set -eu
program=$1
shots=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
dbus-run-session -- xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" \
    sh "$here/with_window_manager.sh" node \
    "$here/window_shell_webdriver.mjs" "$program" "$work" "$shots"
