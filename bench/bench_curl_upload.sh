#!/usr/bin/env bash
# A 1 GiB upload by curl, with curl's default `Expect: 100-continue`, to the host (a signed
# object put, the signature made here with openssl) and to nginx (one worker, TLS 1.3, an
# ECDSA P-256 certificate, WebDAV PUT), five rounds interleaved, the file system synced
# before each; prints each time and the medians. The host fsyncs what it stores, nginx does
# not. Usage: bench/bench_curl_upload.sh [BUILD_DIR] (default build/bench). Ports are random
# in 20000-60000; everything lives in one directory under TMPDIR, removed at the end.
set -euo pipefail
build=${1:-build/bench}
host_bin=$(realpath "$build/apps/host-http/orrelwick-host")
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-curl-XXXXXX")
chmod 0755 "$work"
mkdir -p "$work/home" "$work/replica" "$work/store" "$work/ngx/tmp"
chmod 0777 "$work/store" "$work/ngx/tmp"  # nginx's worker may run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c 1073741824 /dev/urandom >"$work/src"
digest=$(sha256sum "$work/src" | cut -d' ' -f1)
host_port=$((RANDOM % 20000 + 20000))
nginx_port=$((host_port + 20000))

HOME=$work/home "$host_bin" --init --replica-dir "$work/replica" "$host_port" >"$work/host.out" 2>&1 &
pids+=($!)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ngx/key.pem" \
  -out "$work/ngx/cert.pem" -days 2 -subj /CN=localhost >/dev/null 2>&1
cat >"$work/ngx/nginx.conf" <<CONF
worker_processes 1; daemon off; pid $work/ngx/nginx.pid; error_log $work/ngx/error.log;
events {}
http {
  access_log off; client_body_temp_path $work/ngx/tmp; client_max_body_size 0;
  server {
    listen 127.0.0.1:$nginx_port ssl; ssl_protocols TLSv1.3;
    ssl_certificate $work/ngx/cert.pem; ssl_certificate_key $work/ngx/key.pem;
    location / { root $work/store; dav_methods PUT; create_full_put_path on; }
  }
}
CONF
/usr/sbin/nginx -c "$work/ngx/nginx.conf" -e "$work/ngx/error.log" &
pids+=($!)
for _ in $(seq 100); do grep -q 'listening on' "$work/host.out" 2>/dev/null && break; sleep 0.1; done
sleep 0.5
secret=$(tr -d ' \n' <"$work/home/.orrelwick-host/secret")

host_put() {
  local path=/backup/object/put/big/o$1 ts nonce sig
  ts=$(date +%s)
  nonce=$(openssl rand -hex 16)
  sig=$(printf 'Orrelwick1-HMAC-SHA256\nPOST\n%s\n%s\n%s\n%s' "$path" "$ts" "$nonce" "$digest" |
    openssl dgst -sha256 -mac HMAC -macopt "hexkey:$secret" | awk '{print $NF}')
  curl -sk -o /dev/null -w '%{http_code} %{time_total}' -X POST -T "$work/src" \
    -H "Authorization: Orrelwick1-HMAC-SHA256 ts=$ts, nonce=$nonce, body=$digest, sig=$sig" \
    "https://127.0.0.1:$host_port$path"
}
nginx_put() {
  curl -sk -o /dev/null -w '%{http_code} %{time_total}' -T "$work/src" \
    "https://127.0.0.1:$nginx_port/big/o$1"
}

echo "bench_curl_upload: 1 GiB curl upload (default Expect: 100-continue), host and nginx interleaved"
host_times=()
nginx_times=()
for round in 1 2 3 4 5; do
  sync
  read -r status seconds <<<"$(host_put "$round")"
  echo "  round $round host:  $status in $seconds s"
  host_times+=("$seconds")
  rm -f "$work/replica/big/o$round"
  sync
  read -r status seconds <<<"$(nginx_put "$round")"
  echo "  round $round nginx: $status in $seconds s"
  nginx_times+=("$seconds")
  rm -f "$work/store/big/o$round"
done
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
h=$(median "${host_times[@]}")
n=$(median "${nginx_times[@]}")
awk -v h="$h" -v n="$n" 'BEGIN { printf "  medians: host %.2f s (%.0f MB/s), nginx %.2f s (%.0f MB/s); host/nginx %.2fx (wanted >= 0.80)\n", h, 1073.741824 / h, n, 1073.741824 / n, n / h }'
