#!/usr/bin/env bash
# The vendor API's "/atualizacao.php" under wrk with keep-alive on loopback (--plain),
# against nginx serving a static JSON file of the same size, in the same run: on SQLite,
# on PostgreSQL (a private server: initdb and pg_ctl as an unprivileged user, a socket in
# the run's folder, no TCP), and two instances on that one PostgreSQL database (each gets
# half the connections; their requests per second are added).
#   bench/service_bench.sh [seconds] [connections...]     (default: 8 s, 16 and 64 connections)
#   BACKENDS="sqlite postgres postgres2" picks the runs; API_THREADS=N passes --threads N.
#   Then (not for postgres2) an instance with --metricas, scraped every second by curl, takes
#   turns with one without it: requests per second with and without, and their ratio (target
#   >= 0.98); METRICS=0 skips it.
#   KEEP_LOGS=DIR keeps each run's access logs (lines end with " STATUS N.Nms") and
#   PostgreSQL's log there; PG_OPTS="-c log_min_duration_statement=0" adds server settings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
secs=${1:-8}
shift || true
if [[ $# -gt 0 ]]; then conn_list=("$@"); else conn_list=(16 64); fi
backends=${BACKENDS:-sqlite postgres postgres2}
api=$build/bin/velmora-api

"$root/scripts/deps.sh" --bench
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)

work=$(mktemp -d /tmp/velmora-wrk.XXXXXX)
chmod 755 "$work"
api_pids=()
as_server_user() { if [[ $(id -u) -eq 0 ]]; then runuser -u nobody -- "$@"; else "$@"; fi; }
stop_apis() { for p in "${api_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; api_pids=(); }
cleanup() {
  stop_apis
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  [[ -d $work/pg/data ]] && as_server_user "$pgbin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1
  [[ -n ${KEEP_LOGS:-} && -f $work/pg/server.log ]] && cp "$work/pg/server.log" "$KEEP_LOGS/postgresql.log"
  rm -rf "$work"
}
trap cleanup EXIT

port_nginx=$((20000 + RANDOM % 10000)); port_api=$((port_nginx + 1)); port_api2=$((port_nginx + 2))
port_metrics=$((port_nginx + 3))
body='{"tipo":"ETQ_ROTULANA","codigo":"3735928559"}'
{ printf 'PK\005\006'; head -c 18 /dev/zero; } > "$work/p.zip"  # an archive with no members
"$api" keygen --out "$work/assinatura.pem" >/dev/null

# A database with the product and one published update; sets db, dbargs and key.
prepare() {
  case $1 in
    sqlite) db=$work/api.db; dbargs=(--db "$db") ;;
    *)
      if [[ ! -d $work/pg/data ]]; then
        mkdir -p "$work/pg"; [[ $(id -u) -eq 0 ]] && chown nobody "$work/pg"
        as_server_user "$pgbin/initdb" -D "$work/pg/data" -A trust -U velmora -E UTF8 --locale=C >"$work/initdb.log" 2>&1
        as_server_user "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w \
          -o "-k $work/pg -c listen_addresses='' ${PG_OPTS:-}" start >/dev/null
        as_server_user "$pgbin/createdb" -h "$work/pg" -U velmora velmora
      fi
      db="postgresql:///velmora?host=$work/pg&user=velmora"; dbargs=(--db "$db" --pacotes "$work/pacotes")
      [[ -n ${key:-} && ${prepared:-} == postgres ]] && return
      ;;
  esac
  "$api" init "${dbargs[@]}" >/dev/null
  key=$("$api" add-product "${dbargs[@]}" --tipo ETQ_ROTULANA)
  "$api" publish-update "${dbargs[@]}" --tipo ETQ_ROTULANA --zip "$work/p.zip" --mensagem "Nova versão" \
    --signing-key "$work/assinatura.pem" >/dev/null
  prepared=$1
  [[ $1 == sqlite ]] || prepared=postgres
}

start_api() {
  "$api" serve "${dbargs[@]}" --listen "127.0.0.1:$1" --public-url "https://downloads.example" --plain \
    ${API_THREADS:+--threads $API_THREADS} "${@:2}" 2>>"$work/api-$1.log" &
  api_pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return; sleep 0.1; done
  echo "velmora-api did not start on $1" >&2; exit 1
}

post() {
  curl -s -X POST -H "X-App-Key: $key" -H "Content-Type: application/json; charset=utf-8" -d "$body" \
    "http://127.0.0.1:$1/atualizacao.php"
}

write_lua() {
  cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json; charset=utf-8"
wrk.headers["Accept"] = "application/json"
wrk.headers["X-App-Key"] = "$key"
done = function(summary, latency, requests)
  io.write(string.format("RESULT %.0f %.3f %.3f %.3f %.3f %.3f\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(99) / 1000, latency:percentile(50) / 1000, latency:percentile(90) / 1000,
    latency:percentile(99.9) / 1000, latency.max / 1000))
end
LUA
}

# wrk against one URL with $conns connections: "req/s p99 p50 p90 p99.9 max" (ms).
run() { wrk -t"$(( $2 < 2 ? 1 : 2 ))" -c"$2" -d"${secs}s" -s "$work/post.lua" "$1" | awk '/^RESULT/ {print $2, $3, $4, $5, $6, $7}'; }
# Keeps the access logs of the instances just stopped, when asked.
keep_logs() {
  [[ -n ${KEEP_LOGS:-} ]] || { rm -f "$work"/api-*.log; return 0; }
  mkdir -p "$KEEP_LOGS"
  for f in "$work"/api-*.log; do [[ -f $f ]] && mv "$f" "$KEEP_LOGS/$1-$(basename "$f")"; done
  return 0
}

# nginx serves the reply of the first instance as a static file.
prepare sqlite
write_lua
start_api "$port_api"
reply=$(post "$port_api")
stop_apis
rm -f "$work"/api-*.log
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
echo "reply: ${#reply} bytes: $reply"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs"

declare -A rps
for backend in $backends; do
  case $backend in
    sqlite) label="velmora-api, SQLite"; prepare sqlite ;;
    postgres) label="velmora-api, PostgreSQL"; prepare postgres ;;
    postgres2) label="2 x velmora-api, one PostgreSQL (sharing the cores)"; prepare postgres ;;
    *) echo "unknown backend: $backend" >&2; exit 2 ;;
  esac
  write_lua
  start_api "$port_api"
  [[ $backend == postgres2 ]] && start_api "$port_api2"
  # The same answer but for the package's token: the same size as nginx's file.
  got=$(post "$port_api")
  [[ ${#got} -eq ${#reply} && $got == *'"tem_atualizacao":true'* ]] || { echo "$label answers otherwise: $got" >&2; exit 1; }
  # The second instance has had its first request too (its key checked) before the load.
  [[ $backend == postgres2 ]] && post "$port_api2" >/dev/null
  echo
  echo "$label:"
  for conns in "${conn_list[@]}"; do
    if [[ $backend == postgres2 ]]; then
      half=$(( conns / 2 ))
      run "http://127.0.0.1:$port_api/atualizacao.php" "$half" > "$work/a.out" &
      first=$!
      read -r -a b < <(run "http://127.0.0.1:$port_api2/atualizacao.php" "$half")
      wait "$first"
      read -r -a a < "$work/a.out"
      # Requests per second added; of each percentile, the worse instance's.
      res=( $(( a[0] + b[0] )) )
      for i in 1 2 3 4 5; do res+=( "$(awk -v x="${a[i]}" -v y="${b[i]}" 'BEGIN { print (x > y ? x : y) }')" ); done
    else
      read -r -a res < <(run "http://127.0.0.1:$port_api/atualizacao.php" "$conns")
    fi
    read -r -a ngx < <(run "http://127.0.0.1:$port_nginx/atualizacao.php" "$conns")
    api_rps=${res[0]} api_p99=${res[1]} ngx_rps=${ngx[0]} ngx_p99=${ngx[1]}
    rps[$backend,$conns]=$api_rps
    echo "  $conns connections, ${secs} s each (latency in ms):"
    printf '    %-12s %9s %8s %8s %8s %8s %8s\n' "" "req/s" "p50" "p90" "p99" "p99.9" "max"
    for row in "velmora-api ${res[*]}" "nginx ${ngx[*]}"; do
      read -r name r p99 p50 p90 p999 max <<<"$row"
      printf '    %-12s %9s %8s %8s %8s %8s %8s\n' "$name" "$r" "$p50" "$p90" "$p99" "$p999" "$max"
    done
    awk -v a="$api_rps" -v n="$ngx_rps" -v ap="$api_p99" -v np="$ngx_p99" 'BEGIN {
      printf "    velmora-api / nginx: %.0f %% of the requests per second (target >= 100 %%), p99 %.1fx nginx'"'"'s (target <= 2x)\n", 100 * a / n, ap / np }'
  done
  stop_apis
  keep_logs "$backend"

  # The same load on two instances of one database, one with the metrics listener on and a
  # scraper asking it every second; they take turns, twice each, so that what else the
  # machine does weighs on both alike.
  [[ ${METRICS:-1} != 0 && $backend != postgres2 ]] || continue
  start_api "$port_api"
  start_api "$port_api2" --metricas "127.0.0.1:$port_metrics"
  post "$port_api" >/dev/null; post "$port_api2" >/dev/null
  curl -s "http://127.0.0.1:$port_metrics/metrics" | grep -q '^velmora_api_requests_total{' \
    || { echo "$label: --metricas answers no requests counted" >&2; exit 1; }
  ( while :; do curl -s -o /dev/null "http://127.0.0.1:$port_metrics/metrics"; sleep 1; done ) &
  scraper=$!
  echo "  --metricas on and scraped every second, against off (two turns each, ${secs} s a turn):"
  for conns in "${conn_list[@]}"; do
    off=0 on=0 on_p99=0
    for _ in 1 2; do
      read -r -a r < <(run "http://127.0.0.1:$port_api/atualizacao.php" "$conns"); off=$(( off + r[0] ))
      read -r -a r < <(run "http://127.0.0.1:$port_api2/atualizacao.php" "$conns"); on=$(( on + r[0] ))
      on_p99=$(awk -v x="$on_p99" -v y="${r[1]}" 'BEGIN { print (x > y ? x : y) }')
    done
    awk -v on="$on" -v off="$off" -v p="$on_p99" -v c="$conns" 'BEGIN {
      printf "    %d connections: %.0f req/s with metrics (p99 %s ms), %.0f without: ratio %.3f (target >= 0.98)\n",
        c, on / 2, p, off / 2, on / off }'
  done
  # A balancer's readiness check during that load: one more connection asking /readyz as
  # fast as it is answered (balancers ask once a second each), p99 target under 2 ms.
  cat > "$work/readyz.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %.3f %.3f %d\n", summary.requests, latency:percentile(99) / 1000,
    latency:percentile(50) / 1000, summary.errors.status))
end
LUA
  run "http://127.0.0.1:$port_api2/atualizacao.php" "${conn_list[0]}" > "$work/load.out" &
  loader=$!
  read -r -a ready < <(wrk -t1 -c1 -d"${secs}s" -s "$work/readyz.lua" "http://127.0.0.1:$port_api2/readyz" \
                       | awk '/^RESULT/ {print $2, $3, $4, $5}')
  wait "$loader"
  read -r -a load < "$work/load.out"
  awk -v n="${ready[0]}" -v p99="${ready[1]}" -v p50="${ready[2]}" -v bad="${ready[3]}" -v r="${load[0]}" \
      -v c="${conn_list[0]}" 'BEGIN {
    printf "    /readyz during %d connections of update checks (%.0f req/s): %d answers, %d not 200, p50 %s ms, p99 %s ms (target < 2 ms)\n",
      c, r, n, bad, p50, p99 }'
  kill "$scraper"; wait "$scraper" 2>/dev/null || true
  checks=$(curl -s "http://127.0.0.1:$port_metrics/metrics" | awk '/^velmora_api_requests_total\{endpoint="atualizacao.php",status="200"\}/ { print $2 }')
  echo "    the instance with metrics counted $checks answered update checks"
  stop_apis
  keep_logs "$backend-metricas"
done

if [[ -n ${rps[sqlite,${conn_list[0]}]:-} && -n ${rps[postgres,${conn_list[0]}]:-} ]]; then
  echo
  for conns in "${conn_list[@]}"; do
    awk -v p="${rps[postgres,$conns]}" -v s="${rps[sqlite,$conns]}" -v c="$conns" 'BEGIN {
      printf "PostgreSQL / SQLite, one instance, %d connections: %.0f %% (target >= 70 %%)\n", c, 100 * p / s }'
  done
fi
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
