#!/bin/sh
# Starts the real program on a virtual screen with its own session bus and data folders,
# and checks what the window shows: the page served on the app scheme, the platform script
# run before it, and the command bridge answering (the built-in page turns green once
# get_library_status has answered "ready" through the bridge, red for a failed library,
# magenta when the bridge misbehaves).
#
#   window_test.sh /path/to/noraltac
set -eu

if [ "${1:-}" != "--inside" ]; then
    program=$1
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # The bus and the screen belong to this test alone.
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
        sh "$0" --inside "$program" "$work"
    exit $?
fi

program=$2
work=$3
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
export XDG_DATA_HOME="$work/share"
mkdir -p "$HOME"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The colour in the middle of the screen, which the centred window covers.
centre_colour() {
    import -window root "$1" 2>/dev/null || return 0
    convert "$1" -format '%[pixel:p{640,512}]' info: 2>/dev/null || true
}

# Runs the program on data folder $1 until the centre shows colour $2 (or 20 s pass);
# leaves the screenshot in $work/$3.png and the standard error in $work/$3.err.
run_until_colour() {
    NORALTAC_DATA_DIR="$1" "$program" 2>"$work/$3.err" &
    pid=$!
    seen=
    i=0
    while [ $i -lt 40 ]; do
        sleep 0.5
        seen=$(centre_colour "$work/$3.png")
        [ "$seen" = "$2" ] && break
        kill -0 $pid 2>/dev/null || break
        i=$((i + 1))
    done
    geometry=$(xwininfo -name "Noral Tac" 2>/dev/null || true)
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
    if [ "$seen" != "$2" ]; then
        fail "$3: the page shows $seen, not $2"
        sed 's/^/    /' "$work/$3.err" >&2
    fi
}

# A new library: opened, and the page hears "ready" through the bridge.
run_until_colour "$work/fresh" "srgb(0,160,0)" fresh
[ -f "$work/fresh/noraltac.db" ] || fail "fresh: no library file was made"
grep -q "Cannot open the library" "$work/fresh.err" && fail "fresh: the library did not open"
spread=$(convert "$work/fresh.png" -format '%[fx:standard_deviation]' info:)
awk "BEGIN { exit !($spread > 0.05) }" || fail "fresh: the screenshot is blank ($spread)"
echo "$geometry" | grep -q "Width: 1200" || fail "fresh: window width: $geometry"
echo "$geometry" | grep -q "Height: 800" || fail "fresh: window height: $geometry"
# Centred on the 1280x1024 screen, with no frame around it.
echo "$geometry" | grep -q "Absolute upper-left X:  40" || fail "fresh: not centred: $geometry"
echo "$geometry" | grep -q "Absolute upper-left Y:  112" || fail "fresh: not centred: $geometry"
echo "$geometry" | grep -q "Map State: IsViewable" || fail "fresh: window not shown"

# A file that is no database: the window still comes up and the page shows the failure.
mkdir -p "$work/broken"
printf '%0600d\nthis is a text file, not a database\n' 0 >"$work/broken/noraltac.db"
run_until_colour "$work/broken" "srgb(192,0,0)" broken
grep -qx "Cannot open the library (DB_NOT_DATABASE): file is not a database" "$work/broken.err" ||
    fail "broken: no open failure line on standard error"

# The switches end at once while the registration is not built.
for switch in --register-host --unregister-host; do
    if "$program" "$switch" 2>"$work/switch.err"; then
        fail "$switch ended with 0"
    fi
    [ "$(wc -l <"$work/switch.err")" -eq 1 ] || fail "$switch: not one line on standard error"
done

[ $failures -eq 0 ] && echo "window test passed"
exit $failures
