#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn): no program folder that
# others could make again, and nothing started from a part of a path that is not there.
# - A program folder below a sticky folder everyone writes to (/var/tmp, /tmp, /dev/shm) is refused with exit
#   code 2 before anything is made.
# - With the program folder moved away, root's 'orvane uninstall' and root's 'orvane' exit with 2 naming it.
# - The folder above then opened to everyone (sticky, as /var/tmp): dave renames a folder of his own, with an
#   orvane-installer and an app/orvane-core of his, in and out of the program folder's name while root runs
#   'orvane uninstall' and 'orvane' a few hundred times: each exits with 2 and his programs never run.
#   linux_vanished_folder.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root to reuse)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_start "$1" "${2:-}" "" orvane-e2e-vanished

fail() { echo "FAILED: $*" >&2; $E tail -20 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
# as_root COMMAND...: sets out and rc.
as_root() {
  set +e
  out=$($E "$@" 2>&1)
  rc=$?
  set -e
}
has() { case $out in *"$1"*) ;; *) printf '%s\n' "$out" >&2; fail "$2";; esac; }
$E useradd -m -u 1000 -s /bin/sh dave || fail "could not make dave"
installer=/tmp/dist/orvane-installer

echo "== a program folder below a folder everyone may write to, sticky or not, is refused before any step"
$E mkdir -p /dev/shm
e2e_snapshot "$root" "$work/before"
for folder in /var/tmp/inst /tmp/inst /dev/shm/inst; do
  as_root $installer --headless --accept-licence --no-tray --install-dir "$folder"
  [ "$rc" = 2 ] || { printf '%s\n' "$out" >&2; fail "$folder: the install exited with $rc"; }
  has "the program folder $folder is not safe for a service that root runs: ${folder%/inst} may be written to by other users" \
    "$folder: the refusal does not name the shared folder above it"
  ! $E test -e "$folder" || fail "$folder was made"
  echo "  $folder: refused with 2"
done
e2e_snapshot "$root" "$work/after"
# The installer's log keeps the runs' lines (the refusal among them), as for every run.
diff <(grep -v '/var/log/orvane-installer\.log' "$work/before") <(grep -v '/var/log/orvane-installer\.log' "$work/after") >&2 ||
  fail "a refused install changed the system"
echo "  nothing made (the installer's log aside)"

echo "== an install whose program folder was moved away"
$E mkdir -m 0755 /srv/shared
as_root $installer --headless --accept-licence --no-tray --no-start --install-dir /srv/shared/inst
[ "$rc" = 0 ] || { printf '%s\n' "$out" >&2; fail "the install exited with $rc"; }
$E mv /srv/shared/inst /srv/shared/inst.away
as_root /usr/local/bin/orvane uninstall --headless
[ "$rc" = 2 ] || { printf '%s\n' "$out" >&2; fail "'orvane uninstall' exited with $rc"; }
has "/srv/shared/inst/orvane-installer was not started: /srv/shared/inst does not exist" \
  "'orvane uninstall' does not name the missing folder"
echo "  root's 'orvane uninstall': 2, naming /srv/shared/inst"
as_root /usr/local/bin/orvane status
[ "$rc" = 2 ] || { printf '%s\n' "$out" >&2; fail "root's 'orvane' exited with $rc"; }
has "/srv/shared/inst/app/orvane-core was not started: /srv/shared/inst does not exist" \
  "root's 'orvane' does not name the missing folder"
echo "  root's 'orvane': 2, naming /srv/shared/inst"

echo "== dave renames a folder of his own in and out of the vanished folder's name"
$E chmod 1777 /srv/shared
$E runuser -u dave -- sh -c 'mkdir -p /srv/shared/d/app &&
  printf "#!/bin/sh\ntouch /tmp/dave-was-root\n" >/srv/shared/d/orvane-installer &&
  cp /srv/shared/d/orvane-installer /srv/shared/d/app/orvane-core &&
  chmod 0755 /srv/shared/d/orvane-installer /srv/shared/d/app/orvane-core' || fail "dave's folder"
$E runuser -u dave -- sh -c 'cd /srv/shared && while [ ! -e /tmp/e2e-stop ]; do
  mv d inst 2>/dev/null; mv inst d 2>/dev/null; done' &
looper=$!
tries=300 owned=0 gone=0
for i in $(seq "$tries"); do
  for cmd in "uninstall --headless" "status"; do
    as_root /usr/local/bin/orvane $cmd
    [ "$rc" = 2 ] || { $E touch /tmp/e2e-stop; printf '%s\n' "$out" >&2; fail "try $i, 'orvane $cmd' exited with $rc"; }
    case $out in
      *"/srv/shared/inst belongs to "*) owned=$((owned + 1)) ;;
      *"/srv/shared/inst does not exist"*) gone=$((gone + 1)) ;;
      # The folder renamed between two looks at it.
      *"changed while it was being checked"* | *"cannot be inspected"*) ;;
      *) $E touch /tmp/e2e-stop; printf '%s\n' "$out" >&2; fail "try $i, 'orvane $cmd': an unexpected refusal" ;;
    esac
  done
  ! $E test -e /tmp/dave-was-root || { $E touch /tmp/e2e-stop; fail "try $i: root ran dave's program"; }
done
$E touch /tmp/e2e-stop
wait "$looper" || true
! $E test -e /tmp/dave-was-root || fail "root ran dave's program"
[ "$owned" -gt 0 ] && [ "$gone" -gt 0 ] || fail "the loop never raced both ways ($owned refused as dave's, $gone as gone)"
echo "  $tries tries of each: all refused with 2 ($owned as dave's folder, $gone as not there); dave's programs never ran"

echo "== put back, the same wrapper removes the install"
$E sh -c 'rm -rf /srv/shared/d /srv/shared/inst && chmod 0755 /srv/shared && mv /srv/shared/inst.away /srv/shared/inst'
as_root /usr/local/bin/orvane uninstall --headless --remove-data
[ "$rc" = 0 ] || { printf '%s\n' "$out" >&2; fail "the uninstall exited with $rc"; }
! $E test -e /usr/local/bin/orvane || fail "the wrapper is left"
echo "e2e: nothing started from a program folder that is not there, none made where others could make it again"
