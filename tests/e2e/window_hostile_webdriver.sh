#!/bin/sh
# Outside texts behind the settings' dialogs in the real window, put into the data the program
# reads, on a virtual screen with a session bus of its own.
#
#   window_hostile_webdriver.sh /path/to/noraltac SHOT_FOLDER /path/to/s3rver.js /path/to/nt-s3-tool
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/window_session.sh" 1400x900 "$here/window_hostile_webdriver.mjs" "$1" "$2" "$3" "$4"
