#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn), with the single-file
# installer of build/dist alone: an uninstall whose menu step meets a folder where the menu entry should
# be stops halfway; run again through the command wrapper once the folder is gone, it removes what is
# left; the data it kept is removed later with --remove-data and the data folder named, the account and
# the group with it, and the machine is as before the install. An uninstall of a folder that nothing
# names is still refused.
#   linux_uninstall_again.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root to reuse; else one is made)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_start "$1" "${2:-}" coreutils orvane-e2e-again

fail() { echo "FAILED: $*" >&2; $E tail -40 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
check() { local what=$1; shift; $E "$@" >/dev/null 2>&1 || fail "$what"; }
absent() { local what=$1; shift; ! $E test -e "$1" || fail "$what"; }
# Runs the installer in the root and keeps its output in $out and its exit code in $rc.
installer() { set +e; out=$($E /tmp/dist/orvane-installer --headless "$@" 2>&1); rc=$?; set -e; }
expect() { [ "$rc" = "$1" ] || { echo "$out" >&2; fail "$2 exited with $rc, not $1"; }; }
says() { grep -q "$1" <<<"$out" || { echo "$out" >&2; fail "it did not say '$1'"; }; }

entry=/usr/share/applications/orvane.desktop
system_files="/usr/local/bin/orvane $entry /usr/share/applications/orvane-uninstall.desktop
  /etc/xdg/autostart/orvane-tray.desktop /etc/udev/rules.d/70-orvane-usb-audio.rules
  /etc/polkit-1/rules.d/50-orvane.rules /etc/systemd/system/orvane.service
  /etc/systemd/system/orvane-update.service /etc/systemd/system/orvane-update.path"

# A desktop system has the autostart folder; the tray entry's install would make it here and no uninstall
# takes a system folder away.
$E mkdir -p /etc/xdg/autostart || fail "could not make the autostart folder"
e2e_snapshot "$root" "$work/before"
echo "== install"
installer --accept-licence --tray
expect 0 "the install"
for f in $system_files; do check "the install wrote $f" test -f "$f"; done
icons=$($E sh -c 'ls /usr/share/icons/hicolor/*/apps/orvane.*' 2>/dev/null | wc -l)
[ "$icons" -gt 0 ] || fail "the install put no icons in place"

echo "== an uninstall whose menu step meets a folder in its way"
$E sh -c "rm $entry && mkdir -p $entry && touch $entry/in-the-way" || fail "could not put the folder in the way"
installer --action uninstall
expect 1 "the uninstall that meets the folder"
says "Some parts could not be removed: "
says "Run the uninstall again"
absent "the manifest is still there" /opt/orvane/install.json
absent "the app folder is still there" /opt/orvane/app
check "the command wrapper is left" test -f /usr/local/bin/orvane
check "the installer the wrapper runs is left" test -x /opt/orvane/orvane-installer

echo "== the same uninstall again through the command wrapper, once the folder is gone"
$E rm -r "$entry" || fail "could not take the folder away"
set +e; out=$($E /usr/local/bin/orvane uninstall --headless 2>&1); rc=$?; set -e
expect 0 "the uninstall run again"
grep -qx "Done." <<<"$out" || { echo "$out" >&2; fail "the uninstall run again did not say Done."; }
says "Kept the data in /var/lib/orvane"
for f in $system_files; do absent "$f is still there" "$f"; done
left=$($E sh -c 'ls /usr/share/icons/hicolor/*/apps/orvane.* 2>/dev/null' || true)
[ -z "$left" ] || fail "icons are still there: $left"
absent "the program folder is still there" /opt/orvane
check "the data is kept" test -f /var/lib/orvane/config.toml
check "the service account is kept" id -u orvane
installer --action uninstall
expect 2 "an uninstall with nothing left to remove"
says "There is no Orvane installation in /opt/orvane"

echo "== the kept data removed later"
installer --action uninstall --remove-data --data-dir /var/lib/orvane
expect 0 "the uninstall of the kept data"
grep -qx "Done." <<<"$out" || { echo "$out" >&2; fail "the uninstall of the kept data did not say Done."; }
absent "the data folder is still there" /var/lib/orvane
! $E id -u orvane >/dev/null 2>&1 || fail "the service account is still there"
! $E getent group orvane >/dev/null 2>&1 || fail "the operators group is still there"
e2e_snapshot "$root" "$work/after"
if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
  cat "$work/diff" >&2
  fail "the machine is not as it was before the install"
fi

echo "== an uninstall of a folder that nothing names"
$E sh -c 'mkdir -p /srv/none && touch /srv/none/notes.txt' || fail "could not make the folder"
installer --action uninstall --install-dir /srv/none
expect 2 "the uninstall of a folder that nothing names"
says "There is no Orvane installation in /srv/none"
check "the folder's file stays" test -f /srv/none/notes.txt
$E rm -r /srv/none
echo "e2e: an uninstall stopped halfway and run again, the kept data removed later, nothing left: passed"
