#!/usr/bin/env bash
# A whole-library link check of 10,000 links on 500 host names against nginx, beside the
# floor that one check per host with one second between them sets (from the bare check);
# then a preview refresh of 2,000 bookmarks on the same 500 names beside the bare page reads.
# Usage: bash bench/web_runs.sh <folder of the built benchmarks> [hosts] [links]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="${1:?folder of the built benchmarks}"
hosts="${2:-500}"
links="${3:-10000}"
if [ "${NT_LINK_RUN_INSIDE:-}" != 1 ]; then
  args=(unshare -n -m)
  [ "$(id -u)" -eq 0 ] || args=(unshare -rn -m)
  exec env NT_LINK_RUN_INSIDE=1 "${args[@]}" bash "$0" "$bin" "$hosts" "$links"
fi
dir="$(mktemp -d)"
trap 'kill "$(cat "$dir/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$dir"' EXIT
# An address the guard takes as public, on the namespace's own loopback.
ip link set lo up
ip addr add 203.0.113.10/24 dev lo
{
  printf '127.0.0.1 localhost\n203.0.113.10 www.google.com\n'
  for i in $(seq 0 $((hosts - 1))); do printf '203.0.113.10 h%s.run.test\n' "$i"; done
} > "$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf
cat > "$dir/nginx.conf" <<CONF
user root;
worker_processes 2;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/body; proxy_temp_path $dir/proxy; fastcgi_temp_path $dir/fcgi;
  uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;
  server {
    listen 203.0.113.10:80;
    location / { return 200 "fine"; }
    location /p {
      default_type text/html;
      return 200 '<!doctype html><html><head><title>Page</title><meta property="og:image" content="/img.png"><meta property="og:site_name" content="Site"><meta name="description" content="A page."></head><body>text</body></html>';
    }
  }
}
CONF
nginx -c "$dir/nginx.conf"
sleep 0.3
out="$("$bin/link_check_run_bench" run.test "$hosts" "$links")"
echo "$out"
python3 - "$out" <<'PY'
import sys
f = {k: float(v) for k, v in (line.split()[:2] for line in sys.argv[1].splitlines())}
print(f"link check of {int(f['links'])} links on {int(f['hosts'])} hosts: {f['link_check_run_s']:.2f} s, "
      f"{f['ratio']:.3f}x the floor of {f['floor_s']:.2f} s (one check per host, 1 s apart; "
      f"bare check {f['bare_check_ms']:.2f} ms; target within 1.25x)")
PY

refresh_links="${NT_REFRESH_LINKS:-2000}"
out="$("$bin/preview_refresh_run_bench" run.test "$hosts" "$refresh_links")"
echo "$out"
python3 - "$out" <<'PY'
import sys
f = {k: float(v) for k, v in (line.split()[:2] for line in sys.argv[1].splitlines())}
print(f"preview refresh of {int(f['links'])} bookmarks on {int(f['hosts'])} hosts: "
      f"{f['preview_refresh_run_s']:.2f} s, {f['ratio']:.3f}x the bare reads of the same pages "
      f"three at a time ({f['bare_reads_s']:.2f} s)")
PY
