#!/bin/sh
# Starts the real program on a virtual screen with its own session bus and data folders,
# and checks what the window shows: the embedded front end served on the app scheme, with
# the library status reaching it through the command bridge (a failed library shows the
# failure screen, whose icon is drawn in the page's danger colour).
#
#   window_test.sh /path/to/noraltac
set -eu

if [ "${1:-}" != "--inside" ]; then
    program=$1
    . "$(dirname "$0")/../e2e/work_folder.sh"
    # The bus and the screen belong to this test alone.
    # -noreset: the screen must not reset while one run of the program ends and the next starts.
    dbus-run-session -- sh "$(dirname "$0")/../e2e/virtual_screen.sh" "-screen 0 1280x1024x24 -noreset" \
        sh "$0" --inside "$program" "$work"
    exit $?
fi

program=$2
work=$3
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
export XDG_DATA_HOME="$work/share"
# Off the accessibility bus, as in the other window tests: on a loaded machine the bus and its
# registry start slowly, and GTK and the web process wait on them in blocking calls.
export NO_AT_BRIDGE=1 WEBKIT_A11Y_BUS_ADDRESS=
mkdir -p "$HOME"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The page's light --nt-danger: the failure screen's icon is drawn in it.
danger="#af3838"

# How many pixels of the screenshot $1 are close to the page's danger colour.
danger_pixels() {
    convert "$1" -fuzz 12% -fill white +opaque "$danger" -fill black -opaque "$danger" \
        -format '%[fx:round((1-mean)*w*h)]' info: 2>/dev/null || echo 0
}

spread_of() {
    convert "$1" -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0
}

# Runs the program on data folder $1 until the predicate $2 holds for the screenshot (or
# 60 s pass), then 2 s more so that a late answer would show; leaves the screenshot in
# $work/$3.png and the standard error in $work/$3.err.
run_until() {
    NORALTAC_DATA_DIR="$1" "$program" 2>"$work/$3.err" &
    pid=$!
    i=0
    held=no
    while [ $i -lt 120 ]; do
        sleep 0.5
        import -window root "$work/$3.png" 2>/dev/null || true
        if [ -f "$work/$3.png" ] && $2 "$work/$3.png"; then
            held=yes
            break
        fi
        kill -0 $pid 2>/dev/null || break
        i=$((i + 1))
    done
    sleep 2
    import -window root "$work/$3.png" 2>/dev/null || true
    geometry=$(xwininfo -name "Noral Tac" 2>/dev/null || true)
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
    if [ $held = no ]; then
        fail "$3: the page never showed what was expected"
        sed 's/^/    /' "$work/$3.err" >&2
    fi
}

page_drawn() { awk "BEGIN { exit !($(spread_of "$1") > 0.05) }"; }
page_shows_danger() { [ "$(danger_pixels "$1")" -gt 40 ]; }

# A new library: opened, and the page is drawn without a failure.
run_until "$work/fresh" page_drawn fresh
[ -f "$work/fresh/noraltac.db" ] || fail "fresh: no library file was made"
grep -q "Cannot open the library" "$work/fresh.err" && fail "fresh: the library did not open"
[ "$(danger_pixels "$work/fresh.png")" -le 40 ] &&
    : || fail "fresh: the page shows a failure (bridge or library)"
echo "$geometry" | grep -q "Width: 1200" || fail "fresh: window width: $geometry"
echo "$geometry" | grep -q "Height: 800" || fail "fresh: window height: $geometry"
# Centred on the 1280x1024 screen, with no frame around it.
echo "$geometry" | grep -q "Absolute upper-left X:  40" || fail "fresh: not centred: $geometry"
echo "$geometry" | grep -q "Absolute upper-left Y:  112" || fail "fresh: not centred: $geometry"
echo "$geometry" | grep -q "Map State: IsViewable" || fail "fresh: window not shown"

# A file that is no database: the window still comes up and the page shows the failure it
# heard through the bridge.
mkdir -p "$work/broken"
printf '%0600d\nthis is a text file, not a database\n' 0 >"$work/broken/noraltac.db"
run_until "$work/broken" page_shows_danger broken
grep -qx "Cannot open the library (DB_NOT_DATABASE): file is not a database" "$work/broken.err" ||
    fail "broken: no open failure line on standard error"

[ $failures -eq 0 ] && echo "window test passed"
exit $failures
