#!/bin/sh
# Sign-in and account deletion in the real window on a virtual screen with a session bus of its
# own, against the account service stand-in on 127.0.0.1.
#
#   window_account_webdriver.sh /path/to/noraltac SHOT_FOLDER
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/window_session.sh" 1400x900 "$here/window_account_webdriver.mjs" "$1" "$2"
