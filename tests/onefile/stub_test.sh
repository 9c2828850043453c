#!/usr/bin/env bash
# The single-file start-up program on a packed test folder whose entry is a small script: where and how it
# unpacks, what the entry gets, exit codes and signals passed on, damaged files refused, folders that
# another user could swap passed over, and no unpack folder left behind in any of these cases.
#   stub_test.sh PACK STUB
set -euo pipefail
pack=$1 stub=$2
work=$(mktemp -d)
# Only the script itself clears up: a background job interrupted before it starts its program runs the
# trap too, and would remove the folder under the rest of the test.
trap '[ "$BASHPID" = "$$" ] && { [ -z "${racer:-}" ] || kill "$racer" 2>/dev/null || true; rm -rf "$work"; }' EXIT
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

# Changes a copy of a single file: edit.py IN OUT ACTION [ARGS]. The trailer's last 32 bytes are the
# index's SHA-256; "resign" after an index change puts the digest of the changed index there.
cat >"$work/edit.py" <<'PY'
import hashlib, struct, sys
src, dst, action, *args = sys.argv[1:]
data = bytearray(open(src, "rb").read())
off, size = struct.unpack("<QQ", data[-56:-40])
lines = data[off:off + size].decode().splitlines(keepends=True)
def entry(path):
    for i, line in enumerate(lines):
        if line.rstrip("\n").split("\t")[7] == path:
            return i
    sys.exit("no entry " + path)
def set_field(path, field, value):
    i = entry(path)
    f = lines[i].rstrip("\n").split("\t")
    f[field] = value
    lines[i] = "\t".join(f) + "\n"
resign = args[-1:] == ["resign"]
if action == "stored-byte":  # one byte of a member's stored bytes: the middle, or "end" near its end
    f = lines[entry(args[0])].split("\t")
    start, stored = int(f[3]), int(f[4])
    data[start + stored - 100 if args[1:2] == ["end"] else start + stored // 2] ^= 0xFF
elif action == "mode":
    set_field(args[0], 1, args[1])
elif action == "rename":
    set_field(args[0], 7, args[1])
elif action == "index-byte":
    data[off + size // 2] ^= 0x01
elif action == "cut":
    del data[-int(args[0]):]
elif action == "extend":
    data += b"\0" * int(args[0])
if action in ("mode", "rename"):
    index = "".join(lines).encode()
    trailer = data[-64:]
    struct.pack_into("<Q", trailer, 16, len(index))
    if resign:
        trailer[32:] = hashlib.sha256(index).digest()
    data = data[:off] + index + trailer
open(dst, "wb").write(data)
PY
edit() { rm -f "$2"; python3 "$work/edit.py" "$@"; chmod 0755 "$2"; }

# A damaged file is refused as such before anything in it runs, and leaves nothing behind: a changed
# byte in a stored file (the entry, or the large file's last frame), in the index, or a changed field of
# the index (a folder mode that locks its owner out, an entry that may not run, a renamed library); a
# file cut short or extended. An index changed and given a matching digest is still refused when its
# entry may not run. The payload archive is checked when it is used.
damaged_rows=(
  "entry_byte|stored-byte orvane-installer"
  "last_frame_byte|stored-byte lib/big.bin end"
  "index_byte|index-byte"
  "folder_mode_355|mode orvane_data 355"
  "entry_mode_644|mode orvane-installer 644"
  "renamed_library|rename lib/big.bin lib/big2.bin"
  "entry_mode_644_resigned|mode orvane-installer 644 resign"
  "cut_short|cut 1000"
  "extended|extend 4096"
)
for row in "${damaged_rows[@]}"; do
  name=${row%%|*}
  # A new file each time: the previous one may still count as running for a moment after it ended.
  # shellcheck disable=SC2086
  edit "$work/installer" "$work/damaged-$name" ${row#*|}
  set +e
  out=$(TMPDIR="$work/tmp" "$work/damaged-$name" 2>&1)
  rc=$?
  set -e
  [ "$rc" -eq 1 ] || fail "$name: the damaged file ran (exit $rc): $out"
  echo "$out" | grep -q "^orvane-installer: cannot unpack the installer: the installer file is damaged.*; fetch it again$" ||
    fail "$name: message: $out"
  echo "$out" | grep -q "^dir=" && fail "$name: the entry of a damaged file ran"
  [ -z "$(leftover)" ] || fail "$name: left $(leftover)"
  rm -f "$work/damaged-$name"
done
# The start-up program alone carries nothing, which is not damage.
set +e
out=$("$stub" 2>&1)
rc=$?
set -e
[ "$rc" -eq 1 ] && [ "$out" = "orvane-installer: cannot unpack the installer: the installer file carries nothing" ] ||
  fail "the bare start-up program: exit $rc: $out"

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
# Every ending signal is handled: SIGUSR1 in the middle of the unpack ends the run as that signal would,
# with a message and nothing left; SIGPIPE and SIGXFSZ are ignored, so that a write past the file size
# limit fails and is reported, and a closed output pipe only ends the entry that writes to it.
start_big() {  # start_big OUT: the large single file in the background, once its unpack has begun
  TMPDIR="$work/tmp" "$work/big-installer" >"$1" 2>&1 &
  pid=$!
  for _ in $(seq 400); do [ -n "$(leftover)" ] && break; sleep 0.005; done
  [ -n "$(leftover)" ] || fail "no unpack folder appeared"
}
start_big "$work/out"
kill -USR1 "$pid"
set +e
wait "$pid"
rc=$?
set -e
[ "$rc" -eq $((128 + 10)) ] || fail "after SIGUSR1 the exit code is $rc: $(cat "$work/out")"
grep -qx "orvane-installer: cannot unpack the installer: interrupted (User defined signal 1)" "$work/out" ||
  fail "SIGUSR1: $(cat "$work/out")"
[ -z "$(leftover)" ] || fail "SIGUSR1 left $(leftover)"

for sig in PIPE XFSZ; do
  start_big "$work/out"
  kill -"$sig" "$pid"
  set +e
  wait "$pid"
  rc=$?
  set -e
  [ "$rc" -eq 0 ] && grep -q "^dir=" "$work/out" || fail "SIG$sig ended the run ($rc): $(cat "$work/out")"
  [ -z "$(leftover)" ] || fail "SIG$sig left $(leftover)"
done

set +e
out=$(ulimit -f 20000; TMPDIR="$work/tmp" "$work/big-installer" 2>&1)
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "past the file size limit the exit code is $rc: $out"
echo "$out" | grep -q "^orvane-installer: cannot unpack the installer: cannot write lib/libbig.so: File too large$" ||
  fail "past the file size limit: $out"
[ -z "$(leftover)" ] || fail "past the file size limit it left $(leftover)"

set +e
TMPDIR="$work/tmp" "$work/big-installer" 2>"$work/err" | true
rc=${PIPESTATUS[0]}
set -e
[ "$rc" -eq $((128 + 13)) ] || fail "into a closed pipe the exit code is $rc: $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "into a closed pipe: $(cat "$work/err")"
[ -z "$(leftover)" ] || fail "into a closed pipe it left $(leftover)"
rm -f "$work/big-installer"

# The start-up program needs nothing beyond the C library.
needed=$(readelf -d "$stub" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v -x -e libc.so.6 -e 'ld-linux-x86-64.so.2' || true)
[ -z "$needed" ] || fail "the start-up program needs $needed"

# The rest needs root: a private mount namespace whose /tmp and /var/tmp are new, empty mounts, and a
# second user. ns.sh TMP VAR CMD...: runs CMD there, TMP and VAR being the mount options of /tmp and
# /var/tmp ("bind" puts $work/vartmp at /var/tmp); the scratch folder stays at its path even when it lies
# below /tmp or /var/tmp, so nothing of it is mounted over.
if ! unshare -m true 2>/dev/null || ! setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  echo "not root here: unpack folder trust and the noexec fallback are not tried"
  exit 0
fi
cat >"$work/ns.sh" <<'NS'
set -e
tmp=$1 var=$2
shift 2
exec 9<"$WORK"
mount -t tmpfs -o "mode=1777,size=64m,$tmp" tmpfs /tmp
[ "$var" = bind ] || mount -t tmpfs -o "mode=1777,size=64m,$var" tmpfs /var/tmp
if [ ! -e "$WORK/edit.py" ]; then
  mkdir -p "$WORK"
  mount --no-canonicalize --bind /proc/self/fd/9 "$WORK"
fi
exec 9<&-
[ "$var" != bind ] || mount --bind "$WORK/vartmp" /var/tmp
set +e
"$@"
rc=$?
# What is left in the namespace's own temporary folders.
ls -A /tmp /var/tmp | grep '^orvane-installer-' >"$WORK/ns-left"
exit "$rc"
NS
in_ns() { WORK=$work unshare -m bash "$work/ns.sh" "$@"; }
chmod 0755 "$work"
mkdir -p -m 0777 "$work/marks"

# A temporary folder that may not run programs is passed over for the next one, down to the single
# file's own folder, without a word about it.
mkdir -p "$work/noexec" "$work/vartmp" "$work/alone"
cp "$work/installer" "$work/alone/installer"
for case in var_tmp beside_the_file; do
  var=bind
  [ "$case" = var_tmp ] || var=noexec
  set +e
  out=$(in_ns noexec "$var" bash -c 'mount -t tmpfs -o noexec,size=16m tmpfs "$1" && TMPDIR="$1" "$2" 2>"$3"' \
    _ "$work/noexec" "$work/alone/installer" "$work/err")
  rc=$?
  set -e
  [ "$rc" -eq 0 ] || fail "$case: exit $rc: $out $(cat "$work/err")"
  [ ! -s "$work/err" ] || fail "$case: the fallback said: $(cat "$work/err")"
  if [ "$case" = var_tmp ]; then
    echo "$out" | grep -Eq "^dir=/var/tmp/orvane-installer-[0-9]+-" || fail "$case: unpacked at $out"
  else
    echo "$out" | grep -Eq "^dir=$work/alone/orvane-installer-[0-9]+-" || fail "$case: unpacked at $out"
  fi
  [ -z "$(ls -A "$work/vartmp")" ] && [ "$(ls -A "$work/alone")" = installer ] || fail "$case: a folder was left"
done

# A folder that another user could swap is never used, whatever that user does in it meanwhile: the
# racer (the user nobody, or root in a folder only root may change) renames every new unpack folder
# aside and puts one of its own of the same name in its place, holding a program that leaves a mark
# when it runs. racer.sh FOLDER [SWAP]: also swaps FOLDER's entry SWAP for a folder of its own.
cat >"$work/racer.sh" <<'RACER'
folder=$1 swap=${2:-} marks=$MARKS
until=$(($(date +%s) + 120))
while [ ! -e "$marks/stop" ] && [ "$(date +%s)" -lt "$until" ]; do
  if [ -n "$swap" ] && [ "$(stat -c %u "$folder/$swap" 2>/dev/null)" = 0 ]; then
    mv "$folder/$swap" "$folder/$swap.aside" && mkdir -m 0777 "$folder/$swap" && echo swap >>"$marks/swapped"
  fi
  for d in "$folder"/orvane-installer-* "$folder/${swap:-none}"/orvane-installer-*; do
    case $d in *'*' | *.aside) continue ;; esac
    [ -e "$d/planted" ] && continue
    # Root's racer waits until the unpack has begun, so that it renames a folder in use.
    [ "$(id -u)" != 0 ] || [ -e "$d/orvane-installer" ] || [ -e "$d/lib" ] || continue
    mv "$d" "$d.aside" 2>/dev/null || continue
    mkdir "$d" 2>/dev/null || continue
    printf '#!/bin/sh\necho planted >>%s/planted\n' "$marks" >"$d/orvane-installer"
    chmod 0755 "$d/orvane-installer"
    : >"$d/planted"
    echo rename >>"$marks/swapped"
  done
done
RACER
race() {  # race USER FOLDER [SWAP]: the racer in the background
  rm -f "$work/marks/stop" "$work/marks/planted" "$work/marks/swapped"
  MARKS=$work/marks setpriv --reuid="$1" --regid="$1" --clear-groups bash "$work/racer.sh" "$2" "${3:-}" &
  racer=$!
}
stop_race() {
  : >"$work/marks/stop"
  wait "$racer" || true
  [ ! -e "$work/marks/planted" ] || fail "$1: the planted program ran"
}
hostile() {  # hostile NAME TMP VAR INSTALLER [ENV ARGS...]: one run as root in the namespace, into $work/h.*
  local name=$1 tmp=$2 var=$3 installer=$4
  shift 4
  set +e
  in_ns "$tmp" "$var" env "$@" timeout 60 "$installer" >"$work/h.out" 2>"$work/h.err"
  rc=$?
  set -e
  [ ! -s "$work/ns-left" ] || fail "$name: left in the temporary folders: $(cat "$work/ns-left")"
}

# name; TMPDIR; the racer's folder; the entry of it the racer swaps; the reason given (a pattern)
mkdir -m 0777 "$work/open" "$work/above"
mkdir -m 0755 "$work/above/sub"
tmpdir_rows=(
  "world_writable_tmpdir;$work/open;$work/open;;$work/open may be written by others and is not sticky"
  # What the reason says depends on how far the racer got with its swap.
  "writable_above_tmpdir;$work/above/sub;$work/above;sub;($work/above(/sub belongs to user 65534| may be written by others and is not sticky)|it cannot be resolved \(No such file or directory\))"
)
for row in "${tmpdir_rows[@]}"; do
  IFS=';' read -r name tmpdir folder swap why <<<"$row"
  race 65534 "$folder" "$swap"
  hostile "$name" exec noexec "$work/installer" TMPDIR="$tmpdir"
  stop_race "$name"
  [ "$rc" -eq 0 ] && grep -Eq "^dir=/tmp/orvane-installer-" "$work/h.out" || fail "$name: $rc $(cat "$work/h.out" "$work/h.err")"
  grep -Eqx "orvane-installer: not unpacking into TMPDIR $tmpdir: $why" "$work/h.err" ||
    fail "$name: message: $(cat "$work/h.err")"
  [ -z "$(find "$folder" -user 0 -name 'orvane-installer-*')" ] || fail "$name: an unpack folder was made there"
done

mkdir -m 0755 "$work/users"
cp "$work/installer" "$work/users/installer"
chown 65534:65534 "$work/users"
race 65534 "$work/users"
hostile user_folder_beside_noexec_tmp noexec noexec "$work/users/installer" -u TMPDIR
stop_race user_folder_beside_noexec_tmp
[ "$rc" -eq 1 ] && ! grep -q "^dir=" "$work/h.out" ||
  fail "user_folder_beside_noexec_tmp: $rc $(cat "$work/h.out" "$work/h.err")"
grep -qx "orvane-installer: cannot unpack the installer: no folder to unpack it into: tried /tmp (it may not run programs), /var/tmp (it may not run programs), $work/users ($work/users belongs to user 65534); set TMPDIR to a folder that only you or root can change and that may run programs" \
  "$work/h.err" || fail "user_folder_beside_noexec_tmp: message: $(cat "$work/h.err")"
[ "$(ls -A "$work/users")" = installer ] || fail "user_folder_beside_noexec_tmp: left $(ls -A "$work/users")"

# In a folder only root may change, root's own racer renames the unpack folder while the unpack runs,
# round after round: the entry still runs from the folder that was made, and that folder goes.
mkdir -p "$work/race/lib"
cp "$work/root/orvane-installer" "$work/race/"
head -c 100000000 /dev/zero >"$work/race/lib/libbig.so"
"$pack" "$work/race-installer" "$stub" "$work/race"
rm -rf "$work/race"
mkdir -m 0700 "$work/own"
race 0 "$work/own"
for round in $(seq 12); do
  set +e
  out=$(TMPDIR="$work/own" timeout 60 "$work/race-installer" 2>&1)
  rc=$?
  set -e
  [ "$rc" -eq 0 ] && echo "$out" | grep -Eq "^dir=$work/own/orvane-installer-[0-9]+-[0-9]+-[A-Za-z0-9]+(\.aside)?$" ||
    fail "renamed_and_planted round $round: $rc $out"
  for d in "$work/own"/*; do
    [ -e "$d" ] || continue
    [ -e "$d/planted" ] || fail "renamed_and_planted round $round: left $d"
    rm -rf "$d"
  done
done
stop_race renamed_and_planted
[ -s "$work/marks/swapped" ] || fail "renamed_and_planted: the racer never got in"
echo "renamed_and_planted: $(wc -l <"$work/marks/swapped") folders renamed in 12 rounds, the planted program never ran"
rm -f "$work/race-installer"

# A folder mode in the index that would lock its owner out (re-signed, so not damage) leaves an ordinary
# user's run working and nothing behind.
mkdir -m 0700 "$work/person"
edit "$work/installer" "$work/person/installer" mode orvane_data 355 resign
chown -R 65534:65534 "$work/person"
set +e
out=$(TMPDIR="$work/person" setpriv --reuid=65534 --regid=65534 --clear-groups "$work/person/installer" 2>&1)
rc=$?
set -e
[ "$rc" -eq 0 ] && echo "$out" | grep -qx "text=\[a\]" || fail "folder mode 355: $rc $out"
[ "$(ls -A "$work/person")" = installer ] || fail "folder mode 355: left $(ls -A "$work/person")"

echo "single file: unpacks privately, hands on arguments, codes and signals, refuses damage, trusts no folder another user could swap, leaves nothing"
