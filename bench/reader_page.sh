#!/usr/bin/env bash
# The reader in chromium through noraltac-testhost against the reader tests' sites in a network
# namespace: the 1 MB article opened, J to an article read ahead, an 8 MB offline copy opened
# and scrolling with the progress tracker on and off, each beside its bare peer.
# Usage: bash bench/reader_page.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sh "$here/../tests/e2e/site_namespace.sh" node "$here/reader_page.mjs" "$bin/../tests/tools/testhost/noraltac-testhost"
