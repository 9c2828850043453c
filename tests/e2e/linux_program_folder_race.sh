#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn): a program folder that
# does not exist yet in /srv/shared (root's, 0755) passes the plan's check; the folder is then opened to
# everyone (sticky, as /tmp) and an ordinary user makes the program folder (or a folder above it, or a link
# at its name) before the copy. The run is held after its plan at the first `id -u orvane` (the rollback's
# snapshot, before any step) through an `id` put ahead of the real one on the installer's fixed PATH, which
# opens the folder, until the user is done. The install fails naming the opened folder, rolls back, and
# nothing of root's lands in the user's folder; with nothing opened or planted the same install goes through.
#   linux_program_folder_race.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root to reuse)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_need_tools
[ -x "$1/orvane-installer" ] || { echo "no assembled payload in $1: build the orvane_payload target first" >&2; exit 1; }
dist=$(realpath "$1")
root=${2:-}
work=$(mktemp -d /var/tmp/orvane-e2e-race-XXXXXX)
if [ -z "$root" ]; then
  root="$work/root"
  e2e_bootstrap "$root" ""
fi
mkdir "$work/release"
cp "$dist/orvane-installer" "$work/release/"
trap e2e_shutdown EXIT
E_ENV="TERM=dumb" e2e_boot "$root" orvane-e2e-race

fail() { echo "FAILED: $*" >&2; $E tail -30 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
$E useradd -m -u 1000 -s /bin/sh dave || fail "could not make dave"

$E mkdir -m 0755 /srv/shared
# Holds the run once, at the first `id -u orvane`, while /tmp/orvane-e2e-hold exists; opens /srv/shared to
# everyone there when asked to ($1: open).
hold() {
  local open=${1:-}
  [ "$open" != open ] || open="chmod 1777 /srv/shared;"
  $E sh -c 'printf "%s\n" "#!/bin/sh" \
    "if [ \"\$1 \$2\" = \"-u orvane\" ] && [ -e /tmp/orvane-e2e-hold ]; then" \
    "  rm -f /tmp/orvane-e2e-hold; $0 : >/tmp/orvane-e2e-held" \
    "  for _ in \$(seq 6000); do [ -e /tmp/orvane-e2e-planted ] && break; sleep 0.01; done" \
    "fi" "exec /usr/bin/id \"\$@\"" >/usr/sbin/id && chmod 0755 /usr/sbin/id && : >/tmp/orvane-e2e-hold' "$open" ||
    fail "could not put the holding id in place"
}
release() { $E rm -f /usr/sbin/id /tmp/orvane-e2e-hold /tmp/orvane-e2e-held /tmp/orvane-e2e-planted; }

# round NAME INSTALL PLANT NAMED: root installs into INSTALL while dave, once the run is held, runs PLANT;
# the refusal names NAMED (empty: nothing planted, the install must go through).
round() {
  local name=$1 install=$2 plant=$3 named=$4 rc out planter
  hold "$([ -n "$named" ] && echo open)"
  $E runuser -u dave -- sh -c '
    for _ in $(seq 6000); do [ -e /tmp/orvane-e2e-held ] && break; sleep 0.01; done
    [ -e /tmp/orvane-e2e-held ] || exit 1
    mkdir -p ~/target && eval "$1" && : >/tmp/orvane-e2e-planted' sh "$plant" &
  planter=$!
  set +e
  out=$($E /tmp/dist/orvane-installer --headless --accept-licence --no-tray --install-dir "$install" 2>&1)
  rc=$?
  set -e
  release
  wait "$planter" || fail "$name: the user's plant did not happen while the run was held"
  if [ -z "$named" ]; then
    [ "$rc" = 0 ] || { echo "$out" >&2; fail "$name: the install exited with $rc"; }
    [ "$($E stat -c '%U %a' "$install")" = "root 755" ] || fail "$name: the program folder is not root's"
    $E /usr/local/bin/orvane uninstall --headless --remove-data >/dev/null 2>&1 || fail "$name: the uninstall failed"
    echo "  $name: installed into a folder root made"
    return
  fi
  [ "$rc" = 1 ] || { echo "$out" >&2; fail "$name: the install exited with $rc"; }
  grep -qF "the program folder $install is not safe for a service that root runs: $named may be written to by other users" \
    <<<"$out" || { echo "$out" >&2; fail "$name: the failure does not name $named"; }
  grep -qF "Rolling back" <<<"$out" || { echo "$out" >&2; fail "$name: no rollback"; }
  # Nothing of root's in dave's folders, nothing of the install left on the system.
  local left
  left=$($E find /srv/shared/orv /srv/shared/mid /home/dave -user root 2>/dev/null || true)
  [ -z "$left" ] || fail "$name: root left files in the user's folders: $left"
  for f in /etc/systemd/system/orvane.service /usr/local/bin/orvane /opt/orvane; do
    ! $E test -e "$f" || fail "$name: $f is left"
  done
  ! $E id orvane >/dev/null 2>&1 || fail "$name: the service account is left"
  $E runuser -u dave -- sh -c "$5" || fail "$name: the user's plant is not as they left it"
  $E rm -rf /srv/shared/orv /srv/shared/mid /home/dave/target
  $E chmod 0755 /srv/shared
  echo "  $name: failed naming $named, rolled back, nothing of root's in it"
}

echo "== an ordinary user makes the program folder, or a folder above it, once the plan was checked"
round "the program folder" /srv/shared/orv 'mkdir /srv/shared/orv' /srv/shared \
  'test -O /srv/shared/orv && test -z "$(ls -A /srv/shared/orv)"'
round "a folder above it" /srv/shared/mid/orv 'mkdir /srv/shared/mid' /srv/shared \
  'test -O /srv/shared/mid && test -z "$(ls -A /srv/shared/mid)"'
round "a link at the program folder's name" /srv/shared/orv 'ln -s ~/target /srv/shared/orv' /srv/shared \
  'test -L /srv/shared/orv && test -z "$(ls -A ~/target)"'
round "nothing planted" /srv/shared/mid/orv 'true' ""
echo "e2e: no program folder an ordinary user made received root's files"
