#!/usr/bin/env bash
# The single-file start-up program on a packed test folder whose entry is a small script: where and how it
# unpacks, what the entry gets, exit codes and signals passed on, damaged files refused, and no unpack
# folder left behind in any of these cases.
#   stub_test.sh PACK STUB
set -euo pipefail
pack=$1 stub=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
leftover() { ls -A "$work/tmp" | grep '^orvane-installer-' || true; }

# The entry reports where it runs, what it got and what it found, and ends with the code in $EXIT_WITH.
mkdir -p "$work/root/orvane_data/text" "$work/tmp"
cat >"$work/root/orvane-installer" <<'EOF'
#!/bin/sh
here=$(dirname "$(readlink -f "$0")")
echo "dir=$here"
echo "mode=$(stat -c %a "$here")"
echo "args=$*"
echo "program=$ORVANE_ONEFILE_PROGRAM"
echo "text=$(cat "$here/orvane_data/text/a.ini")"
if [ -n "${SLEEP_FOR:-}" ]; then
  echo $$ >"$SLEEP_FOR"
  exec sleep 30
fi
if [ -n "${WAIT_FOR:-}" ]; then
  trap 'echo "got TERM"; exit 3' TERM
  echo $$ >"$WAIT_FOR"
  while :; do sleep 0.05; done
fi
exit "${EXIT_WITH:-0}"
EOF
chmod 0755 "$work/root/orvane-installer"
echo "[a]" >"$work/root/orvane_data/text/a.ini"
head -c 3000000 /dev/urandom >"$work/root/payload.tar.xz"
"$pack" "$work/installer" "$stub" "$work/root"

# A normal run: a private folder of the expected name in TMPDIR, the arguments and the single file's path
# handed on, the exit code passed back, and the folder gone afterwards.
set +e
out=$(TMPDIR="$work/tmp" EXIT_WITH=7 "$work/installer" --one "two words" 2>&1)
rc=$?
set -e
[ "$rc" -eq 7 ] || fail "exit code $rc, not 7: $out"
echo "$out" | grep -Eq "^dir=$work/tmp/orvane-installer-[0-9]+-[0-9]+-[A-Za-z0-9]+$" || fail "unpack folder: $out"
echo "$out" | grep -qx "mode=700" || fail "the unpack folder is not private: $out"
echo "$out" | grep -qx "args=--one two words" || fail "arguments: $out"
echo "$out" | grep -qx "program=$work/installer" || fail "the single file is not named: $out"
echo "$out" | grep -qx "text=\[a\]" || fail "the texts were not unpacked: $out"
[ -z "$(leftover)" ] || fail "the unpack folder was left behind"

# An ending signal sent to the single file reaches the entry, and the folder still goes.
TMPDIR="$work/tmp" WAIT_FOR="$work/ready" "$work/installer" >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 200); do [ -e "$work/ready" ] && break; sleep 0.05; done
[ -e "$work/ready" ] || fail "the entry did not start"
kill -TERM "$pid"
set +e
wait "$pid"
rc=$?
set -e
[ "$rc" -eq 3 ] || fail "after TERM the exit code is $rc: $(cat "$work/out")"
grep -qx "got TERM" "$work/out" || fail "the entry did not get TERM"
[ -z "$(leftover)" ] || fail "the unpack folder was left after TERM"

# An interruption as early as it can come leaves nothing either.
for delay in 0 0.001 0.005 0.01 0.02; do
  TMPDIR="$work/tmp" SLEEP_FOR="$work/ready2" "$work/installer" >/dev/null 2>&1 &
  pid=$!
  sleep "$delay"
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$work/ready2"
  [ -z "$(leftover)" ] || fail "an interruption after ${delay}s left $(leftover)"
done

# Killed outright, it leaves a folder that the next setup run's cleanup recognises by its name.
TMPDIR="$work/tmp" WAIT_FOR="$work/ready3" "$work/installer" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 200); do [ -e "$work/ready3" ] && break; sleep 0.05; done
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
kill -TERM "$(cat "$work/ready3")" 2>/dev/null || true  # the entry outlives its start-up program
sleep 0.2
left=$(leftover)
echo "$left" | grep -Eq "^orvane-installer-$pid-[0-9]+-[A-Za-z0-9]+$" || fail "no stale folder of process $pid: $left"
rm -rf "${work:?}/tmp/"orvane-installer-*

# A damaged file is refused before anything in it runs, and leaves nothing behind.
cp "$work/installer" "$work/damaged"
size=$(stat -c %s "$work/damaged")
printf 'X' | dd of="$work/damaged" bs=1 seek=$((size - 1000000)) conv=notrunc status=none
set +e
out=$(TMPDIR="$work/tmp" "$work/damaged" 2>&1)
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "a damaged file ran (exit $rc): $out"
echo "$out" | grep -q "orvane-installer: cannot unpack the installer: the installer file is damaged" || fail "message: $out"
echo "$out" | grep -q "^dir=" && fail "the entry of a damaged file ran"
[ -z "$(leftover)" ] || fail "a damaged file left its folder"

# The start-up program needs nothing beyond the C library.
needed=$(readelf -d "$stub" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v -x -e libc.so.6 -e 'ld-linux-x86-64.so.2' || true)
[ -z "$needed" ] || fail "the start-up program needs $needed"
echo "single file: unpacks privately, hands on arguments, codes and signals, refuses damage, leaves nothing"
