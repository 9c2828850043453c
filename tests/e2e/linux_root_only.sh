#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn): root starts only what
# root alone can change, and sudo's refusals end with the command to type.
# - sudoers rules that name the installer by its path (without a password, and with one): the installer
#   started by that user at a terminal ends with exit code 3 and the command that rule allows, which then
#   installs; sudo's own "not allowed to execute" never shows.
# - The lock held by an elevated run: a second run names the holder by its program, not by the
#   descriptor the elevated run was started through.
# - After an administrator gives the program folder to dave: 'orvane uninstall' as root, the kept installer
#   started as root, and a repair each refuse with exit code 2, naming the folder, its owner and the
#   command that mends it; dave's replacement of the kept installer never runs. Mended, the uninstall runs.
#   linux_root_only.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root with sudo to reuse)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_start "$1" "${2:-}" sudo orvane-e2e-root-only "$(dirname "$0")/pty_run.py"
[ -x "$root/usr/bin/sudo" ] || { echo "FAILED: the root $root has no sudo" >&2; exit 1; }

fail() { echo "FAILED: $*" >&2; $E tail -20 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
check() { local what=$1; shift; $E "$@" >/dev/null 2>&1 || fail "$what"; }
# run USER PASSWORD COMMAND...: COMMAND started by USER in a pseudo-terminal, PASSWORD typed at each sudo
# prompt. Sets out (everything the terminal showed) and rc.
run() {
  local u=$1 pw=$2; shift 2
  set +e
  out=$($E E2E_PASSWORD="$pw" python3 /tmp/dist/pty_run.py runuser -u "$u" -- "$@" 2>&1)
  rc=$?
  set -e
  printf '%s\n' "$out" | sed "s/^/  [$u] /"
}
# as_root COMMAND...: COMMAND run by root. Sets out and rc.
as_root() {
  set +e
  out=$($E "$@" 2>&1)
  rc=$?
  set -e
  printf '%s\n' "$out" | sed 's/^/  [root] /'
}
has() { case $out in *"$1"*) ;; *) fail "$2";; esac; }
lacks() { case $out in *"$1"*) fail "$2";; esac; }

# The installer where an administrator keeps it; dave may run it as root without a password, erin with
# hers, carol anything.
$E sh -c 'echo "127.0.1.1 $(hostname)" >>/etc/hosts && mkdir -m 0755 /opt/inst &&
  cp /tmp/dist/orvane-installer /opt/inst/ && chmod 0755 /opt/inst/orvane-installer &&
  for u in dave erin carol; do useradd -m -s /bin/sh $u; done && printf "erin:erin-pw\n" | chpasswd &&
  printf "%s\n" "dave ALL=(root) NOPASSWD: /opt/inst/orvane-installer" "erin ALL=(root) /opt/inst/orvane-installer" \
    "carol ALL=(ALL:ALL) NOPASSWD: ALL" >/etc/sudoers.d/e2e && chmod 0440 /etc/sudoers.d/e2e &&
  visudo -c >/dev/null' || fail "could not set up the users"
args="--headless --accept-licence --no-tray"

echo "== a sudoers rule by path, without a password: exit 3 and the command it allows"
run dave "" /opt/inst/orvane-installer $args
[ "$rc" = 3 ] || fail "the run ended with $rc, not 3"
has "sudo /opt/inst/orvane-installer $args" "the command to type is missing"
lacks "not allowed to execute" "sudo's own refusal showed"
lacks "password for" "sudo asked for a password for a run it refuses"
$E test -e /etc/systemd/system/orvane.service && fail "the refused run installed something"

echo "== a sudoers rule by path, with a password: exit 3 once the password is typed"
run erin erin-pw /opt/inst/orvane-installer $args
[ "$rc" = 3 ] || fail "the run ended with $rc, not 3"
has "sudo /opt/inst/orvane-installer $args" "the command to type is missing"
lacks "not allowed to execute" "sudo's own refusal showed"

echo "== the command it gives installs"
run dave "" sudo /opt/inst/orvane-installer $args
[ "$rc" = 0 ] || fail "the command to type ended with $rc"
check "the install is there" test -f /opt/orvane/install.json

echo "== the lock an elevated run holds names its program"
# A systemctl ahead of the real one that holds carol's repair at its restart of the service until released.
$E sh -c 'printf "%s\n" "#!/bin/sh" \
  "if [ \"\$1 \$2\" = \"restart orvane.service\" ] && [ -e /tmp/e2e-hold ]; then" \
  "  : >/tmp/e2e-held; for _ in \$(seq 6000); do [ -e /tmp/e2e-hold ] || break; sleep 0.01; done" \
  "fi" "exec /usr/bin/systemctl \"\$@\"" >/usr/sbin/systemctl && chmod 0755 /usr/sbin/systemctl && : >/tmp/e2e-hold' ||
  fail "could not put the holding systemctl in place"
$E python3 /tmp/dist/pty_run.py runuser -u carol -- /opt/inst/orvane-installer --headless --accept-licence --action repair \
  >"$work/carol.out" 2>&1 &
carol=$!
for _ in $(seq 3000); do $E test -e /tmp/e2e-held && break; sleep 0.1; done
$E test -e /tmp/e2e-held || { cat "$work/carol.out"; fail "carol's elevated repair never reached the service restart"; }
as_root /opt/inst/orvane-installer --headless --accept-licence --action repair
$E rm -f /tmp/e2e-hold
wait "$carol" || { cat "$work/carol.out"; fail "carol's repair failed"; }
$E rm -f /usr/sbin/systemctl /tmp/e2e-held
[ "$rc" = 1 ] || fail "the second run ended with $rc, not 1"
has "Another run of the installer (process " "the lock refusal is missing"
printf '%s\n' "$out" | grep -Eq 'process [0-9]+, orvane-installer\)' || fail "the holder is not named by its program"

echo "== the program folder given to dave"
$E chown dave /opt/orvane
mend="chown root:root /opt/orvane"
as_root /usr/local/bin/orvane uninstall --headless
[ "$rc" = 2 ] || fail "'orvane uninstall' ended with $rc, not 2"
has "/opt/orvane/orvane-installer was not started: /opt/orvane belongs to dave (" "the wrapper does not name the folder and its owner"
has "$mend" "the wrapper does not name the command that mends it"
check "nothing was uninstalled" test -f /etc/systemd/system/orvane.service

as_root /opt/orvane/orvane-installer --headless --action uninstall
[ "$rc" = 2 ] || fail "the kept installer's start ended with $rc, not 2"
has "/opt/orvane belongs to dave (" "the kept installer does not name the folder and its owner"
has "$mend" "the kept installer does not name the command that mends it"

as_root /opt/inst/orvane-installer --headless --accept-licence --action repair
[ "$rc" = 2 ] || fail "the repair ended with $rc, not 2"
has "$mend" "the repair's refusal does not say what to change"
lacks "Choose a folder" "the repair's refusal says to choose another folder for the install"

echo "== dave's own program in place of the kept installer"
$E runuser -u dave -- sh -c 'printf "#!/bin/sh\ntouch /tmp/dave-was-root\n" >/opt/orvane/mine &&
  chmod 0755 /opt/orvane/mine && mv -f /opt/orvane/mine /opt/orvane/orvane-installer' || fail "dave could not swap it"
as_root /usr/local/bin/orvane uninstall --headless
[ "$rc" = 2 ] || fail "'orvane uninstall' ended with $rc, not 2"
$E test -e /tmp/dave-was-root && fail "root ran dave's program"
# The folder mended, dave's file is what is left to mend.
$E chown root:root /opt/orvane
as_root /usr/local/bin/orvane uninstall --headless
[ "$rc" = 2 ] || fail "'orvane uninstall' of dave's file ended with $rc, not 2"
has "/opt/orvane/orvane-installer belongs to dave (" "the wrapper does not name dave's file"
has "chown root:root /opt/orvane/orvane-installer" "the wrapper does not name the command that mends the file"
$E test -e /tmp/dave-was-root && fail "root ran dave's program"

echo "== mended, the uninstall runs"
$E rm -f /opt/orvane/orvane-installer
$E /opt/inst/orvane-installer --headless --accept-licence --action repair >/dev/null 2>&1 || fail "the repair ended with $?"
$E /usr/local/bin/orvane uninstall --headless --remove-data >/dev/null 2>&1 || fail "'orvane uninstall' ended with $?"
$E test -e /etc/systemd/system/orvane.service && fail "the unit is still there"
$E test -e /tmp/dave-was-root && fail "root ran dave's program"
echo "e2e: root ran only root's programs"
