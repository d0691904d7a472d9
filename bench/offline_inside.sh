#!/usr/bin/env bash
# Inside the benchmark's namespace: nginx serves 80 PNG images of 60 KiB on 127.0.0.1:8080.
set -euo pipefail
bin="$1"
dir="$(mktemp -d)"
trap 'kill "$(cat "$dir/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$dir"' EXIT
ip link set lo up
printf '127.0.0.1 localhost pics.test\n' > "$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts
mkdir -p "$dir/www/img"
for i in $(seq 0 79); do
  { printf '\x89PNG\r\n\x1a\n'; head -c 61440 /dev/urandom; } > "$dir/www/img/$i.png"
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
"$bin/offline_copy_bench" http://pics.test:8080
for i in $(seq 0 79); do printf 'url = "http://pics.test:8080/img/%s.png"\noutput = "%s/out-%s.png"\n' "$i" "$dir" "$i"; done > "$dir/curl.cfg"
python3 - "$dir/curl.cfg" <<'PY'
import subprocess, sys, time
start = time.monotonic()
subprocess.run(["curl", "-s", "--parallel", "--parallel-max", "4", "-K", sys.argv[1]], check=True)
print(f"curl --parallel-max 4: the same 80 images to files, {(time.monotonic() - start) * 1000:.0f} ms")
PY
