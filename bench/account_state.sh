#!/usr/bin/env bash
# update_account_state against a bare write, fsync and rename of the same bytes, and against
# those steps with the folder flush added: on disk, on tmpfs (where the flushes cost next to
# nothing, so the figures show the part that is not I/O), and with the tokens sealed under a
# key in a keyring of the run's own when gnome-keyring is installed.
# Usage: bash bench/account_state.sh <folder of the built benchmarks> [folder] [rounds]
set -euo pipefail
dir="${1:?usage: account_state.sh <folder of the built benchmarks> [folder] [rounds]}"
folder="${2:-/var/tmp/nt-account-bench}"
rounds="${3:-200}"
bench="$dir/account_state_bench"

echo "-- on disk, no keyring"
env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR "$bench" "$folder" "$rounds"
if [ -d /dev/shm ]; then
  echo "-- on tmpfs, no keyring"
  env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR "$bench" /dev/shm/nt-account-bench "$((rounds * 10))"
fi
if command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null; then
  home="$(mktemp -d)"
  trap 'rm -rf "$home"' EXIT
  mkdir -m 700 "$home/run"
  echo "-- on disk, tokens sealed"
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" \
    dbus-run-session -- sh -c '
      printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      "$1" "$2" "$3"' sh "$bench" "$folder" "$rounds" 2> >(grep -v "fd limit" >&2)
fi
