#!/bin/sh
# Runs the WebDriver smoke test of the real window on a virtual screen with a session bus
# of its own.
#
#   window_webdriver.sh /path/to/noraltac
set -eu
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    node "$here/window_webdriver.mjs" "$program" "$work"
