#!/bin/sh
# Runs the web-process flow of the real window on a virtual screen with a session bus of its
# own.
#
#   window_web_process.sh /path/to/noraltac SHOT_FOLDER reload|quit
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/window_session.sh" 1400x900 "$here/window_web_process.mjs" "$1" "$2" "$3"
