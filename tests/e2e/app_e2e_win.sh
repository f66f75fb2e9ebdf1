#!/usr/bin/env bash
# End to end on Windows: the cross-built dorvane.exe under Wine (a Wine
# prefix of its own, so C:\ProgramData is private) with the Linux gateway
# simulator on loopback. The session links through the QR flow; a drop file
# in a folder with Devanagari letters names a PDF in another such folder and
# reaches the simulator's outbox with its caption; a close request from
# outside (taskkill, i.e. WM_CLOSE) ends it with status 0.
set -euo pipefail
exe=$1
sim=$2
if [ ! -x "$sim" ]; then
  echo "skipped: no $sim (build the Linux tree first)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/dorvane-e2e-win.XXXXXX")
# shellcheck source=../support/wine_prefix.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/wine_prefix.sh"
use_wine_prefix "$work/prefix"
c=$WINEPREFIX/drive_c
data=$c/ProgramData/Dorvane
sim_pid= app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/sim.log "$work"/app.log "$data"/logs/app_*.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}
wait_for() { # seconds command...
  local limit=$(($1 * 10))
  shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}

boot_wine_prefix "$work/wineboot.log"
key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
"$sim" --port 0 --api-key "$key" --outbox "$work/outbox" --start-delay 0.2 --link-after 0.5 >"$work/sim.log" 2>&1 &
sim_pid=$!
wait_for 20 grep -q "listening on http" "$work/sim.log" || fail "the simulator did not start"
base_url=$(grep -o 'http://[^ ]*/api/' "$work/sim.log" | head -n 1)

# The watch folder and the document folder, with Devanagari names.
watch_name="ड्रॉप फ़ोल्डर"
export_name="निर्यात"
pdf_name="बिल-७.pdf"
party="आदित्य ट्रेडर्स"
mkdir -p "$c/$watch_name" "$c/$export_name" "$data"
printf '%%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%%%EOF\n' >"$c/$export_name/$pdf_name"
cat >"$data/config.json" <<JSON
{"whatsapp": {"base_url": "$base_url", "api_key": "$key", "session": "default"},
 "directory": {"watch_directories": "C:\\\\$watch_name"}}
JSON

wine "$exe" -platform windows:fontengine=freetype >"$work/app.log" 2>&1 &
app_pid=$!
log_has() { grep -qs -- "$1" "$data"/logs/app_*.log; }
# Written only once the folder is watched.
log_has_text() { grep -qsF -- "$1" "$data"/logs/app_*.log; }
wait_for 120 log_has_text "Watching directory: C:\\$watch_name" || fail "the watcher does not watch the folder"
log_has "UI Status: Displaying QR code." || fail "no QR code shown before the session linked"

cat >"$c/$watch_name/INV-7.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?><ENVELOPE><MOBILE>9876543210</MOBILE><VOUCHER>invoice</VOUCHER><PARTY>$party</PARTY><TRN_NO>INV-7</TRN_NO><PATH>C:\\$export_name\\$pdf_name</PATH></ENVELOPE>
XML
outbox_json() { ls "$work"/outbox/*.json >/dev/null 2>&1; }
wait_for 60 outbox_json || fail "nothing reached the outbox"
meta=$(cat "$work"/outbox/*.json)
grep -q "\"filename\": \"$pdf_name\"" <<<"$meta" || fail "file name: $meta"
grep -q "\"caption\": \"Hi $party," <<<"$meta" || fail "caption: $meta"
cmp -s "$c/$export_name/$pdf_name" "$work/outbox/$(sed -n 's/.*"file": "\(.*\)".*/\1/p' <<<"$meta")" ||
  fail "the document's bytes differ"

# The close request from outside (taskkill without /F posts WM_CLOSE to the
# program's windows) ends it as the tray's Quit does, with status 0, though
# the watcher runs: only the user's own close asks "Quit or Minimize".
wine taskkill /IM dorvane.exe >/dev/null 2>&1 || true
wait_for 30 bash -c "! kill -0 $app_pid 2>/dev/null" || fail "still running 30 s after the close request"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || fail "exit status $status after the close request"
log_has "Quitting application..." || fail "no quit line"
! grep -qs -- "$key" "$data"/logs/app_*.log "$data/config.json" "$work/app.log" || fail "the API key is in the clear"
echo "ok"
