#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn): a link at the data
# folder's name never hands a system folder to the service account. An ordinary user's link (in /tmp, in a
# folder every user may write, in the user's home, and one planted once the plan was checked) and the
# service account's swap of its own data folder for a link before a repair, an upgrade and an uninstall
# with --remove-data: each run is refused or fails naming what it found, the folder the link leads to
# keeps its owner, mode and files, and the install can still be uninstalled. A folder another user makes at
# the data folder's name during the run stays with the file a third user put in it, and the roll-back says
# it did not finish. A program folder with a ".." part is refused with code 2 and nothing made.
#   linux_data_folder_links.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root to reuse)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_start "$1" "${2:-}" "" orvane-e2e-datalinks

fail() { echo "FAILED: $*" >&2; $E tail -30 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
$E useradd -m -u 1000 -s /bin/sh dave || fail "could not make dave"
$E mkdir -p /srv/open && $E chmod 0777 /srv/open

inst=/tmp/dist/orvane-installer
# The owner, mode and entries of a folder, as numbers.
state() { $E sh -c 'stat -c "%u:%g %a" "$1" && ls -A --full-time "$1" | sort && find "$1" -maxdepth 1 -printf "%u:%g %m %p\n" | sort' sh "$1"; }
# Nothing of an install is left.
none_left() {
  local what=$1 f
  for f in /etc/systemd/system/orvane.service /usr/local/bin/orvane /opt/orvane; do
    ! $E test -e "$f" || fail "$what: $f is left"
  done
  ! $E id orvane >/dev/null 2>&1 || fail "$what: the service account is left"
}
# run EXPECTED_CODE NAMED WHAT ARGS…: a run of the installer as root that ends with EXPECTED_CODE and
# whose output holds NAMED.
run() {
  local code=$1 named=$2 what=$3 rc out
  shift 3
  set +e
  out=$($E "$@" 2>&1)
  rc=$?
  set -e
  [ "$rc" = "$code" ] || { echo "$out" >&2; fail "$what: exited with $rc, not $code"; }
  grep -qF -- "$named" <<<"$out" || { echo "$out" >&2; fail "$what: the output does not name: $named"; }
}

echo "== an ordinary user's link at the data folder's name"
for place in /tmp/orvdata /srv/open/orvdata /home/dave/orvdata; do
  $E runuser -u dave -- ln -s /etc/udev/rules.d "$place"
  before=$(state /etc/udev/rules.d)
  run 2 "$place is a symbolic link" "$place" $inst --headless --accept-licence --no-tray --data-dir "$place"
  [ "$(state /etc/udev/rules.d)" = "$before" ] || fail "$place: /etc/udev/rules.d changed"
  none_left "$place"
  $E rm "$place"
  echo "  $place: refused naming the link, /etc/udev/rules.d as it was"
done
# Without a link yet, the folder that lets one be planted is named.
run 2 "/srv/open may be written to by its group or by every user" "an open folder" \
  $inst --headless --accept-licence --no-tray --data-dir /srv/open/orvdata
run 2 "/home/dave belongs to dave (1000)" "dave's home" \
  $inst --headless --accept-licence --no-tray --data-dir /home/dave/orvdata
none_left "folders others may change"
echo "  a folder every user may write and dave's home refused, naming them"

echo "== an ordinary user's link planted once the plan was checked"
# Holds the run at the first `id -u orvane` (the rollback's snapshot, before any step) until dave is done.
$E sh -c 'printf "%s\n" "#!/bin/sh" \
  "if [ \"\$1 \$2\" = \"-u orvane\" ] && [ -e /tmp/orvane-e2e-hold ]; then" \
  "  rm -f /tmp/orvane-e2e-hold; : >/tmp/orvane-e2e-held" \
  "  for _ in \$(seq 6000); do [ -e /tmp/orvane-e2e-planted ] && break; sleep 0.01; done" \
  "fi" "exec /usr/bin/id \"\$@\"" >/usr/sbin/id && chmod 0755 /usr/sbin/id && : >/tmp/orvane-e2e-hold' ||
  fail "could not put the holding id in place"
$E runuser -u dave -- sh -c '
  for _ in $(seq 6000); do [ -e /tmp/orvane-e2e-held ] && break; sleep 0.01; done
  [ -e /tmp/orvane-e2e-held ] && ln -s /etc/systemd/system /tmp/orvdata && : >/tmp/orvane-e2e-planted' &
planter=$!
before=$(state /etc/systemd/system)
run 1 "/tmp/orvdata is a symbolic link" "planted late" $inst --headless --accept-licence --no-tray --data-dir /tmp/orvdata
wait "$planter" || fail "dave's link was not planted while the run was held"
$E rm -f /usr/sbin/id /tmp/orvane-e2e-hold /tmp/orvane-e2e-held /tmp/orvane-e2e-planted
[ "$(state /etc/systemd/system)" = "$before" ] || fail "planted late: /etc/systemd/system changed"
none_left "planted late"
$E rm /tmp/orvdata
echo "  planted late: the data step failed naming the link, /etc/systemd/system as it was"

echo "== the service account swaps its own data folder for a link"
$E $inst --headless --accept-licence --no-tray --data-dir /tmp/svcdata >/dev/null 2>&1 || fail "the install failed"
[ "$($E stat -c '%U:%G %a' /tmp/svcdata)" = "orvane:orvane 2775" ] || fail "the data folder is not the service account's"
swap() { $E setpriv --reuid=orvane --regid=orvane --init-groups sh -c "$1" || fail "the service account could not: $1"; }
swap 'mv /tmp/svcdata /tmp/svcdata.moved && ln -s /etc/tmpfiles.d /tmp/svcdata'
before=$(state /etc/tmpfiles.d)
moved=$(state /tmp/svcdata.moved)
run 2 "/tmp/svcdata is a symbolic link" repair $inst --headless --accept-licence --no-tray --action repair --data-dir /tmp/svcdata
run 2 "/tmp/svcdata is a symbolic link" upgrade $inst --headless --accept-licence --no-tray --action upgrade --data-dir /tmp/svcdata
run 2 "/tmp/svcdata is a symbolic link" "uninstall --remove-data" /usr/local/bin/orvane uninstall --headless --remove-data
[ "$(state /etc/tmpfiles.d)" = "$before" ] || fail "the service account's link: /etc/tmpfiles.d changed"
[ "$(state /tmp/svcdata.moved)" = "$moved" ] || fail "the moved data folder changed"
echo "  repair, upgrade and uninstall --remove-data refused naming the link, /etc/tmpfiles.d as it was"

# Swapped once the repair's plan was checked: the data step fails and its undo refuses the link.
$E sh -c 'printf "%s\n" "#!/bin/sh" \
  "if [ \"\$1 \$2\" = \"-u orvane\" ] && [ -e /tmp/orvane-e2e-hold ]; then" \
  "  rm -f /tmp/orvane-e2e-hold; : >/tmp/orvane-e2e-held" \
  "  for _ in \$(seq 6000); do [ -e /tmp/orvane-e2e-planted ] && break; sleep 0.01; done" \
  "fi" "exec /usr/bin/id \"\$@\"" >/usr/sbin/id && chmod 0755 /usr/sbin/id && : >/tmp/orvane-e2e-hold' ||
  fail "could not put the holding id in place"
swap 'rm /tmp/svcdata && mv /tmp/svcdata.moved /tmp/svcdata'
$E setpriv --reuid=orvane --regid=orvane --init-groups sh -c '
  for _ in $(seq 6000); do [ -e /tmp/orvane-e2e-held ] && break; sleep 0.01; done
  [ -e /tmp/orvane-e2e-held ] && mv /tmp/svcdata /tmp/svcdata.moved && ln -s /etc/tmpfiles.d /tmp/svcdata &&
    : >/tmp/orvane-e2e-planted' &
planter=$!
run 1 "/tmp/svcdata is a symbolic link" "repair swapped late" $inst --headless --accept-licence --no-tray --action repair --data-dir /tmp/svcdata
wait "$planter" || fail "the service account's swap did not happen while the repair was held"
$E rm -f /usr/sbin/id /tmp/orvane-e2e-hold /tmp/orvane-e2e-held /tmp/orvane-e2e-planted
[ "$(state /etc/tmpfiles.d)" = "$before" ] || fail "repair swapped late: /etc/tmpfiles.d changed"
echo "  repair swapped late: failed naming the link, /etc/tmpfiles.d as it was"

# Once the folder is back the install goes as usual.
swap 'rm /tmp/svcdata && mv /tmp/svcdata.moved /tmp/svcdata'
$E /usr/local/bin/orvane uninstall --headless --remove-data >/dev/null 2>&1 || fail "the uninstall failed"
none_left "uninstall"
! $E test -e /tmp/svcdata || fail "the data folder is left"
[ "$(state /etc/tmpfiles.d)" = "$before" ] || fail "the uninstall changed /etc/tmpfiles.d"
echo "  uninstalled with its data once the folder was back"

echo "== another user's folder made at the data folder's name during the accounts step"
$E useradd -m -u 1001 -s /bin/sh carol || fail "could not make carol"
# A useradd ahead of the real one: dave makes /tmp/shared open to all and carol writes a file into it,
# then the real useradd runs, so the folder stands there before the data step, every time.
$E sh -c 'mv /usr/sbin/useradd /usr/sbin/useradd.real && printf "%s\n" "#!/bin/sh" \
  "runuser -u dave -- sh -c \"mkdir /tmp/shared && chmod 1777 /tmp/shared\"" \
  "runuser -u carol -- sh -c \"echo carol >/tmp/shared/carol.txt\"" \
  "exec /usr/sbin/useradd.real \"\$@\"" >/usr/sbin/useradd && chmod 0755 /usr/sbin/useradd' ||
  fail "could not put the stand-in useradd in place"
set +e
out=$($E $inst --headless --accept-licence --no-tray --data-dir /tmp/shared 2>&1)
rc=$?
set -e
$E mv /usr/sbin/useradd.real /usr/sbin/useradd
[ "$rc" = 1 ] || { echo "$out" >&2; fail "dave's folder: exited with $rc, not 1"; }
for named in "/tmp/shared belongs to dave (1000)" \
    "could not undo 'Creating the service account': left /tmp/shared as it is: the folder there is not the one this run made" \
    "The rollback did not finish: Creating the service account."; do
  grep -qF -- "$named" <<<"$out" || { echo "$out" >&2; fail "dave's folder: the output does not name: $named"; }
done
! grep -qF "Rolled back: the" <<<"$out" || { echo "$out" >&2; fail "dave's folder: the roll-back claimed the install undone"; }
[ "$($E stat -c '%U %a' /tmp/shared)" = "dave 1777" ] || fail "dave's folder changed"
[ "$($E stat -c '%U' /tmp/shared/carol.txt)" = carol ] && [ "$($E cat /tmp/shared/carol.txt)" = carol ] ||
  fail "carol's file is gone or changed"
none_left "dave's folder"
$E rm -rf /tmp/shared
echo "  failed naming dave's folder; the folder and carol's file stay, the roll-back says it did not finish"

echo "== a \"..\" part"
run 2 'holds the part ".."' "dot dot" $inst --headless --accept-licence --no-tray --install-dir "/opt/new one/../orv"
! $E test -e "/opt/new one" && ! $E test -e /opt/orv || fail "dot dot: a folder was made"
none_left "dot dot"
echo "  refused with code 2, nothing made"
echo "e2e: no link at the data folder led root outside it"
