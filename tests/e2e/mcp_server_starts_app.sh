#!/bin/sh
# A tool call with nothing listening starts the real noraltac beside the server, on a
# virtual screen with a session bus of its own.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
exec sh "$here/virtual_screen.sh" "-screen 0 1280x1024x24" dbus-run-session -- node "$here/mcp_server_starts_app.mjs" "$@"
