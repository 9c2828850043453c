#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn), with the single-file
# installer of build/dist alone: the install found is the one systemd runs, and what a half-finished
# uninstall of a custom folder left stays visible.
#   - the unit edited to name /opt/%p/app: the uninstall removes the install, and the machine is as before;
#   - the unit file edited to name another folder and a drop-in that sets the working folder back: systemd
#     runs the drop-in's, and the uninstall removes the install;
#   - a drop-in whose working folder differs from the unit's program, and a unit file edited after systemd
#     loaded it: refused with code 2 naming both readings, nothing changed;
#   - an uninstall of "/opt/My Orvane" whose menu step fails: a default install is then refused naming that
#     folder, the wizard's welcome page offers to remove what is left (saved as a picture), and the
#     uninstall run again leaves the machine as before.
#   linux_service_folder.sh DIST_DIR [ROOT [PICTURE]]   (ROOT: an existing debootstrapped root with xvfb)
# Needs root, debootstrap, systemd-container and xdotool; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_need_tools xdotool
shot=${3:-}
picture=${ORVANE_PICTURE:-$1/../tests/orvane_picture}
[ -x "$picture" ] || { echo "FAILED: no picture program at $picture (build the orvane_picture target)" >&2; exit 1; }
e2e_start "$1" "${2:-}" xvfb,coreutils orvane-e2e-unit
[ -x "$root/usr/bin/Xvfb" ] || { echo "FAILED: the root $root has no Xvfb" >&2; exit 1; }

fail() { echo "FAILED: $*" >&2; $E tail -40 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
check() { local what=$1; shift; $E "$@" >/dev/null 2>&1 || fail "$what"; }
absent() { local what=$1; shift; ! $E test -e "$1" || fail "$what"; }
installer() { set +e; out=$($E /tmp/dist/orvane-installer --headless "$@" 2>&1); rc=$?; set -e; }
expect() { [ "$rc" = "$1" ] || { echo "$out" >&2; fail "$2 exited with $rc, not $1"; }; }
says() { grep -qF -- "$1" <<<"$out" || { echo "$out" >&2; fail "it did not say '$1'"; }; }
done_() { grep -qx "Done." <<<"$out" || { echo "$out" >&2; fail "$1 did not say Done."; }; }
no_step_ran() { ! grep -qE '^\[1/' <<<"$out" || { echo "$out" >&2; fail "$1: a step ran"; }; }
same_as_before() {
  e2e_snapshot "$root" "$work/after"
  if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
    cat "$work/diff" >&2
    fail "$1: the machine is not as it was before the install"
  fi
}
unit=/etc/systemd/system/orvane.service
dropins=/etc/systemd/system/orvane.service.d
shows() { $E systemctl show -p WorkingDirectory --value orvane.service; }
fresh_install() { installer --accept-licence --no-tray "$@"; expect 0 "the install"; }
# Replaces every "/opt/orvane/app" of the unit file with $1 (sed's replacement text).
edit_unit() { $E sed -i "s|/opt/orvane/app|$1|g" $unit || fail "could not edit the unit"; }
digest() { $E sh -c "sha256sum $unit /usr/local/bin/orvane; ls -la /opt/orvane"; }

# apt's daily timers would write their lock file into the tree while the test runs.
$E systemctl stop apt-daily.timer apt-daily-upgrade.timer >/dev/null 2>&1 || true
e2e_snapshot "$root" "$work/before"

echo "== the unit names /opt/%p/app"
fresh_install
edit_unit '/opt/%p/app'
$E systemctl daemon-reload
[ "$(shows)" = /opt/orvane/app ] || fail "systemd does not read /opt/%p/app as /opt/orvane/app: $(shows)"
installer --action uninstall --remove-data
expect 0 "the uninstall of the unit with a specifier"
done_ "the uninstall of the unit with a specifier"
! grep -qF "they belong to the install in" <<<"$out" || { echo "$out" >&2; fail "the uninstall took the install for another"; }
same_as_before "the unit with a specifier"

echo "== a drop-in sets the working folder and the program"
fresh_install
edit_unit /opt/old/app
$E mkdir -p $dropins
$E sh -c "printf '%s\n' '[Service]' 'WorkingDirectory=/opt/orvane/app' 'ExecStart=' \
  'ExecStart=/opt/orvane/app/orvane-core supervise' >$dropins/10-folder.conf"
$E systemctl daemon-reload
[ "$(shows)" = /opt/orvane/app ] || fail "systemd does not take the drop-in's folder: $(shows)"
installer --action uninstall --remove-data
expect 0 "the uninstall with the drop-in"
done_ "the uninstall with the drop-in"
absent "the unit is still there" $unit
# The drop-in is the machine owner's own file, which no uninstall takes.
$E rm -r $dropins
same_as_before "the drop-in"

echo "== a drop-in whose working folder is not the program's"
fresh_install
$E mkdir -p $dropins
$E sh -c "printf '%s\n' '[Service]' 'WorkingDirectory=/opt/other/app' >$dropins/10-folder.conf"
$E systemctl daemon-reload
before=$(digest)
installer --action uninstall --remove-data
expect 2 "the uninstall of a unit with two folders"
says "cannot be told"
says "systemd gives the working folder /opt/other/app and the program /opt/orvane/app/orvane-core"
no_step_ran "the uninstall of a unit with two folders"
! grep -qx "Done." <<<"$out" || fail "the refused uninstall said Done."
[ "$(digest)" = "$before" ] || fail "the refused uninstall changed the install"
check "the refused uninstall disabled the service" systemctl is-enabled orvane.service
$E rm -r $dropins
$E systemctl daemon-reload

echo "== the unit file edited after systemd loaded it"
edit_unit /opt/edited/app
before=$(digest)
installer --action uninstall --remove-data
expect 2 "the uninstall of a unit edited since it was loaded"
says "systemd gives the working folder /opt/orvane/app"
says "the unit file $unit gives the working folder /opt/edited/app"
no_step_ran "the uninstall of a unit edited since it was loaded"
[ "$(digest)" = "$before" ] || fail "the refused uninstall changed the install"
installer --accept-licence --no-tray --action repair
expect 2 "the repair of a unit edited since it was loaded"
says "cannot be told"
# Put back as the installer wrote it, the uninstall goes ahead.
edit_unit /opt/orvane/app
$E sed -i 's|/opt/edited/app|/opt/orvane/app|g' $unit
installer --action uninstall --remove-data
expect 0 "the uninstall once the unit is put back"
done_ "the uninstall once the unit is put back"
same_as_before "the edited unit put back"

echo "== an uninstall of /opt/My Orvane whose menu step fails"
$E mkdir -p /etc/xdg/autostart
e2e_snapshot "$root" "$work/before"
fresh_install --tray --install-dir "/opt/My Orvane" --data-dir "/srv/Orvane Data"
entry=/usr/share/applications/orvane.desktop
$E sh -c "rm $entry && mkdir $entry && touch $entry/in-the-way" || fail "could not put the folder in the way"
set +e; out=$($E /usr/local/bin/orvane uninstall --headless 2>&1); rc=$?; set -e
expect 1 "the uninstall that meets the folder"
says "Run the uninstall again"
absent "the manifest is still there" "/opt/My Orvane/install.json"
absent "the unit is still there" $unit
check "the command wrapper is left" test -f /usr/local/bin/orvane
check "the kept installer is left" test -x "/opt/My Orvane/orvane-installer"

echo "== a default install while that is left"
installer --accept-licence --no-tray
expect 2 "the default install"
says "runs from /opt/My Orvane, which holds no record of an Orvane install"
says "--action uninstall --install-dir '/opt/My Orvane'"
no_step_ran "the default install"
absent "the refused install made /opt/orvane" /opt/orvane
grep -qF "/opt/My Orvane" <($E cat /usr/local/bin/orvane) || fail "the refused install rewrote the wrapper"

echo "== the wizard on what is left"
$E systemd-run --unit=xvfb --quiet Xvfb :5 -screen 0 1280x800x24 -nolisten tcp -noreset || fail "no X server"
X="nsenter -t $L -n env DISPLAY=:5"
for _ in $(seq 100); do $X xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
wlog=/var/log/orvane-wizard.log
$E sh -c "DISPLAY=:5 /tmp/dist/orvane-installer --log $wlog >/tmp/wizard.out 2>&1 & echo \$! >/tmp/wizard.pid" ||
  fail "the wizard did not start"
for _ in $(seq 300); do $E grep -q 'Setup window ready' $wlog 2>/dev/null && break; sleep 0.1; done
$E grep -q 'Setup window ready' $wlog || { $E cat /tmp/wizard.out >&2; fail "no wizard window"; }
$E grep -qF "Found the install in /opt/My Orvane." $wlog || fail "the wizard did not find what is left in /opt/My Orvane"
wid=$($X xdotool search --onlyvisible --name 'Orvane' 2>/dev/null | head -1 || true)
[ -n "$wid" ] || fail "no wizard window to save"
sleep 1
out_png=${shot:-$work/left.png}
$X "$picture" grab "$wid" "$out_png" || fail "the welcome page was not saved"
echo "welcome page: $out_png"
$E sh -c 'kill -TERM $(cat /tmp/wizard.pid); while kill -0 $(cat /tmp/wizard.pid) 2>/dev/null; do sleep 0.1; done' ||
  fail "the wizard did not end"
$E systemctl stop xvfb.service || true
$E rm -f $wlog /tmp/wizard.out /tmp/wizard.pid
absent "the wizard made /opt/orvane" /opt/orvane

echo "== the uninstall run again, once the folder is gone"
$E rm -r "$entry"
set +e; out=$($E /usr/local/bin/orvane uninstall --headless --remove-data --data-dir "/srv/Orvane Data" 2>&1); rc=$?; set -e
expect 0 "the uninstall run again"
done_ "the uninstall run again"
same_as_before "the half-finished uninstall of /opt/My Orvane"
echo "e2e: the folder systemd runs found, two readings refused, a half-finished uninstall elsewhere finished: passed"
