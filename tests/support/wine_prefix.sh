# Sourced by the scripts that run Windows programs under Wine.

# use_wine_prefix DIR: every later Wine program runs in a prefix of its own in
# DIR (so C:\ProgramData is private), 64-bit, quiet, without the prompts for
# Mono and Gecko, and a program that crashes ends at once instead of waiting
# in Wine's debugger.
use_wine_prefix() {
  export WINEPREFIX=$1 WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
}

# boot_wine_prefix LOG: makes the prefix. Making a new prefix can fail on a
# loaded machine: it is tried three times before giving up on it (what runs
# next then tells whether Wine works at all). Each failure shows the end of
# its output, which LOG keeps.
boot_wine_prefix() {
  mkdir -p "$WINEPREFIX"
  local attempt
  for attempt in 1 2 3; do
    if wineboot -i >"$1" 2>&1; then return 0; fi
    echo "wineboot failed (attempt $attempt):"
    tail -n 20 "$1"
    sleep 2
  done
  return 0
}
