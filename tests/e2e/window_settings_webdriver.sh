#!/bin/sh
# Runs the WebDriver flow of the settings page and its dialogs on a virtual screen with a
# session bus of its own.
#
#   window_settings_webdriver.sh /path/to/noraltac SHOT_FOLDER
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/window_session.sh" 1400x900 "$here/window_settings_webdriver.mjs" "$1" "$2"
