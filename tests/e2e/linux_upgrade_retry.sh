#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn), with the single-file
# installer of build/dist alone: an upgrade killed once the earlier program was moved aside, retried with a
# restart that fails, then run again; an earlier version's copy cut short beside its whole tree, upgraded
# with the same late failure; a fresh install killed during the copy, retried with the same late failure;
# two installs started at once; the run lock against an ordinary user and killed holders; the single
# file's start-up program killed during the copy.
#   linux_upgrade_retry.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root to reuse; else one is made)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_start "$1" "${2:-}" coreutils orvane-e2e-retry

fail() { echo "FAILED: $*" >&2; $E tail -40 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
check() { local what=$1; shift; $E "$@" >/dev/null 2>&1 || fail "$what"; }
absent() { local what=$1; shift; ! $E test -e "$1" || fail "$what"; }
install() { $E /tmp/dist/orvane-installer --headless --accept-licence --no-tray "$@"; }
# Runs a command in the root and keeps its output in $out and its exit code in $rc.
capture() { set +e; out=$($E "$@" 2>&1); rc=$?; set -e; }
# The program tree, file by file, as one digest: the same as a fresh install's when nothing is missing.
program_sum() { $E sh -c 'cd /opt/orvane/app && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum'; }
# Starts an install run (the installer's options follow), and once the path $1 exists kills the installer
# that the single file runs as its child, as the kernel's out-of-memory killer would; waits for the rest.
kill_installer_when() {
  $E sh -c 'ready=$1; shift
    /tmp/dist/orvane-installer "$@" >/tmp/killed.out 2>&1 & stub=$!
    child=; while [ -z "$child" ]; do child=$(pgrep -P $stub || true); done
    while [ ! -e "$ready" ]; do :; done
    kill -KILL $child; while kill -0 $stub 2>/dev/null; do sleep 0.05; done' sh "$@" \
    || fail "could not kill the run"
}
# A systemctl ahead of the real one on the installer's PATH, refusing to restart the service: the step
# that fails comes after the copy and the unit.
fail_restart() {
  $E sh -c 'printf "%s\n" "#!/bin/sh" "case \" \$* \" in *\" restart orvane\"*) echo \"restart refused\" >&2; exit 1;; esac" \
    "exec /usr/bin/systemctl \"\$@\"" >/usr/sbin/systemctl && chmod 0755 /usr/sbin/systemctl' \
    || fail "could not put the failing systemctl in place"
}
restore_restart() { $E rm -f /usr/sbin/systemctl; }

echo "== install, then an upgrade killed once the earlier program was moved aside"
install >"$work/install.out" 2>&1 || { cat "$work/install.out" >&2; fail "the install exited with $?"; }
good=$(program_sum)
kill_installer_when /opt/orvane/app.old --headless --accept-licence --no-tray --action upgrade
check "the earlier program waits beside the program folder" test -d /opt/orvane/app.old
absent "the killed upgrade finished its copy" /opt/orvane/app/.orvane-copy-complete

echo "== the retried upgrade fails late and rolls back"
fail_restart
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray --action upgrade
restore_restart
[ "$rc" = 1 ] || { echo "$out" >&2; fail "the failing upgrade exited with $rc"; }
grep -q "Rolled back: the previous installation was put back." <<<"$out" \
  || { echo "$out" >&2; fail "the roll-back did not say it put the previous installation back"; }
check "a program is in place after the roll-back" test -x /opt/orvane/app/orvane-core
[ "$(program_sum)" = "$good" ] || fail "the program put back is not the installed one"
absent "the aside folder stays after the roll-back" /opt/orvane/app.old
check "the unit is still enabled" systemctl is-enabled orvane.service
check "the unit's program is there" sh -c \
  'test -x "$(systemctl show -P ExecStart orvane.service | sed -n "s/.*path=\([^ ;]*\).*/\1/p")"'

echo "== the upgrade run again"
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray --action upgrade
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the upgrade after the roll-back exited with $rc"; }
grep -qx "Done." <<<"$out" || { echo "$out" >&2; fail "the upgrade did not finish"; }
[ "$(program_sum)" = "$good" ] || fail "the upgraded program is not whole"
absent "the upgrade left the earlier program" /opt/orvane/app.old

echo "== an earlier version's tree, the copying marker of a run stopped before the move, and an older aside"
# An earlier version marks no tree; the older aside differs from the program in one file and has one more.
$E sh -c 'cd /opt/orvane && rm -f app/.orvane-copy-complete && cp -a app app.old \
  && printf older >app.old/orvane-core && printf older >app.old/from-an-older-version && : >app.copying' \
  || fail "could not leave the earlier version's trees"
ran=$(program_sum)
older=$($E sh -c 'cd /opt/orvane/app.old && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum')
fail_restart
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray --action upgrade
restore_restart
[ "$rc" = 1 ] || { echo "$out" >&2; fail "the upgrade whose start fails exited with $rc"; }
[ "$(program_sum)" = "$ran" ] || fail "the program put back is not the tree that ran"
grep -q "Rolled back: the previous installation was put back." <<<"$out" \
  || { echo "$out" >&2; fail "the roll-back did not say it put the previous installation back"; }
[ "$($E sh -c 'cd /opt/orvane/app.old && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum')" \
  = "$older" ] || fail "the older aside is not kept as it was"
absent "the copying marker stays" /opt/orvane/app.copying
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray --action upgrade
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the upgrade after that exited with $rc"; }
[ "$(program_sum)" = "$good" ] || fail "the upgraded program is not whole"
absent "the upgrade left the older aside" /opt/orvane/app.old

echo "== an earlier version's upgrade killed in its copy: app holds only runtime/, app.old the whole unmarked tree"
$E sh -c 'cd /opt/orvane && rm -f app/.orvane-copy-complete && mv app app.old && mkdir app && cp -a app.old/runtime app/' \
  || fail "could not leave the cut-short copy"
ran=$($E sh -c 'cd /opt/orvane/app.old && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum')
fail_restart
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray --action upgrade
restore_restart
[ "$rc" = 1 ] || { echo "$out" >&2; fail "the upgrade over the cut-short copy exited with $rc"; }
check "the core program is back in place" test -x /opt/orvane/app/orvane-core
[ "$(program_sum)" = "$ran" ] || fail "the tree put back is not the whole one that ran"
grep -q "Rolled back: the previous installation was put back." <<<"$out" \
  || { echo "$out" >&2; fail "the roll-back did not say it put the previous installation back"; }
absent "the whole tree also stays aside" /opt/orvane/app.old

echo "== a fresh install killed during the copy, retried with the same late failure"
capture /usr/local/bin/orvane uninstall --headless --remove-data
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the uninstall exited with $rc"; }
kill_installer_when /opt/orvane/app --headless --accept-licence --no-tray
absent "the killed install finished its copy" /opt/orvane/app/.orvane-copy-complete
fail_restart
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray
restore_restart
[ "$rc" = 1 ] || { echo "$out" >&2; fail "the failing install exited with $rc"; }
grep -q "Rolled back, but the program in /opt/orvane/app is not complete" <<<"$out" \
  || { echo "$out" >&2; fail "the roll-back did not say the program is not complete"; }
! grep -q "Rolled back: the" <<<"$out" || { echo "$out" >&2; fail "the roll-back claimed a whole result"; }
install >"$work/again.out" 2>&1 || { cat "$work/again.out" >&2; fail "the install after that exited with $?"; }
[ "$(program_sum)" = "$good" ] || fail "the install after the cut-short copies is not whole"
capture /usr/local/bin/orvane uninstall --headless --remove-data
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the uninstall exited with $rc"; }

echo "== two installs started at once"
$E sh -c '/tmp/dist/orvane-installer --headless --accept-licence --no-tray >/tmp/one.out 2>&1 & one=$!
  /tmp/dist/orvane-installer --headless --accept-licence --no-tray >/tmp/two.out 2>&1 & two=$!
  wait $one; echo $? >/tmp/one.rc; wait $two; echo $? >/tmp/two.rc' || true
codes="$($E cat /tmp/one.rc) $($E cat /tmp/two.rc)"
case $codes in
  "0 1") winner=one loser=two;;
  "1 0") winner=two loser=one;;
  *) $E cat /tmp/one.out /tmp/two.out >&2; fail "the two installs ended with $codes, not one refused and one done";;
esac
check "the run that went ahead finished" grep -qx "Done." /tmp/$winner.out
check "the other run was refused naming the first one's process" \
  grep -Eq "Another run of the installer \(process [0-9]+, [^)]+\) is changing this computer" /tmp/$loser.out
! $E grep -q "^\[1/" /tmp/$loser.out || fail "the refused run ran a step"
check "the install is whole" test -x /opt/orvane/app/orvane-core
check "the unit is enabled" systemctl is-enabled orvane.service

echo "== the run lock: no other user can hold it, a live holder is named, a killed one never blocks"
lock=/run/orvane-installer-run.lock
repair() { capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray --action repair; }
# Waits until the kernel's lock table shows a lock on the file $1 (an earlier version's, or the run lock).
held() { $E sh -c 'i=$(stat -c %i "$1"); for _ in $(seq 300); do grep -q ":$i " /proc/locks && exit 0; sleep 0.1; done; exit 1' sh "$1"; }
$E sh -c 'id dave >/dev/null 2>&1 || useradd -m dave' || fail "could not add the user"
check "the lock file is root's alone" sh -c "[ \"\$(stat -c '%a %U' $lock)\" = '600 root' ]"
! $E runuser -u dave -- flock -n -s $lock true 2>/dev/null || fail "an ordinary user could lock the run lock"
! $E runuser -u dave -- sh -c "exec 3<$lock" 2>/dev/null || fail "an ordinary user could open the run lock"
# An earlier version's lock file everybody could open, held by the user: it blocks nothing any more.
$E sh -c ': >/run/orvane-installer.lock; chmod 0644 /run/orvane-installer.lock'
$E sh -c 'runuser -u dave -- flock -s /run/orvane-installer.lock sleep 3600 >/dev/null 2>&1 & echo $! >/tmp/dave.pid'
held /run/orvane-installer.lock || fail "the user's hold on the earlier lock file did not show"
repair
[ "$rc" = 0 ] || { echo "$out" >&2; fail "a repair was kept out by the user's hold on the earlier lock file ($rc)"; }
absent "the earlier lock file stays" /run/orvane-installer.lock
$E pkill -KILL -u dave || true
# A root holder is named by its process while it runs; once that process is killed, its child still holds
# the lock (flock hands it the descriptor) and the refusal names nobody rather than a process that is gone.
$E sh -c "flock $lock sleep 3600 >/dev/null 2>&1 & echo \$! >/tmp/holder.pid"
held $lock || fail "the root holder's lock did not show"
holder=$($E cat /tmp/holder.pid)
repair
[ "$rc" = 1 ] || { echo "$out" >&2; fail "a repair while root held the lock exited with $rc"; }
grep -q "Another run of the installer (process $holder, flock) is changing this computer" <<<"$out" \
  || { echo "$out" >&2; fail "the refusal did not name the live holder $holder"; }
sleeper=$($E pgrep -P "$holder" -x sleep) || fail "the holder's child is not there"
$E kill -KILL "$holder"
repair
[ "$rc" = 1 ] || { echo "$out" >&2; fail "a repair while the killed holder's child held the lock exited with $rc"; }
grep -q "Another run of the installer is changing this computer" <<<"$out" && ! grep -q "(process $holder" <<<"$out" \
  || { echo "$out" >&2; fail "the refusal named a holder that is gone"; }
$E kill -KILL "$sleeper"
repair
[ "$rc" = 0 ] || { echo "$out" >&2; fail "a repair after every holder was killed exited with $rc"; }
capture /usr/local/bin/orvane uninstall --headless --remove-data
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the uninstall exited with $rc"; }

echo "== the single file's start-up program killed during the copy"
$E sh -c '/tmp/dist/orvane-installer --headless --accept-licence --no-tray >/tmp/orphan.out 2>&1 & stub=$!
  child=; while [ -z "$child" ]; do child=$(pgrep -P $stub || true); done
  while [ ! -d /opt/orvane/app ]; do :; done
  kill -KILL $stub
  for _ in $(seq 600); do kill -0 $child 2>/dev/null || break; sleep 0.1; done
  ! kill -0 $child 2>/dev/null' || fail "the installer went on running without its start-up program"
check "the run ended as interrupted" grep -q "The run was interrupted (SIGHUP)" /tmp/orphan.out
check "the run rolled back" grep -q "Rolled back: the installation was undone." /tmp/orphan.out
absent "the program folder stays" /opt/orvane
absent "the unit stays" /etc/systemd/system/orvane.service
! $E id orvane >/dev/null 2>&1 || fail "the service account stays"
! $E pgrep -f orvane-installer >/dev/null || fail "an installer is still running"
install >"$work/last.out" 2>&1 || { cat "$work/last.out" >&2; fail "the install after the orphaned run exited with $?"; }
echo "e2e: killed upgrade retried, killed install retried, two installs at once, the run lock, orphaned run: passed"
