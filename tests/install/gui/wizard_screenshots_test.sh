#!/usr/bin/env bash
# The wizard's screenshot script makes one non-empty PNG image per page.
set -euo pipefail
script=$1 build=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bash "$script" "$build" "$out"
for f in welcome licence folders options sharing summary progress finish finish_no_uninstaller; do
  img=$out/$f.png
  [ -s "$img" ] || { echo "missing or empty: $img" >&2; exit 1; }
  head -c 8 "$img" | od -An -tx1 | tr -d ' \n' | grep -qx 89504e470d0a1a0a || { echo "not a PNG: $img" >&2; exit 1; }
done
echo ok
