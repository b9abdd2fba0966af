#!/usr/bin/env bash
# The updater's install rules put a polkit action beside it that names its installed path and
# lets pkexec keep the display (org.freedesktop.policykit.exec.allow_gui).
#   polkit-action.sh UPDATER_BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$build/cmake_install.cmake" >/dev/null
policy=$prefix/share/polkit-1/actions/com.velmora.rotulana.updater.policy
fail() { echo "FAIL: $*"; exit 1; }
[[ -x $prefix/lib/rotulana/VelmoraUpdater ]] || fail "the updater is not installed"
[[ -f $policy ]] || fail "no polkit action at $policy"
grep -qx '    <annotate key="org.freedesktop.policykit.exec.path">'"$prefix"'/lib/rotulana/VelmoraUpdater</annotate>' "$policy" \
  || fail "the action does not name the installed updater: $(grep exec.path "$policy")"
grep -qx '    <annotate key="org.freedesktop.policykit.exec.allow_gui">true</annotate>' "$policy" \
  || fail "the action does not keep the display"
if command -v xmllint >/dev/null; then
  xmllint --noout "$policy" || fail "not well-formed XML"
fi
echo "OK $policy"
