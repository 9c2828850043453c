#!/usr/bin/env bash
# TOML nested past the bound only across lines, read by the installer on the stack a Windows program
# starts with (2 MiB): an answers file of that kind is refused with exit status 2 and a short message, a
# config.toml of that kind in the data folder reads as no configuration, and neither ends in a crash.
# Usage: deep_toml_test.sh INSTALLER SEED_FOLDER (the fuzz seeds of the summed forms).
set -euo pipefail
installer=$1
seeds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # the service account must be able to reach the data folder in it
fail() { echo "FAILED: $*" >&2; exit 1; }
mkdir "$work/payload" "$work/tmp"
printf '#!/bin/sh\n' >"$work/payload/orvane-core"
chmod +x "$work/payload/orvane-core"
run() {  # run ARGS...: the installer's dry run on a 2 MiB stack; its status in $rc
  set +e
  (ulimit -s 2048 && TMPDIR="$work/tmp" exec "$installer" --headless --dry-run --accept-licence \
    --payload "$work/payload" --log "$work/log" "$@") >"$work/out" 2>"$work/err"
  rc=$?
  set -e
}
forms=("$seeds"/summed_*.toml "$seeds"/arrays_of_tables_chain.toml)
[ "${#forms[@]}" -ge 5 ] || fail "no seeds of the summed forms in $seeds"
for form in "${forms[@]}"; do
  name=$(basename "$form")
  run --answers "$form"
  [ "$rc" -eq 2 ] || fail "$name as the answers file: exit status $rc ($(head -c 300 "$work/err"))"
  grep -q "is not valid TOML: keys, tables and values nest deeper than 128 levels (at line " "$work/err" ||
    fail "$name as the answers file: $(head -c 300 "$work/err")"
  [ "$(wc -c <"$work/err")" -lt 300 ] || fail "$name as the answers file: a message of $(wc -c <"$work/err") bytes"

  rm -rf "$work/data" && mkdir "$work/data"
  cp "$form" "$work/data/config.toml"
  run --data-dir "$work/data"
  [ "$rc" -eq 0 ] || fail "$name as config.toml: exit status $rc ($(tail -c 300 "$work/err") $(tail -c 300 "$work/out"))"
  grep -q '\[plan 1/' "$work/out" || fail "$name as config.toml: no plan shown"
  cmp -s "$form" "$work/data/config.toml" || fail "$name as config.toml: a dry run changed it"
done
echo "each summed form refused as answers and read as no configuration, on a 2 MiB stack"
