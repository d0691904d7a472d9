#!/bin/sh
# Runs a command in a network namespace of its own with only its loopback up, for tests whose
# commands start background fetches (an import starts a preview refresh): nothing they start
# can reach another machine, and their lookups fail at once.
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
