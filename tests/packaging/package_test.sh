#!/usr/bin/env bash
# The Debian package: right contents and dependencies, and the installed
# binary starts (offscreen), reads the installed installation.json and ends
# cleanly on a termination request.
set -euo pipefail
build=$1
work=$(mktemp -d)
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/*.deb)
echo "package: $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
for dep in libqt6widgets6 libcurl4 libsodium23 libexpat1 fonts-noto-color-emoji qt6-qpa-plugins; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
[ "$(dpkg-deb -f "$deb" Version)" = "1.1.7" ] || fail "version"

root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/dorvane usr/bin/dorvane-config usr/bin/dorvane-gateway-sim usr/share/dorvane/installation.json \
         usr/share/applications/dorvane.desktop usr/share/icons/hicolor/48x48/apps/dorvane.png \
         usr/share/icons/hicolor/256x256/apps/dorvane.png usr/share/doc/dorvane/LICENSE; do
  [ -e "$root/$f" ] || fail "missing $f"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/dorvane.desktop"
fi

# The installed installation settings are the ones in force.
cat >"$root/usr/share/dorvane/installation.json" <<'JSON'
{"default_base_url": "http://127.0.0.1:9/packaged/api/", "retired_hosts": [], "provisioning": {}}
JSON

mkdir -p "$work/data" "$work/home" "$work/lock"
QT_QPA_PLATFORM=offscreen ALLUSERSPROFILE="$work/data" HOME="$work/home" DORVANE_LOCK_DIR="$work/lock" \
  "$root/usr/bin/dorvane" >"$work/out.log" 2>&1 &
app_pid=$!

log_dir=$work/data/Dorvane/logs
for _ in $(seq 1 200); do
  if grep -qs "Config loaded - Session: ''" "$log_dir"/app_*.log; then break; fi
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/out.log"; fail "the application ended early"; }
  sleep 0.1
done
grep -qs "Config loaded - Session: ''" "$log_dir"/app_*.log || { cat "$work/out.log"; fail "no start-up lines in the log"; }
grep -q '"base_url": "http://127.0.0.1:9/packaged/api/"' "$work/data/Dorvane/config.json" ||
  fail "installed installation.json not used"

kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || { cat "$work/out.log"; fail "exit status $status after a termination request"; }
grep -q "Quitting application..." "$log_dir"/app_*.log || fail "no quit line"

# The installed settings tool works on the same store with the same
# installation settings.
url=$(ALLUSERSPROFILE="$work/data" "$root/usr/bin/dorvane-config" get whatsapp.base_url 2>/dev/null) ||
  fail "dorvane-config get"
[ "$url" = "http://127.0.0.1:9/packaged/api/" ] || fail "dorvane-config read $url"
echo "ok"
