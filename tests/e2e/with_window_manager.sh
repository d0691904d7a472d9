#!/bin/sh
# Starts openbox on the display and runs the command once openbox manages the screen (it
# names itself on the root window), rather than after a pause that a loaded machine outruns.
# An openbox that ends before it takes the screen is said (with its status and what it
# wrote) and started again, up to three times in all.
#
#   with_window_manager.sh COMMAND [ARGS...]
set -eu
log=$(mktemp)
trap 'rm -f "$log"' EXIT
attempt=1
openbox >"$log" 2>&1 &
wm=$!
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  tries=$((tries + 1))
  if ! kill -0 "$wm" 2>/dev/null; then
    status=0
    wait "$wm" || status=$?
    echo "openbox ended with status $status before it took the screen (start $attempt); it said:" >&2
    cat "$log" >&2
    if [ "$attempt" -ge 3 ]; then
      exit 1
    fi
    attempt=$((attempt + 1))
    openbox >"$log" 2>&1 &
    wm=$!
    tries=0
  elif [ "$tries" -gt 600 ]; then
    echo "openbox did not take the screen within 60 s (it still runs); it said:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
"$@"
