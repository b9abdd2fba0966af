#!/usr/bin/env bash
# The run command: installs what is missing, builds, and starts the label program against
# a local vendor API service and a printer it can really print to.
#  - Without a reachable CUPS server it starts a private one with a raw queue "Zebra_Demo"
#    whose printer keeps every job as a file.
#  - It starts velmora-api on its embedded defaults (SQLite, a self-made certificate that
#    the programs trust for this run) and points the label program at it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
demo=$build/demo
app=$demo/app

"$root/scripts/deps.sh"
# Tests stay as they were configured (the test command turns them on); a first
# configuration here needs no test libraries.
testing=()
[[ -f $build/CMakeCache.txt ]] || testing=(-DBUILD_TESTING=OFF)
"$root/scripts/build.sh" "${testing[@]}" -- rotulana VelmoraUpdater velmora-api rotulana-demo-printer

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "No display available (neither DISPLAY nor WAYLAND_DISPLAY is set): the label program is a"
  echo "desktop program and needs one. Run this command from a desktop session, or under a virtual"
  echo "display: apt-get install xvfb && xvfb-run scripts/run.sh"
  exit 1
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
mkdir -p "$demo" "$app"

# --- printer --------------------------------------------------------------------------
if lpstat -r 2>/dev/null | grep -q "is running"; then
  echo "Using the CUPS server at $(lpstat -H 2>/dev/null); printers:"
  lpstat -p 2>/dev/null || echo "  (none)"
else
  jobs="$demo/jobs"
  ready="$demo/printer.ready"
  rm -f "$ready"
  "$build/tools/rotulana-demo-printer" --jobs "$jobs" --ready "$ready" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s "$ready" ]] && break; sleep 0.1; done
  [[ -s "$ready" ]] || { echo "The demo printer did not start."; exit 1; }
  export CUPS_SERVER
  CUPS_SERVER=$(cat "$ready")
  echo "No CUPS server was reachable: started a private one with the queue Zebra_Demo."
  echo "Every label printed to it is kept in $jobs"
fi

# --- vendor API service -----------------------------------------------------------------
api=$build/bin/velmora-api
db=$demo/api.db
if [[ ! -f $demo/ca.pem ]]; then
  (cd "$demo"
   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj "/CN=Rotulana Demo CA" \
     -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
     -keyout ca.key -out ca.pem 2>/dev/null
   openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
     -keyout server.key -out server.csr 2>/dev/null
   printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
   openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -extfile server.ext \
     -out server.pem 2>/dev/null
   chmod 600 ca.key server.key)
fi
if [[ ! -f $db ]]; then
  "$api" init --db "$db" >/dev/null
  "$api" add-product --db "$db" --tipo ETQ_ROTULANA > "$demo/app_key"
  chmod 600 "$demo/app_key"
fi
[[ -f $demo/assinatura.pem ]] || "$api" keygen --out "$demo/assinatura.pem" >/dev/null

port=8443
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
base=https://localhost:$port
"$api" serve --db "$db" --listen "127.0.0.1:$port" --public-url "$base" \
  --cert "$demo/server.pem" --key "$demo/server.key" 2>>"$demo/api.log" &
api_pid=$!
pids+=($api_pid)
up=
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { up=1; break; }
  kill -0 "$api_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $up ]]; then
  echo "The vendor API service did not start on port $port; its log ($demo/api.log) ends with:" >&2
  tail -n 20 "$demo/api.log" >&2 || true
  exit 1
fi

# --- the seller's application folder --------------------------------------------------------
# Newer builds replace the demo copies; an update installed by the updater is kept.
cp -u "$build/bin/rotulana" "$build/bin/VelmoraUpdater" "$app/"
printf '[api]\nbase_url=%s\napp_key=%s\n' "$base" "$(cat "$demo/app_key")" > "$app/rotulana.ini"
chmod 600 "$app/rotulana.ini"
"$api" public-key --signing-key "$demo/assinatura.pem" > "$app/velmora-update.pub"
export SSL_CERT_FILE=$demo/ca.pem

cat <<TXT

Vendor API: $base (log in $demo/api.log); application folder: $app
While the label program runs, in another terminal:
  post a message for every installation (shown at the label program's next start):
    $api post-message --db $db --tipo ETQ_ROTULANA --texto "Olá, vendedor!"
  publish an update (any ZIP; here the same program with a file that marks it):
    mkdir -p /tmp/pacote && cp $build/bin/rotulana /tmp/pacote/ && echo 2.0 > /tmp/pacote/versao.txt
    (cd /tmp/pacote && zip -q -r ../pacote.zip .)
    $api publish-update --db $db --tipo ETQ_ROTULANA --zip /tmp/pacote.zip \\
      --signing-key $demo/assinatura.pem --mensagem "Nova versão disponível."
  see what the service knows:
    $api status --db $db
Then close the label program and run this command again: it finds the update, hands over to
the updater (log: $app/velmoraupdater.log) and starts again updated.

TXT

"$app/rotulana" || true
# The updater and the relaunched program still need the service: wait for them.
while pgrep -f "^$app/(rotulana|VelmoraUpdater)" >/dev/null; do sleep 1; done
