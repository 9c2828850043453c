#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn), with the single-file
# installer of build/dist alone: one install per machine, and folders the service cannot reach.
#   - an install into a folder below /root is refused before any step (the service account cannot enter it);
#   - so are a program folder in a user's home (that user could change what root runs) and one whose path
#     holds a quote (systemd would not start the service from it); a folder root made in /home passes;
#   - an install into "/opt/My Orvane" with its data in "/srv/Orvane Data";
#   - a default-folder install then is refused headless, naming the existing install, and the wizard opens
#     on that install's welcome page (saved as a picture);
#   - the uninstall of /opt, the folder above that install, is refused with code 2 and changes nothing;
#   - the uninstall of a program folder the service no longer runs from removes only that folder (and its
#     own data): the other install keeps its unit, wrapper, rules and account, and its service runs on.
#   linux_one_install.sh DIST_DIR [ROOT [PICTURE]]   (ROOT: an existing debootstrapped root with xvfb)
# Needs root, debootstrap, systemd-container and xdotool; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_need_tools xdotool
[ -x "$1/orvane-installer" ] || { echo "no assembled payload in $1: build the orvane_payload target first" >&2; exit 1; }
dist=$(realpath "$1")
root=${2:-}
shot=${3:-}
picture=${ORVANE_PICTURE:-$dist/../tests/orvane_picture}
[ -x "$picture" ] || { echo "FAILED: no picture program at $picture (build the orvane_picture target)" >&2; exit 1; }
work=$(mktemp -d /var/tmp/orvane-e2e-one-XXXXXX)
if [ -z "$root" ]; then
  root="$work/root"
  e2e_bootstrap "$root" "xvfb,coreutils"
fi
[ -x "$root/usr/bin/Xvfb" ] || { echo "FAILED: the root $root has no Xvfb" >&2; exit 1; }
mkdir "$work/release"
cp "$dist/orvane-installer" "$work/release/"
trap e2e_shutdown EXIT
E_ENV="TERM=dumb" e2e_boot "$root" orvane-e2e-one

fail() { echo "FAILED: $*" >&2; $E tail -40 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
check() { local what=$1; shift; $E "$@" >/dev/null 2>&1 || fail "$what"; }
absent() { local what=$1; shift; ! $E test -e "$1" || fail "$what"; }
install() { $E /tmp/dist/orvane-installer --headless --accept-licence --no-tray "$@"; }
# Runs a command in the root and keeps its output in $out and its exit code in $rc.
capture() { set +e; out=$($E "$@" 2>&1); rc=$?; set -e; }
has() { grep -qF -- "$1" <<<"$out" || { echo "$out" >&2; fail "$2"; }; }
no_step_ran() { ! grep -qE '^\[1/' <<<"$out" || { echo "$out" >&2; fail "$1: a step ran"; }; }
# The payload's service program is a stand-in that ends at once: a start counts when the service's program
# runs or has ended with 0 (a folder it cannot enter ends it with 200/CHDIR instead).
service_starts() {
  $E systemctl restart orvane.service || fail "$1: the restart failed"
  local state
  for _ in $(seq 150); do
    state=$($E systemctl show -p ActiveState -p ExecMainCode -p ExecMainStatus orvane.service | sort | tr '\n' ' ')
    case $state in *ActiveState=active*|*"ExecMainCode=1 ExecMainStatus=0 "*) return 0;; esac
    sleep 0.2
  done
  $E systemctl status --no-pager orvane.service >&2 || true
  fail "$1 ($state)"
}
system_files="/etc/systemd/system/orvane.service /usr/local/bin/orvane /etc/polkit-1/rules.d/50-orvane.rules /usr/share/applications/orvane.desktop"
digest() { $E sha256sum $system_files; }

echo "== a program folder below /root: the service account cannot enter /root"
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray --install-dir /root/orv
[ "$rc" = 2 ] || { echo "$out" >&2; fail "the install into /root/orv exited with $rc"; }
has "cannot reach the program folder /root/orv: it may not enter /root" "the refusal does not name /root"
no_step_ran "the install into /root/orv"
! grep -qx "Done." <<<"$out" || fail "the refused install said Done."
absent "the refused install made its program folder" /root/orv
absent "the refused install wrote a unit" /etc/systemd/system/orvane.service
! $E id orvane >/dev/null 2>&1 || fail "the refused install made the service account"

echo "== a program folder in a user's home: root would later run what that user puts there"
$E useradd -m -u 1000 dave
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray --install-dir /home/dave/orv
[ "$rc" = 2 ] || { echo "$out" >&2; fail "the install into /home/dave/orv exited with $rc"; }
has "the program folder /home/dave/orv is not safe for a service that root runs: /home/dave belongs to dave (1000)" \
  "the refusal does not name /home/dave and its owner"
no_step_ran "the install into /home/dave/orv"
absent "the refused install made its program folder" /home/dave/orv
absent "the refused install wrote a unit" /etc/systemd/system/orvane.service
! $E id orvane >/dev/null 2>&1 || fail "the refused install made the service account"
echo "== a folder root made in the home area stays allowed, up to the refusal of the characters systemd refuses"
$E mkdir -m 0755 /home/orvane
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray --install-dir "/opt/it's"
[ "$rc" = 2 ] || { echo "$out" >&2; fail "the install into /opt/it's exited with $rc"; }
has "the program folder \"/opt/it's\" holds a single quote (')" "the refusal does not name the quote"
no_step_ran "the install into /opt/it's"
absent "the refused install made its program folder" "/opt/it's"
absent "the refused install wrote a unit" /etc/systemd/system/orvane.service
! $E id orvane >/dev/null 2>&1 || fail "the refused install made the service account"
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray --install-dir /home/orvane --dry-run
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the dry run into /home/orvane exited with $rc"; }
$E rmdir /home/orvane

echo "== an install into folders with blanks"
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray \
  --install-dir "/opt/My Orvane" --data-dir "/srv/Orvane Data"
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the install into /opt/My Orvane exited with $rc"; }
check "the launcher is in /opt/My Orvane" test -x "/opt/My Orvane/app/orvane-core"
check "the configuration is in /srv/Orvane Data" test -f "/srv/Orvane Data/config.toml"
service_starts "the service of /opt/My Orvane does not start"
before=$(digest) || fail "the system files of the install are not all there"

echo "== a default-folder install while that install exists"
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray
[ "$rc" = 2 ] || { echo "$out" >&2; fail "the default-folder install exited with $rc"; }
has "Orvane is already installed in /opt/My Orvane" "the refusal does not name the existing install"
has "--action upgrade (or --action repair) --install-dir '/opt/My Orvane'" "the refusal does not say how to upgrade it"
has "--action uninstall --install-dir '/opt/My Orvane'" "the refusal does not say how to remove it"
no_step_ran "the default-folder install"
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray --install-dir /opt/orvane --data-dir /var/lib/orvane
[ "$rc" = 2 ] || { echo "$out" >&2; fail "the install named into /opt/orvane exited with $rc"; }
has "Orvane is already installed in /opt/My Orvane" "the named install's refusal does not name the existing install"
absent "the refused install made /opt/orvane" /opt/orvane
absent "the refused install made /var/lib/orvane" /var/lib/orvane
[ "$(digest)" = "$before" ] || fail "the refused installs changed the system files"
# An upgrade that names no folder is of the machine's install.
capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray --action upgrade
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the upgrade without a folder exited with $rc"; }
absent "the upgrade without a folder made /opt/orvane" /opt/orvane
service_starts "the service does not start after the upgrade"

echo "== the wizard opens on the existing install"
$E systemd-run --unit=xvfb --quiet Xvfb :5 -screen 0 1280x800x24 -nolisten tcp -noreset || fail "no X server"
X="nsenter -t $L -n env DISPLAY=:5"
for _ in $(seq 100); do $X xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
wlog=/var/log/orvane-wizard.log
$E sh -c "DISPLAY=:5 /tmp/dist/orvane-installer --log $wlog >/tmp/wizard.out 2>&1 & echo \$! >/tmp/wizard.pid" ||
  fail "the wizard did not start"
for _ in $(seq 300); do $E grep -q 'Setup window ready' $wlog 2>/dev/null && break; sleep 0.1; done
$E grep -q 'Setup window ready' $wlog || { $E cat /tmp/wizard.out >&2; fail "no wizard window"; }
$E grep -qF "Found the install in /opt/My Orvane." $wlog || fail "the wizard did not find the install in /opt/My Orvane"
wid=$($X xdotool search --onlyvisible --name 'Orvane' 2>/dev/null | head -1 || true)
[ -n "$wid" ] || fail "no wizard window to save"
sleep 1
out_png=${shot:-$work/welcome.png}
$X "$picture" grab "$wid" "$out_png" || fail "the welcome page was not saved"
echo "welcome page: $out_png"
$E sh -c 'kill -TERM $(cat /tmp/wizard.pid); while kill -0 $(cat /tmp/wizard.pid) 2>/dev/null; do sleep 0.1; done' ||
  fail "the wizard did not end"
absent "the wizard made /opt/orvane" /opt/orvane
[ "$(digest)" = "$before" ] || fail "the wizard changed the system files"

echo "== the uninstall of the folder above the install"
capture /tmp/dist/orvane-installer --headless --action uninstall --install-dir /opt
[ "$rc" = 2 ] || { echo "$out" >&2; fail "the uninstall of /opt exited with $rc"; }
has "There is no Orvane installation in /opt, so nothing was removed." "the refusal of /opt does not say why"
[ "$(digest)" = "$before" ] || fail "the uninstall of /opt changed the install's system files"
check "the uninstall of /opt removed the program" test -x "/opt/My Orvane/app/orvane-core"
check "the uninstall of /opt removed the account" id orvane
check "the uninstall of /opt disabled the service" systemctl is-enabled orvane.service

echo "== the uninstall of a folder the service no longer runs from"
# An install left behind by an earlier installer that let a second install take over the service: a
# program folder of its own with its manifest, and its own data folder.
$E cp -a "/opt/My Orvane" /opt/orvane || fail "could not copy the program folder"
$E python3 - <<'PY' || fail "could not point the copy's manifest at its own folders"
import json
p = "/opt/orvane/install.json"
m = json.load(open(p))
m["install_dir"], m["data_dir"] = "/opt/orvane", "/var/lib/orvane"
json.dump(m, open(p, "w"), indent=2)
PY
$E mkdir -p /var/lib/orvane || fail "no data folder for the copy"
$E cp "/srv/Orvane Data/config.toml" /var/lib/orvane/ || fail "no configuration for the copy"
capture /tmp/dist/orvane-installer --headless --action uninstall --install-dir /opt/orvane --remove-data
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the uninstall of the folder left behind exited with $rc"; }
has "they belong to the install in /opt/My Orvane" "the uninstall did not say what it left and why"
absent "the folder left behind is still there" /opt/orvane
absent "its own data is still there" /var/lib/orvane
[ "$(digest)" = "$before" ] || fail "the uninstall of the folder left behind changed the other install's system files"
check "the other install's account was removed" id orvane
check "the other install's data was removed" test -f "/srv/Orvane Data/config.toml"
check "the other install's program was removed" test -x "/opt/My Orvane/app/orvane-core"
check "the other install's service is no longer enabled" systemctl is-enabled orvane.service
service_starts "the other install's service does not start"

echo "== the install itself removed through its command wrapper"
capture /usr/local/bin/orvane uninstall --headless --remove-data
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the wrapper's uninstall exited with $rc"; }
for f in $system_files "/opt/My Orvane" "/srv/Orvane Data"; do absent "$f is still there" "$f"; done
! $E id orvane >/dev/null 2>&1 || fail "the service account is still there"
echo "e2e: a folder the service cannot reach, a user's folder and a quote refused, one install per machine found and kept: passed"
