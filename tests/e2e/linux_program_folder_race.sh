#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn): a program folder that
# does not exist yet in /tmp passes the plan's check, and an ordinary user makes it (or a folder above it,
# or a link at its name) before the copy. The run is held after its plan at the first `id -u orvane` (the
# rollback's snapshot, before any step) through an `id` put ahead of the real one on the installer's fixed
# PATH, until the user is done. The install fails naming the user's folder, rolls back, and nothing of
# root's lands in it; with nothing planted the same install goes through.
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

# Holds the run once, at the first `id -u orvane`, while /tmp/orvane-e2e-hold exists.
hold() {
  $E sh -c 'printf "%s\n" "#!/bin/sh" \
    "if [ \"\$1 \$2\" = \"-u orvane\" ] && [ -e /tmp/orvane-e2e-hold ]; then" \
    "  rm -f /tmp/orvane-e2e-hold; : >/tmp/orvane-e2e-held" \
    "  for _ in \$(seq 6000); do [ -e /tmp/orvane-e2e-planted ] && break; sleep 0.01; done" \
    "fi" "exec /usr/bin/id \"\$@\"" >/usr/sbin/id && chmod 0755 /usr/sbin/id && : >/tmp/orvane-e2e-hold' ||
    fail "could not put the holding id in place"
}
release() { $E rm -f /usr/sbin/id /tmp/orvane-e2e-hold /tmp/orvane-e2e-held /tmp/orvane-e2e-planted; }

# round NAME INSTALL PLANT NAMED: root installs into INSTALL while dave, once the run is held, runs PLANT;
# the refusal names NAMED (empty: nothing planted, the install must go through).
round() {
  local name=$1 install=$2 plant=$3 named=$4 rc out planter
  hold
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
  grep -qF "the program folder $install is not safe for a service that root runs: $named belongs to dave (1000)" \
    <<<"$out" || { echo "$out" >&2; fail "$name: the failure does not name $named"; }
  grep -qF "Rolling back" <<<"$out" || { echo "$out" >&2; fail "$name: no rollback"; }
  # Nothing of root's in dave's folders, nothing of the install left on the system.
  local left
  left=$($E find /tmp/orv /tmp/mid /home/dave -user root 2>/dev/null || true)
  [ -z "$left" ] || fail "$name: root left files in the user's folders: $left"
  for f in /etc/systemd/system/orvane.service /usr/local/bin/orvane /opt/orvane; do
    ! $E test -e "$f" || fail "$name: $f is left"
  done
  ! $E id orvane >/dev/null 2>&1 || fail "$name: the service account is left"
  $E runuser -u dave -- sh -c "$5" || fail "$name: the user's plant is not as they left it"
  $E rm -rf /tmp/orv /tmp/mid /home/dave/target
  echo "  $name: failed naming $named, rolled back, nothing of root's in it"
}

echo "== an ordinary user makes the program folder, or a folder above it, once the plan was checked"
round "the program folder" /tmp/orv 'mkdir /tmp/orv' /tmp/orv \
  'test -O /tmp/orv && test -z "$(ls -A /tmp/orv)"'
round "a folder above it" /tmp/mid/orv 'mkdir /tmp/mid' /tmp/mid \
  'test -O /tmp/mid && test -z "$(ls -A /tmp/mid)"'
round "a link at the program folder's name" /tmp/orv 'ln -s ~/target /tmp/orv' /tmp/orv \
  'test -L /tmp/orv && test -z "$(ls -A ~/target)"'
round "nothing planted" /tmp/mid/orv 'true' ""
echo "e2e: no program folder an ordinary user made received root's files"
