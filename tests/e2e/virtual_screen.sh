#!/bin/sh
# Runs a command on a virtual screen (Xvfb) of its own and ends the screen afterwards.
#
#   virtual_screen.sh "SERVER ARGS" COMMAND [ARGS...]
#
# The server picks a free display number itself and says which (-displayfd), so tests
# started side by side never share or lose a screen; choosing the number beforehand, as
# xvfb-run -a does, can hand two runs the same one. Only holders of the run's cookie may
# connect, and the server listens on no TCP port.
set -eu
server_args=$1
shift
dir=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

cookie=$(mcookie)
: >"$dir/server"
: >"$dir/client"
# The server takes every cookie in its file whatever display it names.
xauth -q -f "$dir/server" add :0 . "$cookie"
: >"$dir/display"
# -noreset: the server would otherwise start over whenever its last client leaves, such as
# a probe of the window manager, under a client that is connecting just then.
# shellcheck disable=SC2086 # the server arguments are words on purpose
Xvfb -displayfd 3 $server_args -nolisten tcp -noreset -auth "$dir/server" \
  3>"$dir/display" 2>"$dir/log" &
xvfb=$!

# The number arrives, with a line end, once the server accepts connections.
tries=0
until grep -q '^[0-9][0-9]*$' "$dir/display" 2>/dev/null; do
  if ! kill -0 "$xvfb" 2>/dev/null; then
    echo "virtual_screen: Xvfb ended before it took a display:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt 1200 ]; then
    echo "virtual_screen: Xvfb took no display within 120 s:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  sleep 0.1
done
display=":$(cat "$dir/display")"
xauth -q -f "$dir/client" add "$display" . "$cookie"

# The screen has no graphics processor behind it, so GL is Mesa's software rasteriser; the
# window sees no render node and paints its page on the processor (gui/painting.hpp). A run
# that sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=0 itself paints through GL, as to compare.

set +e
DISPLAY=$display XAUTHORITY=$dir/client "$@"
status=$?
set -e
exit "$status"
