#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn), with the single-file
# installer of build/dist alone: an install into folders of the person's choosing removed again through the
# command wrapper; an uninstall pointed at a folder that holds no install; a fresh install killed with
# SIGKILL during the copy and then run again; a data folder kept by an uninstall, its config.toml edited
# by hand, installed over. One boot serves all of them.
#   linux_recovery.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root to reuse; else one is made)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_start "$1" "${2:-}" coreutils orvane-e2e-recovery

fail() { echo "FAILED: $*" >&2; $E tail -40 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
check() { local what=$1; shift; $E "$@" >/dev/null 2>&1 || fail "$what"; }
absent() { local what=$1; shift; ! $E test -e "$1" || fail "$what"; }
install() { $E /tmp/dist/orvane-installer --headless --accept-licence --no-tray "$@"; }
# Runs a command in the root and keeps its output in $out and its exit code in $rc.
capture() { set +e; out=$($E "$@" 2>&1); rc=$?; set -e; }
# The lock of the telemetry folder must be the service's to open read-write.
lock_is_the_services() {
  local owner
  owner=$($E stat -c %U:%G "$1/telemetry/.lock" 2>/dev/null || echo missing)
  [ "$owner" = orvane:orvane ] || fail "the telemetry lock in $1 is $owner, not the service account's"
}

echo "== install into folders of one's own, removed through the command wrapper"
install --install-dir /srv/ov --data-dir /srv/ovdata >"$work/custom.out" 2>&1 || fail "the custom install exited with $?"
check "the launcher is in the custom folder" test -x /srv/ov/app/orvane-core
check "the first configuration is in the custom data folder" test -f /srv/ovdata/config.toml
lock_is_the_services /srv/ovdata
check "the menu's uninstall entry names the program folder" \
  grep -qx "Exec=/srv/ov/orvane-installer --action uninstall --install-dir /srv/ov" /usr/share/applications/orvane-uninstall.desktop
capture /usr/local/bin/orvane uninstall --headless --remove-data
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the wrapper's uninstall exited with $rc"; }
grep -qx "Done." <<<"$out" || { echo "$out" >&2; fail "the wrapper's uninstall did not finish"; }
absent "the custom program folder is still there" /srv/ov
absent "the custom data folder is still there" /srv/ovdata
absent "the unit is still there" /etc/systemd/system/orvane.service
absent "the command wrapper is still there" /usr/local/bin/orvane
! $E id orvane >/dev/null 2>&1 || fail "the service account is still there"

echo "== an uninstall pointed at a folder without an install"
$E mkdir -p /srv/none
capture /tmp/dist/orvane-installer --headless --action uninstall --install-dir /srv/none
[ "$rc" != 0 ] || fail "an uninstall of nothing exited with 0"
! grep -qx "Done." <<<"$out" || { echo "$out" >&2; fail "an uninstall of nothing said Done."; }
grep -q "There is no Orvane installation in /srv/none" <<<"$out" || { echo "$out" >&2; fail "it did not say why"; }
check "the folder it was pointed at stays" test -d /srv/none
$E rmdir /srv/none

echo "== a fresh install killed during the copy, then run again"
# The single file runs the installer as its child: that child is stopped the moment the program folder's
# app folder appears, looked at, and killed as the kernel's out-of-memory killer would.
$E sh -c '/tmp/dist/orvane-installer --headless --accept-licence --no-tray >/tmp/killed.out 2>&1 & stub=$!
  child=; while [ -z "$child" ]; do child=$(pgrep -P $stub || true); done
  while [ ! -d /opt/orvane/app ]; do :; done
  kill -STOP $child; echo $child >/tmp/killed.pid; echo $stub >/tmp/stub.pid' || fail "could not start the install to kill"
check "the copy had begun" test -d /opt/orvane/app
absent "the install was stopped after the copy" /opt/orvane/install.json
absent "the install was stopped after the copy" /var/lib/orvane/config.toml
$E sh -c 'kill -KILL $(cat /tmp/killed.pid); while kill -0 $(cat /tmp/stub.pid) 2>/dev/null; do sleep 0.05; done' \
  || fail "could not kill the install"
install >"$work/again.out" 2>&1 || { cat "$work/again.out" >&2; fail "the install after the killed one exited with $?"; }
check "the install after the killed one has its manifest" test -f /opt/orvane/install.json
check "the unit is enabled" systemctl is-enabled orvane.service
absent "the earlier app folder stays" /opt/orvane/app.old
# What an install puts into its program folder is what a killed run's folder is recognised by (with the
# manifest, written last): a new name there must join that list.
entries=$($E ls -A /opt/orvane | tr '\n' ' ')
for name in $entries; do
  case $name in app|app.old|update|update-request|icon-folders.json|orvane-installer|install.json|uninstall) ;;
    *) fail "the install put $name into its program folder, which a killed run's folder is not recognised by";;
  esac
done
lock_is_the_services /var/lib/orvane
# An upgrade without data-sharing choices over an install whose lock root still owns hands it over too.
$E chown root:orvane /var/lib/orvane/telemetry/.lock || fail "could not give the lock back to root"
install --action upgrade >"$work/upgrade.out" 2>&1 || { cat "$work/upgrade.out" >&2; fail "the upgrade exited with $?"; }
lock_is_the_services /var/lib/orvane

echo "== a kept data folder whose config.toml was edited is installed over"
$E sed -i '1i # my own note, above the first line' /var/lib/orvane/config.toml || fail "could not edit config.toml"
edited=$($E sha256sum /var/lib/orvane/config.toml)
capture /usr/local/bin/orvane uninstall --headless
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the uninstall that keeps the data exited with $rc"; }
grep -q "Kept the data in /var/lib/orvane" <<<"$out" || { echo "$out" >&2; fail "the data was not kept"; }
absent "the program folder is still there" /opt/orvane
install >"$work/over.out" 2>&1 || { cat "$work/over.out" >&2; fail "the install over the kept data exited with $?"; }
[ "$($E sha256sum /var/lib/orvane/config.toml)" = "$edited" ] || fail "the install changed the edited config.toml"
check "the unit is enabled again" systemctl is-enabled orvane.service

capture /usr/local/bin/orvane uninstall --headless --remove-data
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the last uninstall exited with $rc"; }
absent "the data folder is still there" /var/lib/orvane
absent "the program folder is still there" /opt/orvane
echo "e2e: wrapper uninstall of custom folders, uninstall of nothing, killed install run again, kept data installed over: passed"
