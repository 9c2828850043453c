#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn), built without the
# installer's libraries: a headless install from the single-file installer of build/dist alone, checks of
# what it set up and of the stale setup folders it tidied, an upgrade that keeps a configuration edited by
# hand, an uninstall with --remove-data that leaves the tree as it was, then an install with
# --install-chrony that puts the chrony drop-in pair in place and patches chrony's configuration.
#   linux_install.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root to reuse; else one is made)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_need_tools
[ -x "$1/orvane-installer" ] || { echo "no assembled payload in $1: build the orvane_payload target first" >&2; exit 1; }
dist=$(realpath "$1")
pair=$(realpath "$(dirname "$0")/../../systemd")
root=${2:-}
work=$(mktemp -d /var/tmp/orvane-e2e-XXXXXX)
if [ -z "$root" ]; then
  root="$work/root"
  e2e_bootstrap "$root" chrony
fi
# The single file alone, as a user downloads it.
mkdir "$work/release"
cp "$dist/orvane-installer" "$work/release/"
trap e2e_shutdown EXIT
E_ENV="TERM=dumb" e2e_boot "$root" orvane-e2e

fail() { echo "FAILED: $*" >&2; $E cat /var/log/orvane-installer.log 2>/dev/null | tail -40 >&2 || true; exit 1; }
snapshot() { e2e_snapshot "$root" "$1"; }
check() { local what=$1; shift; $E "$@" >/dev/null 2>&1 || fail "$what"; }

snapshot "$work/before"
# Setup folders that killed runs left: an unpack folder of this build and a payload staging folder go;
# a folder with somebody's own file in it stays.
stale_onefile=/tmp/orvane-installer-999999-1-stale stale_payload=/tmp/orvane-payload-abcd1234
foreign=/tmp/orvane-payload-foreign1
$E sh -c "mkdir -m 0700 $stale_onefile $stale_payload $foreign && mkdir $stale_onefile/orvane_data \
  $stale_payload/payload && touch $stale_onefile/orvane-installer $stale_onefile/payload.tar.xz \
  $stale_onefile/libicuuc.so.72 $foreign/mine.txt && touch -d '1 hour ago' $stale_onefile $stale_payload $foreign" \
  || fail "could not plant the stale folders"
echo "== install"
$E /tmp/dist/orvane-installer --headless --accept-licence --no-tray || fail "install exited with $?"
$E test -e $stale_onefile && fail "the stale unpack folder is still there"
$E test -e $stale_payload && fail "the stale staging folder is still there"
check "a folder with foreign files is left" test -f $foreign/mine.txt
check "the tidy-up is logged" grep -q "Removed $stale_onefile (0 MB), left by an earlier setup run" \
  /var/log/orvane-installer.log
check "the run's own unpack folder is left alone" grep -Eq \
  "Left /tmp/orvane-installer-[0-9]+-[0-9]+-[A-Za-z0-9]+: (this setup run uses it|the setup program that made it)" \
  /var/log/orvane-installer.log
$E rm -rf $foreign
check "the service account exists" id orvane
check "the operators group exists" getent group orvane
check "the launcher is in place" test -x /opt/orvane/app/orvane-core
check "the install manifest is written" test -f /opt/orvane/install.json
check "the unit is written" test -f /etc/systemd/system/orvane.service
check "the unit is enabled" systemctl is-enabled orvane.service
check "the first configuration is written" test -f /var/lib/orvane/config.toml
check "the polkit rule is written" test -f /etc/polkit-1/rules.d/50-orvane.rules
check "the command wrapper is written" test -x /usr/local/bin/orvane
check "the agreement is recorded" test -f /var/lib/orvane/eula.json
check "the consent is recorded" test -f /var/lib/orvane/telemetry/consent.json
owner=$($E stat -c %U /var/lib/orvane)
[ "$owner" = orvane ] || fail "the data folder belongs to $owner"

echo "== upgrade keeps an edited configuration"
$E sh -c 'printf "\n# edited by hand\n" >> /var/lib/orvane/config.toml' || fail "could not edit config.toml"
edited=$($E sha256sum /var/lib/orvane/config.toml)
$E /tmp/dist/orvane-installer --headless --accept-licence --no-tray --action upgrade || fail "upgrade exited with $?"
[ "$($E sha256sum /var/lib/orvane/config.toml)" = "$edited" ] || fail "the upgrade changed the edited config.toml"
check "the unit is still enabled after the upgrade" systemctl is-enabled orvane.service
check "the launcher is still in place" test -x /opt/orvane/app/orvane-core
$E test -e /opt/orvane/app.old && fail "the upgrade left the earlier app folder"

echo "== uninstall"
$E /tmp/dist/orvane-installer --headless --action uninstall --remove-data || fail "uninstall exited with $?"
$E test -e /etc/systemd/system/orvane.service && fail "the unit is still there"
$E test -e /opt/orvane/app && fail "the program folder is still there"
$E test -e /var/lib/orvane && fail "the data folder is still there"
$E id orvane >/dev/null 2>&1 && fail "the service account is still there"
left=$($E sh -c 'ls -A /tmp /var/tmp' | grep -E '^orvane-(installer|payload)-' || true)
[ -z "$left" ] || fail "setup folders were left in the temporary folders: $left"
snapshot "$work/after"
if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
  cat "$work/diff" >&2
  fail "the uninstall left the machine different from before the install"
fi

echo "== install with chrony"
# chrony is installed but not running (a container lacks the right to set the clock): the plan puts the
# drop-in pair in place, patches chrony.conf and enables the wait unit.
check "chrony is in the root" test -x /usr/sbin/chronyd
$E systemctl stop chrony.service >/dev/null 2>&1 || true
$E /tmp/dist/orvane-installer --headless --accept-licence --no-tray --install-chrony \
  || fail "install with --install-chrony exited with $?"
$E cat /etc/chrony/conf.d/orvane.conf | cmp -s - "$pair/chrony-orvane.conf" \
  || fail "the chrony settings drop-in is not the shipped one"
$E cat /etc/chrony/sources.d/orvane.sources | cmp -s - "$pair/chrony-orvane.sources" \
  || fail "the time-server drop-in is not the shipped one"
[ "$($E stat -c %a /etc/chrony/conf.d/orvane.conf)" = 644 ] || fail "the settings drop-in is not 0644"
$E test -e /etc/chrony/chrony.conf.orvane-bak && fail "the patch left its backup"
check "the distribution's makestep is commented out" grep -Pzq \
  '# Orvane: set in orvane.conf\n# makestep ' /etc/chrony/chrony.conf
want=$(grep -E '^makestep[[:space:]]' "$pair/chrony-orvane.conf" | tail -1)
got=$($E chronyd -p | grep -E '^makestep[[:space:]]' | tail -1)
[ "$got" = "$want" ] || fail "chronyd uses '$got', not '$want'"
check "the wait unit is enabled" systemctl is-enabled chrony-wait.service
# The script text holds line breaks, so its arguments and result end a line of their own.
check "the patch step is logged with its result" grep -Eq \
  ' sh /etc/chrony/chrony.conf /etc/chrony/conf.d /etc/chrony/sources.d makestep .* -> 0$' \
  /var/log/orvane-installer.log
$E grep -q "time sync setup did not finish" /var/log/orvane-installer.log && fail "the time sync setup did not finish"
$E /tmp/dist/orvane-installer --headless --action uninstall --remove-data || fail "the last uninstall exited with $?"
check "chrony's drop-ins stay after an uninstall" test -f /etc/chrony/conf.d/orvane.conf
echo "e2e: install, upgrade, uninstall and the chrony install passed; $(wc -l <"$work/before") tree lines compared, nothing left behind"
