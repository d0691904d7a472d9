#!/bin/sh
# Runs the layout or axe-core checks in the real window on a virtual screen with a session bus
# of its own: the walks named, one after the other in one window.
#
#   window_fit_webdriver.sh /path/to/noraltac SHOT_FOLDER THEME/PART[@W/W...] ...
#   (THEME light or dark; PART layout, selection, pages, library or dialogs)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
program=$1
shots=$2
shift 2
exec sh "$here/window_session.sh" 1700x1000 "$here/window_fit_webdriver.mjs" "$program" "$shots" "$@"
