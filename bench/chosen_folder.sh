#!/usr/bin/env bash
# A 500 MB library copy into a chosen backup folder against cp (and cp with a flush).
# Usage: bash bench/chosen_folder.sh <folder of the built benchmarks> [folder to copy in]
set -euo pipefail
dir="${1:?usage: chosen_folder.sh <folder of the built benchmarks> [folder]}"
"$dir/chosen_folder_bench" "${2:-/var/tmp/nt-chosen-folder-bench}" 500
