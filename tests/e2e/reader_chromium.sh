#!/bin/sh
# The reader in chromium against sites that must look public, served inside the network
# namespace of site_namespace.sh.
#
#   reader_chromium.sh /path/to/noraltac-testhost SHOT_FOLDER [PART]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/site_namespace.sh" node "$here/reader_chromium.mjs" "$@"
