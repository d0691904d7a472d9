#!/bin/sh
# The reader in the real window on a virtual screen with a session bus of its own, against
# sites that must look public, served inside the network namespace of site_namespace.sh with
# their certificate trusted there and a runtime folder of the window's own.
#
#   reader_webdriver.sh /path/to/noraltac SHOT_FOLDER [quick | pictures | reading | offline | looks | PART,PART...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${NT_SITE_WORK:-}" ]; then
  exec sh "$here/site_namespace.sh" --own-runtime sh "$0" "$@"
fi
program=$1
shots=$2
# The test preset's own settings when run by hand: without the suppressions the sanitizer
# stops the window at WebKit's script engine releasing a frame's objects through our
# instrumented shared pointers (a known false report), and the driver says "page crash or
# hang".
: "${UBSAN_OPTIONS:=print_stacktrace=1:halt_on_error=1:suppressions=$here/../ubsan.supp}"
export UBSAN_OPTIONS
mkdir -p "$NT_SITE_WORK/window"
dbus-run-session -- sh "$here/virtual_screen.sh" "-screen 0 1400x1000x24" \
    sh "$here/with_window_manager.sh" node "$here/reader_webdriver.mjs" "$program" "$NT_SITE_WORK/window" "$shots" "${3:-quick}"
