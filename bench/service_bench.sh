#!/usr/bin/env bash
# The vendor API's "/atualizacao.php" under wrk with keep-alive on loopback (--plain),
# against nginx serving a static JSON file of the same size, in the same run.
#   bench/service_bench.sh [seconds] [connections...]     (default: 8 s, 16 and 64 connections)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
secs=${1:-8}
shift || true
if [[ $# -gt 0 ]]; then conn_list=("$@"); else conn_list=(16 64); fi
api=$build/bin/velmora-api

"$root/scripts/deps.sh" --bench

work=$(mktemp -d /tmp/velmora-wrk.XXXXXX)
cleanup() { kill "${api_pid:-}" 2>/dev/null || true; [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

port_api=$((20000 + RANDOM % 10000)); port_nginx=$((port_api + 1))
"$api" init --db "$work/api.db" >/dev/null
key=$("$api" add-product --db "$work/api.db" --tipo ETQ_ROTULANA)
{ printf 'PK\005\006'; head -c 18 /dev/zero; } > "$work/p.zip"  # an archive with no members
"$api" keygen --out "$work/assinatura.pem" >/dev/null
"$api" publish-update --db "$work/api.db" --tipo ETQ_ROTULANA --zip "$work/p.zip" --mensagem "Nova versão" \
  --signing-key "$work/assinatura.pem" >/dev/null
"$api" serve --db "$work/api.db" --listen "127.0.0.1:$port_api" --public-url "https://downloads.example" --plain ${API_THREADS:+--threads $API_THREADS} \
  2>/dev/null &
api_pid=$!

body='{"tipo":"ETQ_ROTULANA","codigo":"3735928559"}'
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port_api/" && break; sleep 0.1; done
reply=$(curl -s -X POST -H "X-App-Key: $key" -H "Content-Type: application/json; charset=utf-8" -d "$body" \
  "http://127.0.0.1:$port_api/atualizacao.php")
mkdir -p "$work/www" "$work/nginx-tmp"
printf '%s' "$reply" > "$work/www/atualizacao.php"
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp;
  proxy_temp_path $work/nginx-tmp; fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp; scgi_temp_path $work/nginx-tmp;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port_nginx;
    root $work/www;
    default_type application/json;
    # A static file answers the same POST.
    error_page 405 =200 \$uri;
  }
}
CONF
nginx -c "$work/nginx.conf"
sleep 0.3

cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json; charset=utf-8"
wrk.headers["Accept"] = "application/json"
wrk.headers["X-App-Key"] = "$key"
done = function(summary, latency, requests)
  io.write(string.format("RESULT %.0f %.3f\n", summary.requests / (summary.duration / 1e6), latency:percentile(99) / 1000))
end
LUA

run() { wrk -t"$(( conns < 2 ? 1 : 2 ))" -c"$conns" -d"${secs}s" -s "$work/post.lua" "$1" | awk '/^RESULT/ {print $2, $3}'; }
echo "reply: ${#reply} bytes: $reply"
for conns in "${conn_list[@]}"; do
  read -r api_rps api_p99 < <(run "http://127.0.0.1:$port_api/atualizacao.php")
  read -r ngx_rps ngx_p99 < <(run "http://127.0.0.1:$port_nginx/atualizacao.php")
  echo "$conns connections, ${secs} s each:"
  printf '  %-12s %12s %12s\n' "" "req/s" "p99 ms"
  printf '  %-12s %12s %12s\n' "velmora-api" "$api_rps" "$api_p99" "nginx" "$ngx_rps" "$ngx_p99"
  awk -v a="$api_rps" -v n="$ngx_rps" -v ap="$api_p99" -v np="$ngx_p99" 'BEGIN {
    printf "  velmora-api / nginx: %.0f %% of the requests per second (target >= 100 %%), p99 %.1fx nginx'"'"'s (target <= 2x)\n", 100 * a / n, ap / np }'
done
