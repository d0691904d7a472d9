#!/usr/bin/env bash
# update_account_state against a bare write, fsync and rename of the same bytes.
# Usage: bash bench/account_state.sh <folder of the built benchmarks> [folder] [rounds]
set -euo pipefail
dir="${1:?usage: account_state.sh <folder of the built benchmarks> [folder] [rounds]}"
"$dir/account_state_bench" "${2:-/var/tmp/nt-account-bench}" "${3:-200}"
