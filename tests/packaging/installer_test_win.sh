#!/usr/bin/env bash
# The Windows installer, under Wine in a Wine prefix of its own: CPack's NSIS
# generator makes DorvaneSetup-<version>.exe; a silent install puts the
# program and installation.json into Program Files\Dorvane, the Start-menu
# entry and the shared settings folder in place; the installed dorvane.exe
# starts, uses the installed installation.json and ends with status 0 on a
# close request; a silent uninstall removes the program and keeps the
# settings and logs.
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/dorvane-installer.XXXXXX")
# shellcheck source=../support/wine_prefix.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/wine_prefix.sh"
use_wine_prefix "$work/prefix"
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

(cd "$build" && cpack -G NSIS -B "$work/pkg" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  fail "cpack"
}
setup=$work/pkg/DorvaneSetup-$version.exe
[ -f "$setup" ] || fail "no $(basename "$setup") (made: $(ls "$work/pkg"))"
echo "installer: $(basename "$setup"), $(stat -c %s "$setup") bytes"

boot_wine_prefix "$work/wineboot.log"
c=$WINEPREFIX/drive_c
program=$c/Program\ Files/Dorvane
data=$c/ProgramData/Dorvane

wine "$setup" /S || fail "silent install ended with status $?"
for f in "$program/dorvane.exe" "$program/installation.json" "$program/LICENSE.txt" "$program/Uninstall.exe"; do
  [ -f "$f" ] || fail "missing $f"
done
[ -d "$data" ] || fail "no $data"
ls "$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Dorvane/"*.lnk >/dev/null 2>&1 ||
  fail "no Start-menu entry"

# The installed installation settings are the ones in force.
printf '%s\n' '{"default_base_url": "http://127.0.0.1:9/packaged/api/", "retired_hosts": [], "provisioning": {}}' \
  >"$program/installation.json"
wine "$program/dorvane.exe" -platform windows:fontengine=freetype >"$work/out.log" 2>&1 &
app_pid=$!
for _ in $(seq 1 600); do
  if grep -qs "Config loaded - Session: ''" "$data"/logs/app_*.log; then break; fi
  kill -0 "$app_pid" 2>/dev/null || {
    cat "$work/out.log"
    fail "the application ended early"
  }
  sleep 0.1
done
grep -qs "Config loaded - Session: ''" "$data"/logs/app_*.log || fail "no start-up lines in the log"
grep -q '"base_url": "http://127.0.0.1:9/packaged/api/"' "$data/config.json" ||
  fail "installed installation.json not used"

# A close request from outside (taskkill without /F posts WM_CLOSE to its
# windows) ends it with status 0, as the tray's Quit does.
# Sent once the window is up (its first status line), and again every 5 s:
# a request that reaches no window yet changes nothing.
for _ in $(seq 1 300); do grep -qs "UI Status: " "$data"/logs/app_*.log && break; sleep 0.1; done
for _ in 1 2 3 4 5 6; do
  wine taskkill /IM dorvane.exe >/dev/null 2>&1 || true
  for _ in $(seq 1 50); do kill -0 "$app_pid" 2>/dev/null || break 2; sleep 0.1; done
done
kill -0 "$app_pid" 2>/dev/null && fail "still running 30 s after the first close request"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || {
  cat "$work/out.log"
  fail "exit status $status after a close request"
}
grep -q "Quitting application..." "$data"/logs/app_*.log || fail "no quit line"

wine "$program/Uninstall.exe" /S || fail "silent uninstall ended with status $?"
# The uninstaller copies itself away and finishes from there.
for _ in $(seq 1 100); do [ -e "$program/dorvane.exe" ] || break; sleep 0.2; done
[ ! -e "$program/dorvane.exe" ] || fail "dorvane.exe still installed"
[ -f "$data/config.json" ] || fail "the uninstaller removed the settings"
echo "ok"
