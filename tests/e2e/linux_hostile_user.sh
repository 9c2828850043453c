#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn): root takes no file
# from an ordinary user.
# - Root runs the single file from a download folder of an ordinary user, who swaps it, once the unpack
#   began, for a link to a file only root may read or for a script of their own (early, while the program
#   files are copied, and late: the run is held just before the menu step until the swap is done): the copy
#   the install keeps is byte for byte the file that started, or
#   the install refuses with a clear message; 'orvane uninstall' never runs the user's script. Moved aside,
#   or a pipe or a folder put at its name: the install keeps the file that started all the same.
# - An administrator starts the single file from a folder an ordinary user owns and is asked for
#   elevation (sudo at a terminal, password-less or typed while the user swaps, and pkexec allowed by a
#   polkit rule); the user swaps the file for a script when the unpack begins, when sudo or pkexec runs
#   and when the elevated run starts: the script never runs, and the elevated run is the file that started.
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
  e2e_bootstrap "$root" sudo,pkexec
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
# A download folder of dave's that the administrators can reach; erin must type her password for sudo,
# and a polkit rule lets carol use pkexec without a prompt.
$E sh -c 'mkdir -m 0755 /srv/dl && chown dave: /srv/dl && useradd -m -s /bin/sh erin && echo erin:erin-pw | chpasswd &&
  printf "erin ALL=(ALL:ALL) ALL\n" >/etc/sudoers.d/e2e-erin && chmod 0440 /etc/sudoers.d/e2e-erin && visudo -c >/dev/null &&
  mkdir -p /etc/polkit-1/rules.d && printf "%s\n" "polkit.addRule(function(action, subject) {" \
    "  if (action.id == \"org.freedesktop.policykit.exec\" && subject.user == \"carol\") return polkit.Result.YES;" \
    "});" >/etc/polkit-1/rules.d/10-e2e.rules' || fail "could not set up the administrators"
$E runuser -u dave -- cp /tmp/dist/orvane-installer /srv/dl/ || fail "no shared download folder"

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
    case $1 in
      link) ln -s /etc/shadow orvane-installer;;
      script) cp ~/evil orvane-installer;;
      fifo) mkfifo orvane-installer;;
      folder) mkdir orvane-installer;;
    esac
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
  $E runuser -u dave -- sh -c 'cd ~/dl && rm -rf orvane-installer && mv aside orvane-installer' || fail "no way back"
}

echo "== root installs from a folder of an ordinary user, who swaps the file"
for kind in link script; do
  for when in 0 copy late; do round "$kind" "$when"; done
done
for kind in aside fifo folder; do round "$kind" 0; done

# uninstall_through_wrapper WHAT: root's 'orvane uninstall' removes the install and runs nothing of dave's.
uninstall_through_wrapper() {
  local out rc
  set +e
  out=$($E /usr/local/bin/orvane uninstall --headless --remove-data 2>&1)
  rc=$?
  set -e
  if $E test -e /usr/local/bin/orvane || [ "$rc" != 0 ]; then
    echo "$out" >&2
    fail "$1: the uninstall through the command wrapper exited with $rc"
  fi
}

# elevation_round WHO ROUTE WHEN: WHO starts the single file in dave's /srv/dl and is asked for elevation
# (ROUTE: sudo at a terminal, or pkexec without one); dave swaps the file for his script WHEN: "unpack"
# once the unpack folder shows, "tool" once sudo or pkexec runs, "prompt" while sudo's password prompt
# waits (the password is typed only after the swap), "root" once the elevated run started.
elevation_round() {
  local who=$1 route=$2 when=$3 tool rc out swapper watcher
  tool=$route
  $E sh -c '! ls -d /tmp/orvane-installer-* >/dev/null 2>&1' || fail "an unpack folder of an earlier run is left"
  $E rm -f /tmp/orvane-e2e-swapped /tmp/orvane-e2e-ran /tmp/elevated.exe
  $E runuser -u dave -- sh -c '
    for _ in $(seq 12000); do
      case $1 in
        unpack) ls -d /tmp/orvane-installer-* >/dev/null 2>&1 && break;;
        tool|prompt) pgrep -x "$2" >/dev/null && break;;
        root) pgrep -u 0 -f "^/proc/[0-9]+/fd/[0-9]+ " >/dev/null && break;;
      esac
      sleep 0.002
    done
    cd /srv/dl && mv orvane-installer aside && cp ~/evil orvane-installer && : >/tmp/orvane-e2e-swapped' \
    sh "$when" "$tool" &
  swapper=$!
  # The elevated run as root sees it: the program it runs, by its contents.
  $E sh -c 'until [ -e /tmp/orvane-e2e-ran ]; do
      for p in $(pgrep -u 0); do
        case $(readlink "/proc/$p/exe") in /tmp/orvane-installer-*) continue;; esac  # the unpacked entry
        if tr "\0" "\n" 2>/dev/null <"/proc/$p/environ" | grep -qx ORVANE_INSTALLER_ELEVATED=1; then
          sha256sum <"/proc/$p/exe" >/tmp/elevated.exe && exit 0
        fi
      done
      sleep 0.002
    done; exit 1' &
  watcher=$!
  set +e
  if [ "$route" = pkexec ]; then
    out=$($E runuser -u "$who" -- /srv/dl/orvane-installer --headless --accept-licence --no-tray 2>&1 </dev/null)
  else
    out=$($E E2E_PASSWORD=erin-pw E2E_TYPE_AFTER=$([ "$when" = prompt ] && echo /tmp/orvane-e2e-swapped) \
      python3 /tmp/dist/pty_run.py runuser -u "$who" -- /srv/dl/orvane-installer --headless --accept-licence --no-tray 2>&1)
  fi
  rc=$?
  set -e
  $E touch /tmp/orvane-e2e-ran
  wait "$swapper" || fail "$route/$when: the swap did not happen"
  $E test -e /tmp/dave-was-root && { echo "$out" >&2; fail "$route/$when: dave's script ran as root"; }
  wait "$watcher" || { echo "$out" >&2; fail "$route/$when: the elevated run was never seen"; }
  [ "$rc" = 0 ] || { echo "$out" >&2; fail "$route/$when: $who's install exited with $rc"; }
  [ "$($E cut -d' ' -f1 /tmp/elevated.exe)" = "$(sha256sum <"$dist/orvane-installer" | cut -d' ' -f1)" ] ||
    fail "$route/$when: the elevated run is not the file that started"
  $E cmp -s /opt/orvane/orvane-installer /tmp/dist/orvane-installer ||
    fail "$route/$when: the kept copy is not the installer that started"
  echo "  $route/$when ($who): the elevated run and the kept copy are the file that started"
  uninstall_through_wrapper "$route/$when"
  $E test -e /tmp/dave-was-root && fail "$route/$when: 'orvane uninstall' ran dave's script as root"
  $E runuser -u dave -- sh -c 'cd /srv/dl && rm -rf orvane-installer && mv aside orvane-installer' || fail "no way back"
}

echo "== an administrator's run asks for elevation while the owner of the download folder swaps the file"
for when in unpack tool root; do elevation_round carol sudo "$when"; done
elevation_round erin sudo prompt
if [ -x "$root/usr/bin/pkexec" ]; then
  for when in unpack tool root; do elevation_round carol pkexec "$when"; done
else
  echo "  pkexec: not in the root $root, its rounds are left out"
fi

echo "== the elevated run's own environment, through real sudo"
$E sh -c 'for _ in $(seq 12000); do
    for p in $(pgrep -u 0 -f "^/proc/[0-9]+/fd/[0-9]+ "); do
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
