#!/usr/bin/env bash
# Runs a program through the real pkexec, started by the user nobody, as the label program
# starts the updater, with or without the updater's polkit action. Everything pkexec needs
# is private to this run, in a mount namespace of its own: a system bus on /run/dbus, a
# polkitd whose actions are the system's (plus the updater's when asked) and whose one rule
# lets nobody run the program without a password, and a CA bundle with the test CA added.
#   pkexec-run.sh WORKDIR with-action|without-action CA_PEM DISPLAY XAUTHORITY PROGRAM [ARG...]
# Exit code: the program's; 77 when this machine cannot run it (not root, no pkexec, no
# polkitd, no mount namespace).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1 action=$2 ca=$3 display=$4 xauthority=$5
shift 5
polkitd=/usr/lib/polkit-1/polkitd
if [[ $(id -u) -ne 0 ]] || ! command -v pkexec >/dev/null || [[ ! -x $polkitd ]] || ! command -v dbus-daemon >/dev/null \
   || ! command -v dbus-send >/dev/null \
   || ! command -v setpriv >/dev/null || ! unshare -m true 2>/dev/null; then
  echo "SKIP: needs root, pkexec, polkitd, dbus-daemon, setpriv and a mount namespace"
  exit 77
fi
if [[ -z ${VELMORA_PKEXEC_NAMESPACE:-} ]]; then
  VELMORA_PKEXEC_NAMESPACE=1 exec unshare -m "$0" "$work" "$action" "$ca" "$display" "$xauthority" "$@"
fi
mount --make-rprivate / 2>/dev/null || true

mkdir -p "$work/actions" "$work/rules"
cat > "$work/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cp /usr/share/polkit-1/actions/* "$work/actions/" 2>/dev/null || true
if [[ $action == with-action ]]; then
  cmake -DVELMORA_UPDATER_PATH="$1" -DOUT="$work/actions/com.velmora.rotulana.updater.policy" \
    -P "$here/../../updater/linux/polkit-action.cmake"
fi
cat > "$work/rules/50-velmora-test.rules" <<'RULES'
polkit.addRule(function(action, subject) {
    if (subject.user == "nobody"
        && (action.id == "com.velmora.rotulana.updater" || action.id == "org.freedesktop.policykit.exec"))
        return polkit.Result.YES;
});
RULES
chmod 755 "$work/rules"
chmod 644 "$work/rules/"*
cat /etc/ssl/certs/ca-certificates.crt "$ca" > "$work/ca-certificates.crt" 2>/dev/null || cp "$ca" "$work/ca-certificates.crt"

mkdir -p /run/dbus
mount -t tmpfs none /run/dbus
mount --bind "$work/actions" /usr/share/polkit-1/actions
mount --bind "$work/rules" /etc/polkit-1/rules.d
[[ -f /etc/ssl/certs/ca-certificates.crt ]] && mount --bind "$work/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt

dbus-daemon --config-file="$work/bus.conf" --fork --print-pid > "$work/bus.pid"
"$polkitd" --no-debug > "$work/polkitd.log" 2>&1 &
polkit=$!
trap 'kill "$polkit" "$(cat "$work/bus.pid")" 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q "boolean true" && break
  sleep 0.05
done

set +e
env -i SHELL=/bin/sh PATH=/usr/bin:/bin LANG=C.UTF-8 HOME=/nonexistent DISPLAY="$display" XAUTHORITY="$xauthority" \
  setpriv --reuid=65534 --regid=65534 --clear-groups pkexec "$@"
rc=$?
set -e
exit $rc
