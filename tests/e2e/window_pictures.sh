#!/bin/sh
# Runs the picture smoke test of the real window through WebDriver on a virtual screen with
# a session bus of its own.
#
#   window_pictures.sh /path/to/noraltac
set -eu
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
# openbox is the window manager that moves and maximises the window for the bar.
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    sh "$here/with_window_manager.sh" node \
    "$here/window_pictures.mjs" "$program" "$work"
