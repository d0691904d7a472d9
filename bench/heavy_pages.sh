#!/usr/bin/env bash
# Heavy pages (200,000 attributes in one tag, 5.7 MB of <br> tags) through the reader fetch,
# the link preview and the preview refresh beside plain pages of their sizes, and a small
# page's answer while they run, through the test host in a network namespace of its own.
# Usage: bash bench/heavy_pages.sh <folder of the built benchmarks> [rounds]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir="${1:?usage: heavy_pages.sh <folder of the built benchmarks> [rounds]}"
/usr/bin/python3 "$here/heavy_pages.py" "$(realpath -m "$dir/../tests/tools/testhost/noraltac-testhost")" "${2:-5}"
