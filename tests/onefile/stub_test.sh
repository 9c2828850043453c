#!/usr/bin/env bash
# The single-file start-up program on a packed test folder whose entry is a small script: where and how it
# unpacks, what the entry gets, exit codes and signals passed on, damaged files refused, and no unpack
# folder left behind in any of these cases.
#   stub_test.sh PACK STUB
set -euo pipefail
pack=$1 stub=$2
work=$(mktemp -d)
# Only the script itself clears up: a background job interrupted before it starts its program runs the
# trap too, and would remove the folder under the rest of the test.
trap '[ "$BASHPID" = "$$" ] && rm -rf "$work"' EXIT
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
echo "payload=$(ls "$here" | grep '^payload' || true)"
echo "big=$(sha256sum "$here/lib/big.bin" | cut -c1-64)"
if [ -n "${ORVANE_ONEFILE_FD:-}" ] && [ -f "/proc/$$/fd/$ORVANE_ONEFILE_FD" ]; then
  echo "carried=$(cmp -s "/proc/$$/fd/$ORVANE_ONEFILE_FD" "$ORVANE_ONEFILE_PROGRAM" && echo same)"
fi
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
# Large enough to be stored in several frames, which are unpacked at once.
mkdir -p "$work/root/lib"
head -c 7000000 /dev/urandom >"$work/root/lib/big.bin"
big_sum=$(sha256sum "$work/root/lib/big.bin" | cut -c1-64)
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
echo "$out" | grep -qx "big=$big_sum" || fail "a large file was not unpacked intact: $out"
# The payload archive waits in the single file, which the entry gets open.
echo "$out" | grep -qx "payload=" || fail "the payload was unpacked at start: $out"
echo "$out" | grep -qx "carried=same" || fail "the entry did not get the single file open: $out"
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

# A damaged file is refused before anything in it runs, and leaves nothing behind: one byte changed in
# the middle of the stored entry program, or near the end of the large file's last frame (the payload
# archive is checked when it is used).
for member in orvane-installer lib/big.bin; do
  # A new file each time: the previous one may still count as running for a moment after it ended.
  rm -f "$work/damaged"
  cp "$work/installer" "$work/damaged"
  python3 - "$work/damaged" "$member" <<'PY'
import struct, sys
path, member = sys.argv[1], sys.argv[2]
data = bytearray(open(path, "rb").read())
off, size = struct.unpack("<QQ", data[-24:-8])
for line in data[off:off + size].decode().splitlines():
    f = line.split("\t")
    if f[7] == member:
        start, stored = int(f[3]), int(f[4])
        at = start + stored // 2 if member == "orvane-installer" else start + stored - 100
        data[at] ^= 0xFF
open(path, "wb").write(data)
PY
  set +e
  out=$(TMPDIR="$work/tmp" "$work/damaged" 2>&1)
  rc=$?
  set -e
  [ "$rc" -eq 1 ] || fail "a damaged $member ran (exit $rc): $out"
  echo "$out" | grep -q "orvane-installer: cannot unpack the installer: the installer file is damaged" || fail "message: $out"
  echo "$out" | grep -q "^dir=" && fail "the entry of a damaged file ran"
  [ -z "$(leftover)" ] || fail "a damaged $member left its folder"
done

# An interruption in the middle of a large unpack leaves nothing, and the entry never runs.
mkdir -p "$work/big/lib"
cp "$work/root/orvane-installer" "$work/big/"
head -c 300000000 /dev/zero >"$work/big/lib/libbig.so"
"$pack" "$work/big-installer" "$stub" "$work/big"
rm -rf "$work/big"
for round in 1 2 3; do
  TMPDIR="$work/tmp" "$work/big-installer" >"$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 400); do [ -n "$(leftover)" ] && break; sleep 0.005; done
  [ -n "$(leftover)" ] || fail "no unpack folder appeared"
  kill -INT "$pid"
  set +e
  wait "$pid"
  rc=$?
  set -e
  [ "$rc" -ne 0 ] || fail "an interrupted unpack exited 0"
  grep -q "^dir=" "$work/out" && fail "the entry ran after the interruption (round $round)"
  [ -z "$(leftover)" ] || fail "an interrupted unpack left $(leftover)"
done
rm -f "$work/big-installer"

# A temporary folder that may not run programs is passed over for the next one, down to the single
# file's own folder, without a word about it. Needs a private mount namespace (root).
# The scratch folder lies outside /tmp, which the namespace hides.
if unshare -m true 2>/dev/null; then
  alt=$(mktemp -d -p "$PWD" onefile-noexec.XXXXXX)
  trap '[ "$BASHPID" = "$$" ] && rm -rf "$work" "$alt"' EXIT
  mkdir -p "$alt/noexec" "$alt/vartmp" "$alt/alone"
  cp "$work/installer" "$alt/alone/installer"
  for case in var_tmp beside_the_file; do
    set +e
    out=$(unshare -m bash -c '
      set -e
      mount -t tmpfs -o noexec,size=16m tmpfs "$1"
      mount -t tmpfs -o noexec,size=16m tmpfs /tmp
      if [ "$2" = var_tmp ]; then mount --bind "$3" /var/tmp; else mount -t tmpfs -o noexec,size=16m tmpfs /var/tmp; fi
      TMPDIR="$1" "$4" 2>"$5"
    ' _ "$alt/noexec" "$case" "$alt/vartmp" "$alt/alone/installer" "$alt/err")
    rc=$?
    set -e
    [ "$rc" -eq 0 ] || fail "$case: exit $rc: $out $(cat "$alt/err")"
    [ ! -s "$alt/err" ] || fail "$case: the fallback said: $(cat "$alt/err")"
    if [ "$case" = var_tmp ]; then
      echo "$out" | grep -Eq "^dir=/var/tmp/orvane-installer-[0-9]+-" || fail "$case: unpacked at $out"
    else
      echo "$out" | grep -Eq "^dir=$alt/alone/orvane-installer-[0-9]+-" || fail "$case: unpacked at $out"
    fi
    [ -z "$(ls -A "$alt/vartmp")" ] && [ "$(ls -A "$alt/alone")" = installer ] || fail "$case: a folder was left"
  done
  rm -rf "$alt"
else
  echo "no private mount namespace here: the noexec fallback is not tried"
fi

# The start-up program needs nothing beyond the C library.
needed=$(readelf -d "$stub" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v -x -e libc.so.6 -e 'ld-linux-x86-64.so.2' || true)
[ -z "$needed" ] || fail "the start-up program needs $needed"
echo "single file: unpacks privately, hands on arguments, codes and signals, refuses damage, leaves nothing"
