#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn): root takes no file
# from an ordinary user.
# - Root runs the single file from a download folder of an ordinary user, who swaps it, once the unpack
#   began, for a link to a file only root may read or for a script of their own (early, while the program
#   files are copied, and late: the run is held just before the menu step until the swap is done): the copy
#   the install keeps is byte for byte the file that started, or
#   the install refuses with a clear message; 'orvane uninstall' never runs the user's script.
# - A user with a password-less sudo rule starts the installer at a terminal with a locale, a terminal
#   type, an X authority and a runtime folder that all name files of theirs: the elevated run's own
#   environment, read from that process, holds none of them.
#   linux_hostile_user.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root with sudo to reuse)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_need_tools
[ -x "$1/orvane-installer" ] || { echo "no assembled payload in $1: build the orvane_payload target first" >&2; exit 1; }
dist=$(realpath "$1")
root=${2:-}
work=$(mktemp -d /var/tmp/orvane-e2e-hostile-XXXXXX)
if [ -z "$root" ]; then
  root="$work/root"
  e2e_bootstrap "$root" sudo
fi
[ -x "$root/usr/bin/sudo" ] || { echo "FAILED: the root $root has no sudo" >&2; exit 1; }
mkdir "$work/release"
cp "$dist/orvane-installer" "$work/release/"
cp "$(dirname "$0")/pty_run.py" "$work/release/"
trap e2e_shutdown EXIT
E_ENV="TERM=dumb" e2e_boot "$root" orvane-e2e-hostile

fail() { echo "FAILED: $*" >&2; $E tail -30 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
check() { local what=$1; shift; $E "$@" >/dev/null 2>&1 || fail "$what"; }

# dave downloads the installer into a folder of his own and has a script ready; carol may use sudo
# without a password.
$E sh -c 'echo "127.0.1.1 $(hostname)" >>/etc/hosts && useradd -m -s /bin/sh dave && useradd -m -s /bin/sh carol &&
  printf "carol ALL=(ALL:ALL) NOPASSWD: ALL\n" >/etc/sudoers.d/e2e && chmod 0440 /etc/sudoers.d/e2e &&
  visudo -c >/dev/null' || fail "could not set up the users"
$E runuser -u dave -- sh -c 'mkdir ~/dl && cp /tmp/dist/orvane-installer ~/dl/ && chmod 0755 ~/dl/orvane-installer &&
  printf "#!/bin/sh\ntouch /tmp/dave-was-root\nexit 0\n" >~/evil && chmod 0755 ~/evil' || fail "no download folder"

# A systemctl ahead of the real one on the installer's PATH that, while /tmp/orvane-e2e-hold exists, holds
# the run at enabling the service (near the end of the step before the menu step) until /tmp/orvane-e2e-swapped
# shows: a late swap that no timing can miss.
hold_late() {
  $E sh -c 'printf "%s\n" "#!/bin/sh" \
    "if [ \"\$1 \$2\" = \"enable orvane.service\" ] && [ -e /tmp/orvane-e2e-hold ]; then" \
    "  : >/tmp/orvane-e2e-held" \
    "  for _ in \$(seq 6000); do [ -e /tmp/orvane-e2e-swapped ] && break; sleep 0.01; done" \
    "fi" "exec /usr/bin/systemctl \"\$@\"" >/usr/sbin/systemctl && chmod 0755 /usr/sbin/systemctl &&
    : >/tmp/orvane-e2e-hold' || fail "could not put the holding systemctl in place"
}
release_late() { $E rm -f /usr/sbin/systemctl /tmp/orvane-e2e-hold /tmp/orvane-e2e-held /tmp/orvane-e2e-swapped; }

# round KIND WHEN: root installs from dave's folder while dave swaps the file (KIND: link or script) once
# the unpack folder shows (WHEN: 0 at once, "copy" once the program folder is being filled, "late" while
# the run is held just before the menu step).
round() {
  local kind=$1 when=$2 rc out swapper
  $E sh -c '! ls -d /tmp/orvane-installer-* >/dev/null 2>&1' || fail "an unpack folder of an earlier run is left"
  if [ "$when" = late ]; then hold_late; fi
  $E runuser -u dave -- sh -c '
    for _ in $(seq 6000); do ls -d /tmp/orvane-installer-* >/dev/null 2>&1 && break; sleep 0.005; done
    case $2 in
      copy) for _ in $(seq 6000); do [ -d /opt/orvane/app ] && break; sleep 0.005; done;;
      late) for _ in $(seq 6000); do [ -e /tmp/orvane-e2e-held ] && break; sleep 0.01; done;;
    esac
    cd ~/dl && mv orvane-installer aside
    if [ "$1" = link ]; then ln -s /etc/shadow orvane-installer; else cp ~/evil orvane-installer; fi
    ls -d /tmp/orvane-installer-* >/dev/null 2>&1 || exit 1
    if [ "$2" = late ]; then [ -e /tmp/orvane-e2e-held ] || exit 1; : >/tmp/orvane-e2e-swapped; fi' \
    sh "$kind" "$when" &
  swapper=$!
  set +e
  out=$($E /home/dave/dl/orvane-installer --headless --accept-licence --no-tray 2>&1)
  rc=$?
  set -e
  if [ "$when" = late ]; then release_late; fi
  wait "$swapper" || fail "$kind/$when: the swap did not happen while the run went on"
  if [ "$rc" = 0 ]; then
    $E cmp -s /opt/orvane/orvane-installer /tmp/dist/orvane-installer ||
      fail "$kind/$when: the kept copy is not the installer that started"
    [ "$($E stat -c '%a %U' /opt/orvane/orvane-installer)" = "755 root" ] || fail "$kind/$when: the kept copy's mode"
    echo "  $kind/$when: the kept copy is the file that started"
  else
    grep -q "is no longer the program that runs" <<<"$out" || { echo "$out" >&2; fail "$kind/$when: exit $rc"; }
    echo "  $kind/$when: refused"
  fi
  set +e
  out=$($E /usr/local/bin/orvane uninstall --headless --remove-data 2>&1)
  rc=$?
  set -e
  if $E test -e /usr/local/bin/orvane || [ "$rc" != 0 ]; then
    echo "$out" >&2
    fail "$kind/$when: the uninstall through the command wrapper exited with $rc"
  fi
  $E test -e /tmp/dave-was-root && fail "$kind/$when: 'orvane uninstall' ran dave's script as root"
  $E runuser -u dave -- sh -c 'cd ~/dl && rm -f orvane-installer && mv aside orvane-installer' || fail "no way back"
}

echo "== root installs from a folder of an ordinary user, who swaps the file"
for kind in link script; do
  for when in 0 copy late; do round "$kind" "$when"; done
done

echo "== the elevated run's own environment, through real sudo"
$E sh -c 'for _ in $(seq 12000); do
    for p in $(pgrep -u 0 -f "^/tmp/dist/orvane-installer"); do
      if tr "\0" "\n" <"/proc/$p/environ" 2>/dev/null | grep -qx ORVANE_INSTALLER_ELEVATED=1; then
        tr "\0" "\n" <"/proc/$p/environ" >/tmp/elevated.env && exit 0
      fi
    done
    sleep 0.005
  done; exit 1' &
watcher=$!
set +e
out=$($E python3 /tmp/dist/pty_run.py runuser -u carol -- env LANG=/home/carol/loc LC_MESSAGES=../../x \
  TERM=/home/carol/t XAUTHORITY=/home/carol/../x XDG_RUNTIME_DIR=/home/carol \
  /tmp/dist/orvane-installer --headless --accept-licence --no-tray 2>&1)
rc=$?
set -e
wait "$watcher" || { echo "$out" >&2; fail "the elevated run was never seen"; }
[ "$rc" = 0 ] || { echo "$out" >&2; fail "carol's install exited with $rc"; }
check "the elevated run knew who started it" sh -c 'id -nG carol | grep -qw orvane'
$E cat /tmp/elevated.env | sed 's/^/  [elevated] /'
for name in LANG LC_MESSAGES TERM XAUTHORITY XDG_RUNTIME_DIR; do
  $E grep -q "^$name=" /tmp/elevated.env && fail "$name reached the elevated run"
done
$E grep -qx "PATH=/usr/sbin:/usr/bin:/sbin:/bin" /tmp/elevated.env || fail "the elevated run has another PATH"
$E /tmp/dist/orvane-installer --headless --action uninstall --remove-data >/dev/null || fail "uninstall exited with $?"
echo "e2e: no file of an ordinary user reached root"
