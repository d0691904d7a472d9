#!/usr/bin/env bash
# noraltac-mcp in front of the test host on a 100,000-bookmark library: tools/list and
# search_bookmarks as an assistant sees them, beside a ping through the server and the same
# messages sent straight to the application's socket.
# Usage: bash bench/mcp_server.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/assistant_bench" generate "$work/data" > /dev/null
/usr/bin/python3 "$here/mcp_server.py" "$bin/../tests/tools/testhost/noraltac-testhost" \
  "$bin/../src/noraltac-mcp" "$work/data"
