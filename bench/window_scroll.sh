#!/usr/bin/env bash
# Frame times of the real window while each look scrolls, on a 100,000-bookmark library, beside
# the still window's frames. WebDriver needs a build that accepts --automation, which release
# builds refuse: NT_WINDOW_BUILD names such a build folder (build/asan, say), whose figures
# carry the sanitizers' cost, the same for every look.
# Usage: NT_WINDOW_BUILD=build/asan bash bench/window_scroll.sh <folder of the built benchmarks>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ -z "${NT_WINDOW_BUILD:-}" ]; then
  echo "window_scroll: set NT_WINDOW_BUILD to a build folder that accepts --automation (not Release); left out"
  exit 0
fi
build="$(cd "$NT_WINDOW_BUILD" && pwd)"
# The test preset's sanitizer settings: without the suppressions a sanitized window stops at
# WebKit's script engine releasing objects through our instrumented shared pointers (a known
# false report).
: "${UBSAN_OPTIONS:=print_stacktrace=1:halt_on_error=1:suppressions=$here/../tests/ubsan.supp}"
export UBSAN_OPTIONS
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/tests/tools/library_maker/make_test_library" "$work/data" 100000 >/dev/null
dbus-run-session -- sh "$here/../tests/e2e/virtual_screen.sh" "-screen 0 1400x1000x24" \
    sh "$here/../tests/e2e/with_window_manager.sh" node "$here/window_scroll.mjs" "$build/src/noraltac" "$work"
