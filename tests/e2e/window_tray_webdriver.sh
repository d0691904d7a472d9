#!/bin/sh
# The tray's labels in the real window on a virtual screen, read by a panel of the test's own
# on a session bus of the run's own (dbus-daemon through dbus-run-session).
#
#   window_tray_webdriver.sh /path/to/noraltac
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/window_session.sh" 1280x800 "$here/window_tray_webdriver.mjs" "$1"
