#!/usr/bin/env bash
# Inside the benchmark's namespace: nginx serves 100 pages on 127.0.0.1:8080.
set -euo pipefail
bin="$1"
dir="$(mktemp -d)"
trap 'kill "$(cat "$dir/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$dir"' EXIT
ip link set lo up
printf '127.0.0.1 localhost pages.test\n127.0.0.1 www.google.com\n' > "$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf
mkdir -p "$dir/www"
for i in $(seq 0 99); do
  {
    printf '<!doctype html><html><head><title>Page %s</title>' "$i"
    printf '<meta property="og:image" content="/img/%s.png"><meta name=description content="Page">' "$i"
    printf '<link rel=icon sizes=64x64 href=/icon.png></head><body>'
    for j in $(seq 1 200); do printf '<p>Paragraph %s of page %s with some words.</p>' "$j" "$i"; done
    printf '</body></html>'
  } > "$dir/www/p$i.html"
done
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
  server { listen 127.0.0.1:8080; root $dir/www; }
}
CONF
nginx -c "$dir/nginx.conf"
sleep 0.3
"$bin/web_fetch_bench" http://pages.test:8080 100 1000 | tee "$dir/fetch.txt"
[ -z "${NT_BENCH_LITERAL:-}" ] || "$bin/web_fetch_bench" http://127.0.0.1:8080 100 1000
for i in $(seq 0 999); do printf 'url = "http://pages.test:8080/p%s.html"\noutput = "/dev/null"\n' $((i % 100)); done > "$dir/curl.cfg"
python3 - "$dir/curl.cfg" "$dir/fetch.txt" <<'PY'
import re, resource, subprocess, sys, time
start = time.monotonic()
subprocess.run(["curl", "-s", "--parallel", "--parallel-max", "4", "-K", sys.argv[1]], check=True)
seconds = time.monotonic() - start
rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(f"curl --parallel-max 4: 1000 pages, {seconds:.2f} s, {1000 / seconds:.0f} pages/s, peak RSS {rss} KiB")
found = re.search(r"MACHINE fetch_seconds=([0-9.]+) parse_seconds=([0-9.]+)", open(sys.argv[2]).read())
if found:
    fetch, parse = float(found.group(1)), float(found.group(2))
    peer = seconds + parse
    print(f"peer (curl + bare gumbo parse, 4 at a time): {peer:.2f} s, {1000 / peer:.0f} pages/s; "
          f"metadata fetches {fetch:.2f} s: {fetch / peer:.2f}x the peer (target 1.5x)")
PY
