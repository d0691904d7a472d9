#!/bin/sh
# Runs the picture smoke test of the real window through WebDriver on a virtual screen with
# a session bus of its own.
#
#   window_pictures.sh /path/to/noraltac
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/window_session.sh" 1280x1024 "$here/window_pictures.mjs" "$1"
