#!/usr/bin/env bash
# The sync client's change watcher reading and received-batch announcement on 100,000
# bookmarks, beside the bare calls they wrap.
# Usage: bash bench/sync_client.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
"$bin/sync_client_bench"
