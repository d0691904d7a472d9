#!/bin/sh
# Runs the layout or axe-core checks in the real window on a virtual screen with a session bus
# of its own.
#
#   window_fit_webdriver.sh /path/to/noraltac SHOT_FOLDER light|dark layout|selection|pages|library|dialogs
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/window_session.sh" 1700x1000 "$here/window_fit_webdriver.mjs" "$1" "$2" "$3" "$4"
