#!/bin/sh
# Runs the web-process flow of the real window on a virtual screen with a session bus of its
# own.
#
#   window_web_process.sh /path/to/noraltac SHOT_FOLDER reload|quit
set -eu
program=$1
shots=$2
flow=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
dbus-run-session -- xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" \
    sh -c 'openbox >/dev/null 2>&1 & sleep 1; node "$1" "$2" "$3" "$4" "$5"' sh \
    "$here/window_web_process.mjs" "$program" "$work" "$shots" "$flow"
