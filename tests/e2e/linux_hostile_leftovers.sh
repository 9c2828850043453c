#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn): root's tidy-up of
# the files of earlier setup runs takes no walk and no listing without bound from an ordinary user.
# - The user leaves an unpack folder of their own (which passes the owner check, so its contents are
#   walked) whose runtime folder holds a chain 30,000 levels deep, and starts a process with 65,000
#   mappings of a long path beside it: root installs; its whole run stays within a small peak memory
#   and the folder stays, as in use.
# - Beside it the user plants 1,000,000 empty files named like unpack folders in /var/tmp and a second
#   process that maps a small file 65,000 times inside an unpack-like folder of their own: root's install
#   names ten of them, counts the rest in one line, tells once why every folder counts as used, and stays
#   within the test's memory; no run's log grows with the names.
# - The processes end: root's next run (an uninstall) removes the folder, deep chain and all.
#   linux_hostile_leftovers.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root to reuse)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_start "$1" "${2:-}" coreutils orvane-e2e-leftovers

fail() { echo "FAILED: $*" >&2; $E tail -30 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
lo=/tmp/orvane-installer-99999-1-x

$E useradd -m -s /bin/sh dave || fail "no user"
# dave's leftover: what an unpack folder holds, its Tk folder the top of a deep chain; older than any run.
$E runuser -u dave -- python3 - "$lo" <<'PY' || fail "no deep leftover"
import os, sys
top = sys.argv[1]
os.mkdir(top, 0o700)
for name in ("orvane-installer", "payload.tar"):
    open(os.path.join(top, name), "w").close()
os.mkdir(os.path.join(top, "tcl86"))
os.chdir(os.path.join(top, "tcl86"))
for _ in range(30000):
    os.mkdir("d")
    os.chdir("d")
open("f", "w").write("0123456789")
os.utime(top, (0, 1_000_000_000))
PY
# hog NAME FOLDER LEVELS: a process of dave's that maps one small file 65,000 times, the file LEVELS
# folders of 250 characters below FOLDER (which it makes, unpack-like and old when LEVELS is 0); it
# makes /tmp/NAME.ready when it is ready, and its output is in $work/NAME.log.
hog() {
  $E runuser -u dave -- python3 - "$2" "$3" "/tmp/$1.ready" >"$work/$1.log" 2>&1 <<'PY' &
import ctypes, mmap, os, sys, time
top, levels, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
path = top
for _ in range(levels):
    path = os.path.join(path, "x" * 250)
os.makedirs(path, 0o700)
with open(os.path.join(path, "f"), "wb") as f:
    f.write(b"\0" * 4096)
fd = os.open(os.path.join(path, "f"), os.O_RDONLY)
if levels == 0:
    os.utime(top, (0, 1_000_000_000))
# The C library's mmap: Python's own keeps a descriptor per mapping.
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
for i in range(65000):
    if libc.mmap(None, 4096, mmap.PROT_READ, mmap.MAP_PRIVATE, fd, 0) in (None, ctypes.c_void_p(-1).value):
        sys.exit(f"mapping {i}: {os.strerror(ctypes.get_errno())}")
open(ready, "w").close()
time.sleep(3600)
PY
}
# dave's first process maps one long path beside the leftover.
hog hog "$lo-beside" 15
# dave's names: empty files named like unpack folders; and a second process that maps a file inside an
# unpack-like folder of his own.
$E runuser -u dave -- python3 -c '
import os
for i in range(1000000):
    os.close(os.open(f"/var/tmp/orvane-installer-{i}-1-plant", os.O_CREAT | os.O_WRONLY, 0o600))
' || fail "no planted names"
hog hog2 /var/tmp/orvane-installer-99998-1-hog 0
for _ in $(seq 1200); do $E test -e /tmp/hog.ready && $E test -e /tmp/hog2.ready && break; sleep 0.1; done
$E test -e /tmp/hog2.ready || { cat "$work/hog2.log" >&2; fail "the second mapping process did not start"; }
hog2=$($E pgrep -u dave -f "^python3 - /var/tmp/orvane-installer-99998-1-hog ") || fail "the second mapping process is not seen"
$E test -e /tmp/hog.ready || { cat "$work/hog.log" >&2; fail "the mapping process did not start"; }
hog=$($E pgrep -u dave -f "^python3 - $lo-beside ") || fail "the mapping process is not seen"
count=$($E sh -c "wc -l </proc/$hog/maps")
echo "  dave's process $hog has $count mappings"

# run NAME ARGS...: the installer as root for dave (as sudo would start it), with its peak memory and time;
# what it printed is in /tmp/NAME.out in the root.
run() {
  local name=$1; shift
  $E env SUDO_UID="$($E id -u dave)" python3 -c '
import resource, subprocess, sys, time
t = time.monotonic()
with open(sys.argv[1], "wb") as out:
    rc = subprocess.call(sys.argv[2:], stdout=out, stderr=subprocess.STDOUT)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024
print(f"{rc} {peak} {time.monotonic() - t:.1f}")' "/tmp/$name.out" /tmp/dist/orvane-installer --headless "$@" \
    >"$work/run.out" ||
    fail "$name: could not be started"
  read -r rc peak took <"$work/run.out"
  echo "  $name: exit $rc, peak memory $peak MiB, $took s"
  [ "$rc" = 0 ] || fail "$name exited with $rc"
}

echo "== root installs while dave's processes map 65,000 times beside his deep leftover and inside a folder"
echo "   of his, beside 1,000,000 planted names"
run install --accept-licence --no-tray
[ "$peak" -lt 200 ] || fail "the install's peak memory is $peak MiB"
$E grep -F "Left $lo: a running program uses it." /tmp/install.out || fail "the leftover's line"
$E test -d "$lo/tcl86" || fail "the leftover did not stay"
# Ten names, the first in byte order, and one line for the rest.
$E grep -qxF "Left /var/tmp/orvane-installer-0-1-plant: not a plain folder." /tmp/install.out ||
  fail "the line of a planted name"
[ "$($E grep -c -- '-1-plant: not a plain folder\.$' /tmp/install.out)" = 10 ] || fail "not ten lines of planted names"
$E grep -qxF "Left 999,990 more names that are not plain folders." /tmp/install.out || fail "no line that counts the rest"
$E grep -qE "^The folders judged count as used by a running program: the running programs were read only in part \(process ($hog|$hog2): " \
  /tmp/install.out || fail "no line that tells why every folder counts as used"
$E grep -qxF "Left /var/tmp/orvane-installer-99998-1-hog: a running program uses it." /tmp/install.out ||
  fail "the mapped folder's line"
# The log file, as what the run printed, names ten of the names.
[ "$($E grep -c -- '-1-plant' /var/log/orvane-installer.log)" = 10 ] || fail "the log grows with the planted names"

echo "== dave's processes end; root's next run removes the leftover"
$E kill "$hog" "$hog2"
run uninstall --action uninstall --remove-data
$E grep -F "Removed $lo (0 MB), left by an earlier setup run that did not finish." /tmp/uninstall.out ||
  fail "no line of the removal"
$E sh -c "! ls -d $lo $lo.removing 2>/dev/null" || fail "the leftover is still there"
[ "$($E grep -c -- '-1-plant' /tmp/uninstall.out)" = 10 ] || fail "the uninstall does not name ten planted names"
echo "e2e: a deep leftover and a process with many mappings cost root's tidy-up little"
