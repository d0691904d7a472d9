#!/bin/sh
# Runs the WebDriver flow of the window's frame on a virtual screen with a session bus of its
# own.
#
#   window_shell_webdriver.sh /path/to/noraltac SHOT_FOLDER
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/window_session.sh" 1400x900 "$here/window_shell_webdriver.mjs" "$1" "$2"
