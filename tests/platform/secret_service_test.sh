#!/bin/sh
# Runs the Secret Service cases of platform_tests on a session bus of their own with a
# keyring unlocked for the run, in a home folder of their own.
set -eu
tests="$1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- sh -c '
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  NT_TEST_SECRET_SERVICE=1 "$1" --gtest_filter="SecretService.*"
' sh "$tests"
