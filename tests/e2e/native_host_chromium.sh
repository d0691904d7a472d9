#!/bin/sh
# The extension test on a virtual screen with a session bus of its own, so that the
# application a show starts can open its window.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
exec sh "$here/virtual_screen.sh" "-screen 0 1280x1024x24" dbus-run-session -- node "$here/native_host_chromium.mjs" "$@"
