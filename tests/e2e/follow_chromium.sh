#!/bin/sh
# The Feeds-mode sidebar and the follow form in chromium, against sites that must look public,
# served inside the network namespace of site_namespace.sh.
#
#   follow_chromium.sh /path/to/noraltac-testhost SHOT_FOLDER
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/site_namespace.sh" --hosts "news.test plain.test feedonly.test broken.test" --no-certificate \
    node "$here/follow_chromium.mjs" "$@"
