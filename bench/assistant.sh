#!/usr/bin/env bash
# The assistant side on a 100,000-bookmark library: search_bookmarks as the request handler
# runs it beside the page query plus the records done directly, the same through the
# running test host's socket, and the bundle file beside Python's zipfile at level 6.
# Usage: bash bench/assistant.sh <folder of the built benchmarks> [SERVER PROGRAM]
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
server="${2:-$bin/../src/noraltac-host}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/assistant_bench" generate "$work/data"
"$bin/assistant_bench" search "$work/data"
echo "server program: $(stat -c %s "$server") bytes"
"$bin/assistant_bench" bundle "$server" "$work/bundle.mcpb"
/usr/bin/python3 "$here/assistant.py" "$bin/../tests/tools/testhost/noraltac-testhost" \
  "$bin/assistant_bench" "$work/data" "$server" "$work/bundle.mcpb"
