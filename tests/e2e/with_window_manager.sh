#!/bin/sh
# Starts openbox on the display and runs the command once openbox manages the screen (it
# names itself on the root window), rather than after a pause that a loaded machine outruns.
#
#   with_window_manager.sh COMMAND [ARGS...]
set -eu
log=$(mktemp)
trap 'rm -f "$log"' EXIT
openbox >/dev/null 2>"$log" &
wm=$!
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 600 ]; then
    if kill -0 "$wm" 2>/dev/null; then
      echo "openbox did not take the screen within 60 s (it still runs); it said:" >&2
    else
      status=0
      wait "$wm" || status=$?
      echo "openbox ended with status $status before it took the screen; it said:" >&2
    fi
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
"$@"
