#!/usr/bin/env bash
# The main job end to end: the installer assembled in build/dist runs a headless dry run of an install
# against its payload archive, shows the plan, exits 0, and leaves no staging folder behind.
set -euo pipefail
dist=$1
if [ ! -x "$dist/orvane-installer" ] || [ ! -f "$dist/payload.tar.xz" ]; then
  echo "no assembled payload in $dist: build the orvane_payload target first" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
set +e
TMPDIR="$work/tmp" "$dist/orvane-installer" --headless --dry-run --accept-licence --log "$work/dry-run.log" \
  >"$work/out" 2>"$work/err"
rc=$?
set -e
cat "$work/out" "$work/err"
fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$rc" -eq 0 ] || fail "exit status $rc"
grep -q "Unpacking the app files from $dist/payload.tar.xz" "$work/dry-run.log" || fail "the archive was not unpacked"
grep -q '\[plan 1/' "$work/dry-run.log" || fail "no plan was shown"
grep -q 'Done\.' "$work/dry-run.log" && fail "a dry run must not report Done."
if ls "$work/tmp" | grep -q '^orvane-payload-'; then fail "a staging folder was left behind"; fi
set +e
TMPDIR="$work/tmp" "$dist/orvane-installer" --headless --dry-run --action uninstall --remove-data --data-dir /home \
  --log "$work/remove.log" >/dev/null 2>&1
rc=$?
set -e
[ "$rc" -ne 0 ] || fail "a dry run that would remove /home must fail"
grep -q "Not removing /home" "$work/remove.log" || fail "the refusal to remove /home was not logged"
echo "dry run: plan shown, nothing left behind"
