#!/usr/bin/env bash
# Inside the benchmark's namespace: nginx on 203.0.113.101 to .150 (h0.test to h49.test).
set -euo pipefail
bin="$1"
dir="$(mktemp -d)"
trap 'kill "$(cat "$dir/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$dir"' EXIT
ip link set lo up
: > "$dir/hosts"
listens=""
for h in $(seq 0 49); do
  ip addr add "203.0.113.$((101 + h))/32" dev lo
  printf '203.0.113.%s h%s.test\n' $((101 + h)) "$h" >> "$dir/hosts"
  listens="$listens listen 203.0.113.$((101 + h)):80;"
done
mount --bind "$dir/hosts" /etc/hosts
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf
mkdir -p "$dir/www"
python3 - "$dir/www" <<'PY'
import sys
www = sys.argv[1]
for f in range(20):
    with open(f"{www}/f{f}.xml", "w") as out:
        out.write("<?xml version='1.0'?><rss version='2.0'><channel><title>Feed %d</title>" % f)
        out.write("<item><title>Post</title><guid>p%d</guid></item></channel></rss>" % f)
# 500 posts of about 400 bytes each.
item = ("<item><title>Post %d</title><guid>g%d</guid><link>http://h0.test/p/%d</link>"
        "<description>" + "Some words of the post. " * 12 + "</description></item>")
for f in range(4):
    with open(f"{www}/full{f}.xml", "w") as out:
        out.write("<?xml version='1.0'?><rss version='2.0'><channel><title>Full %d</title>" % f)
        out.write("".join(item % (i, f * 1000 + i, i) for i in range(500)))
        out.write("</channel></rss>")
PY
cat > "$dir/nginx.conf" <<CONF
user root;
worker_processes 2;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $dir/body; proxy_temp_path $dir/proxy; fastcgi_temp_path $dir/fcgi;
  uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;
  server { $listens root $dir/www; }
}
CONF
nginx -c "$dir/nginx.conf"
sleep 0.3
"$bin/feed_refresh_bench" unchanged 'http://h%d.test/f%d.xml' 50 1000
"$bin/feed_refresh_bench" full 'http://h%d.test/full%d.xml' 50 200
