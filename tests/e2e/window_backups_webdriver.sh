#!/bin/sh
# Backup folders through the real folder chooser and buckets on s3rver in the real window, on a
# virtual screen with a session bus of its own.
#
#   window_backups_webdriver.sh /path/to/noraltac SHOT_FOLDER /path/to/s3rver.js [PART]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/window_session.sh" 1400x900 "$here/window_backups_webdriver.mjs" "$1" "$2" "$3" ${4:-all}
