#!/bin/sh
# Chromium's TextDecoder answers for every label of the Encoding Standard, then our decoders
# read the same bytes.  Usage: decoders_match_chromium.sh <node_modules> <web_tests>
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
cases="$(mktemp)"
trap 'rm -f "$cases"' EXIT
node "$here/decoder_cases.mjs" "$1" "$cases"
NT_DECODER_CASES="$cases" "$2" --gtest_filter='ChromiumDecoder.*'
