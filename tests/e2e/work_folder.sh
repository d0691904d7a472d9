# Sourced by the window tests' scripts: `work` becomes a fresh folder that goes when the
# script ends. The window's helper processes (its web process) can still be writing their
# caches into it for a moment after the test's end, so the folder goes once they have
# stopped, and the script's exit status stays the test's own.
work=$(mktemp -d)
remove_work() {
    tries=0
    until rm -rf "$work" 2>/dev/null; do
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || { echo "$work is left behind" >&2; return 0; }
        sleep 0.1
    done
}
trap 'status=$?; remove_work; exit "$status"' EXIT
