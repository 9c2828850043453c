#!/usr/bin/env bash
# The released single file repacked around a large generated payload: SIGINT while it takes the payload
# out of itself, and SIGINT while the payload is unpacked into the staging folder, both end the run with
# the interruption's exit code and leave neither the unpack folder nor a staging folder behind; so do
# SIGUSR1 and SIGALRM during the staging unpack (any ending signal, not only a terminal's).
#   interrupt_test.sh PACK STUB DIST
set -euo pipefail
pack=$1 stub=$2 dist=$3
[ -x "$dist/unpacked/orvane-installer" ] || { echo "no assembled release in $dist" >&2; exit 1; }
work=$(mktemp -d)
trap '[ "$BASHPID" = "$$" ] && rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
left() { ls -A "$work/tmp" | grep -E '^orvane-(installer|payload)-' || true; }

mkdir "$work/tmp"
cp -a "$dist/unpacked" "$work/root"
rm -f "$work/root"/payload.tar*
# 60,000 small members and 150 MB of one file: long enough to be interrupted at either stage.
python3 - "$work/root/payload.tar" <<'PY'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT) as t:
    def add(name, data):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        info.mode = 0o644
        t.addfile(info, io.BytesIO(data))
    add("orvane-core", b"#!/bin/sh\n")
    add("big.bin", bytes(150 * 1024 * 1024))
    for i in range(60000):
        add(f"app/d{i // 1000}/f{i}.py", b"x = 1\n" * 20)
PY
"$pack" "$work/installer" "$stub" "$work/root"
rm -rf "$work/root"

# stage: what has to appear in the temporary folder before the signal (INT unless named) is sent
interrupt() {
  local stage=$1 sig=${2:-INT} pid rc seen="" want
  want=$((128 + $(kill -l "$sig")))
  TMPDIR="$work/tmp" "$work/installer" --headless --dry-run --accept-licence --log "$work/$stage-$sig.log" \
    >"$work/$stage-$sig.out" 2>&1 &
  pid=$!
  for _ in $(seq 3000); do
    case $stage in
      copy) ls "$work/tmp"/orvane-installer-*/payload.tar >/dev/null 2>&1 && seen=1 ;;
      staging) ls -d "$work/tmp"/orvane-payload-*/payload/app >/dev/null 2>&1 && seen=1 ;;
    esac
    [ -n "$seen" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.002
  done
  kill -"$sig" "$pid" 2>/dev/null || true
  set +e
  wait "$pid"
  rc=$?
  set -e
  [ -z "$(left)" ] || fail "$stage SIG$sig: left behind: $(left)"
  if [ -n "$seen" ]; then
    [ "$rc" -eq "$want" ] || fail "$stage SIG$sig: exit code $rc, not $want: $(tail -3 "$work/$stage-$sig.out")"
    grep -q "interrupted" "$work/$stage-$sig.log" || fail "$stage SIG$sig: the log does not name the interruption"
    echo "$stage SIG$sig: interrupted, nothing left"
  else
    echo "$stage: the run passed that stage before it could be seen (exit $rc); nothing left"
  fi
  [ -n "$seen" ]
}
interrupt copy || true
interrupt staging || fail "the staging unpack was never seen running"
for sig in USR1 ALRM; do
  interrupt staging "$sig" || fail "the staging unpack was never seen running (SIG$sig)"
done
echo "single file interrupted while taking out or unpacking its payload: nothing left behind"
