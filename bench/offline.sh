#!/usr/bin/env bash
# Offline copies: saving 80 local images (nginx in a namespace of its own) beside curl
# fetching them four at a time, and opening a 40 MiB copy beside a bare read and base64.
# Usage: bash bench/offline.sh <folder of the built benchmarks>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="${1:?folder of the built benchmarks}"
args=(unshare -n -m)
[ "$(id -u)" -eq 0 ] || args=(unshare -rn -m)
"${args[@]}" bash "$here/offline_inside.sh" "$bin"
