#!/bin/sh
# Sync pairing in the real window on a virtual screen with a session bus of its own, against
# the account service stand-in and the sync relay on 127.0.0.1, with a test host as the other
# computer.
#
#   window_sync_webdriver.sh /path/to/noraltac SHOT_FOLDER /path/to/noraltac-testhost PART
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/window_session.sh" 1400x900 "$here/window_sync_webdriver.mjs" "$1" "$2" "$3" "$4"
