#!/usr/bin/env bash
# Writes dorvane.ico (the Windows executable's and installer's icon) from the
# PNG sizes beside it. Each ICO entry holds the PNG unchanged, which Windows
# reads since Vista. Run after changing the PNGs; the .ico is committed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
sizes=(16 32 48 64 128 256)
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }
{
  le16 0; le16 1; le16 ${#sizes[@]}
  offset=$((6 + 16 * ${#sizes[@]}))
  for s in "${sizes[@]}"; do
    bytes=$(stat -c %s "dorvane-$s.png")
    # Width and height 0 mean 256.
    printf "\\x$(printf %02x $((s & 255)))\\x$(printf %02x $((s & 255)))\\x00\\x00"
    le16 1; le16 32; le32 "$bytes"; le32 "$offset"
    offset=$((offset + bytes))
  done
  for s in "${sizes[@]}"; do cat "dorvane-$s.png"; done
} >dorvane.ico
