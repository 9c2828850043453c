#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn): the single-file
# installer started by ordinary users in a pseudo-terminal. Answers that fail their checks end the run
# before anyone is asked for a password; a user who may not use sudo gets exit code 3 and the message; a
# user who may use sudo types the password at sudo's prompt, and the install completes with the relative
# option paths meaning what they meant in the folder the user started from, although sudo starts the
# elevated run in "/".
#   linux_user_install.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root with sudo to reuse)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_need_tools
[ -x "$1/orvane-installer" ] || { echo "no assembled payload in $1: build the orvane_payload target first" >&2; exit 1; }
dist=$(realpath "$1")
root=${2:-}
work=$(mktemp -d /var/tmp/orvane-e2e-user-XXXXXX)
if [ -z "$root" ]; then
  root="$work/root"
  e2e_bootstrap "$root" sudo
fi
[ -x "$root/usr/bin/sudo" ] || { echo "FAILED: the root $root has no sudo" >&2; exit 1; }
mkdir "$work/release"
cp "$dist/orvane-installer" "$work/release/"
cp "$(dirname "$0")/pty_run.py" "$work/release/"
trap e2e_shutdown EXIT
E_ENV="TERM=dumb" e2e_boot "$root" orvane-e2e-user

fail() { echo "FAILED: $*" >&2; exit 1; }
check() { local what=$1; shift; $E "$@" >/dev/null 2>&1 || fail "$what"; }

# alice may use sudo with her password; bob has a password but no sudo rights. sudo starts what it runs
# in "/", as pkexec does, so a relative path handed on unchanged would name another file.
$E sh -c 'echo "127.0.1.1 $(hostname)" >>/etc/hosts && useradd -m -s /bin/sh alice && useradd -m -s /bin/sh bob &&
  printf "alice:alice-pw\nbob:bob-pw\n" | chpasswd &&
  printf "Defaults runcwd=/\nalice ALL=(ALL:ALL) ALL\n" >/etc/sudoers.d/e2e && chmod 0440 /etc/sudoers.d/e2e &&
  visudo -c >/dev/null' || fail "could not set up the users"
# What a user's run in their own work folder looks like: the answers file and the log named relatively.
for u in alice bob; do
  $E runuser -u $u -- sh -c "mkdir ~/work && printf 'port = 8123\n' >~/work/answers.toml" || fail "no work folder for $u"
done
# run USER PASSWORD ARGS...: the installer started by USER in ~/work inside a pseudo-terminal; PASSWORD is
# typed at each sudo prompt. Sets out (everything the terminal showed) and rc.
run() {
  local u=$1 pw=$2; shift 2
  set +e
  out=$($E E2E_PASSWORD="$pw" python3 /tmp/dist/pty_run.py runuser -u "$u" -- \
    sh -c 'cd ~/work && exec /tmp/dist/orvane-installer "$@"' sh "$@" 2>&1)
  rc=$?
  set -e
  printf '%s\n' "$out" | sed "s/^/  [$u] /"
}

echo "== answers that fail their checks end the run before sudo asks"
run alice alice-pw --headless --accept-licence --no-tray --port 99999
[ "$rc" = 2 ] || fail "bad answers ended with $rc, not 2"
case $out in *"password for"*) fail "sudo asked for a password although the answers were bad";; esac

echo "== a user who may not use sudo"
run bob bob-pw --headless --accept-licence --no-tray --ans answers.toml
[ "$rc" = 3 ] || fail "a refused user ended with $rc, not 3"
case $out in *"Your account may not use sudo on this computer."*) ;; *) fail "the refusal message is missing";; esac
$E test -e /etc/systemd/system/orvane.service && fail "a refused user's run installed something"

echo "== a user who may use sudo"
run alice alice-pw --headless --accept-licence --no-tray --ans answers.toml --lo=install.log
[ "$rc" = 0 ] || fail "the install as alice ended with $rc"
case $out in *"password for alice"*) ;; *) fail "sudo did not ask alice for her password in the terminal";; esac
check "the unit is written" test -f /etc/systemd/system/orvane.service
check "the unit is enabled" systemctl is-enabled orvane.service
check "the log went where alice named it" test -s /home/alice/work/install.log
$E test -e /install.log && fail "the log went to the elevated run's working folder"
check "alice's answers file was read" grep -q '8123' /var/lib/orvane/config.toml
check "the log is the elevated run's" grep -q 'Orvane installer .*: install' /home/alice/work/install.log
check "the elevated run knew who started it" sh -c 'id -nG alice | grep -qw orvane'
# What the scenario rests on: sudo really starts what it runs in "/", not in alice's folder.
where=$($E runuser -u alice -- sh -c 'cd ~/work && echo alice-pw | sudo -S -k -p "" pwd' 2>/dev/null) || true
[ "$where" = / ] || fail "sudo ran its command in '$where', not in /: the scenario shows nothing"

echo "== uninstall"
$E /tmp/dist/orvane-installer --headless --action uninstall --remove-data || fail "uninstall exited with $?"
$E test -e /etc/systemd/system/orvane.service && fail "the unit is still there"
echo "e2e: ordinary users' runs passed"
