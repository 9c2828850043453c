#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn): an install into a
# program folder and a data folder whose parents are not there yet (/srv/p/q/orvane, /srv/d1/d2/data),
# then its uninstall with --remove-data, leaves /srv as it was; so does the same install rolled back after
# a late failure. A program folder that becomes an ordinary user's during the run is left as the run put
# it, and the roll-back says so instead of calling the install undone. An install for dave, uninstalled
# with --remove-data, leaves /etc/group and /etc/gshadow as they were.
#   linux_made_folders.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root to reuse; else one is made)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_start "$1" "${2:-}" coreutils orvane-e2e-made

fail() { echo "FAILED: $*" >&2; $E tail -40 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
# Runs a command in the root and keeps its output in $out and its exit code in $rc.
capture() { set +e; out=$($E "$@" 2>&1); rc=$?; set -e; }
install() { capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray \
  --install-dir /srv/p/q/orvane --data-dir /srv/d1/d2/data; }
# Every entry below /srv with its kind, mode and owner.
listing() { $E find /srv -printf '%p %y %m %U:%G\n' | LC_ALL=C sort; }
same_listing() {
  local now
  now=$(listing)
  [ "$now" = "$before" ] || { diff <(echo "$before") <(echo "$now") >&2 || true; fail "$1"; }
}
# A systemctl ahead of the real one on the installer's PATH that refuses to restart the service (the last
# step), after running the words given.
fail_restart() {
  $E sh -c 'printf "%s\n" "#!/bin/sh" "case \" \$* \" in *\" restart orvane\"*) $1 echo \"restart refused\" >&2; exit 1;; esac" \
    "exec /usr/bin/systemctl \"\$@\"" >/usr/sbin/systemctl && chmod 0755 /usr/sbin/systemctl' sh "${1:-}" \
    || fail "could not put the failing systemctl in place"
}
restore_restart() { $E rm -f /usr/sbin/systemctl; }

$E mkdir -p /srv/kept
$E sh -c 'echo mine >/srv/kept/file'
before=$(listing)

echo "== an install into folders that are not there yet, and its uninstall with --remove-data"
install
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the install exited with $rc"; }
for folder in /srv/p /srv/p/q /srv/d1 /srv/d1/d2; do
  [ "$($E stat -c '%U %a' "$folder")" = "root 755" ] || fail "$folder is not a folder of root's made by the install"
done
capture /usr/local/bin/orvane uninstall --headless --remove-data
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the uninstall exited with $rc"; }
same_listing "the uninstall left folders the install made"
echo "  /srv is as it was"

echo "== the same install rolled back after a late failure"
fail_restart
install
restore_restart
[ "$rc" = 1 ] || { echo "$out" >&2; fail "the failing install exited with $rc"; }
grep -qF "Rolled back: the installation was undone." <<<"$out" || { echo "$out" >&2; fail "no whole roll-back"; }
same_listing "the roll-back left folders the install made"
echo "  /srv is as it was"

echo "== the program folder becomes an ordinary user's during the run"
$E useradd -m -u 1000 -s /bin/sh dave || fail "could not make dave"
fail_restart "chown dave /srv/p/q/orvane;"
install
restore_restart
[ "$rc" = 1 ] || { echo "$out" >&2; fail "the failing install exited with $rc"; }
grep -qF "could not undo 'Copying the program files': left /srv/p/q/orvane/app as this run put it there: /srv/p/q/orvane belongs to dave (1000)" \
  <<<"$out" || { echo "$out" >&2; fail "no warning naming what was left"; }
grep -qF "The rollback did not finish: Copying the program files." <<<"$out" || { echo "$out" >&2; fail "no unfinished roll-back"; }
! grep -qF "Rolled back: the" <<<"$out" || { echo "$out" >&2; fail "the roll-back claimed the install undone"; }
$E test -x /srv/p/q/orvane/app/orvane-core || fail "the program the run put there is gone"
echo "  the roll-back names the program left in dave's folder"
$E rm -rf /srv/p
same_listing "more than the program folder was left"

echo "== an install for dave, then its uninstall with --remove-data: the groups as before"
$E sh -c 'id dave >/dev/null 2>&1 || useradd -m dave' || fail "could not add the user"
groups_before=$($E cat /etc/group /etc/gshadow)
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray --user dave
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the install for dave exited with $rc"; }
$E sh -c 'id -nG dave | grep -qw systemd-journal' || fail "the install did not add dave to systemd-journal"
capture /usr/local/bin/orvane uninstall --headless --remove-data
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the uninstall exited with $rc"; }
groups_after=$($E cat /etc/group /etc/gshadow)
[ "$groups_after" = "$groups_before" ] \
  || { diff <(echo "$groups_before") <(echo "$groups_after") >&2 || true; fail "/etc/group or /etc/gshadow differ"; }
echo "e2e: the folders an install made went with its uninstall and with its roll-back; the groups it joined too"
