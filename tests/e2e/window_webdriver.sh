#!/bin/sh
# Runs the WebDriver smoke test of the real window on a virtual screen with a session bus
# of its own.
#
#   window_webdriver.sh /path/to/noraltac
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/window_session.sh" 1280x1024 "$here/window_webdriver.mjs" "$1"
