#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn), with the single-file
# installer of build/dist alone: an uninstall whose menu step meets a folder where the menu entry should
# be stops halfway; run again through the command wrapper once the folder is gone, it removes what is
# left; the data it kept is removed later with --remove-data and the data folder named, the account and
# the group with it, and the machine is as before the install. An uninstall of a folder that nothing
# names is still refused. Then: an uninstall whose "systemctl disable" fails once, and uninstalls killed
# (SIGKILL) at each of their steps, each run again as far as what is left allows (the command wrapper, else
# the downloaded file) until "Done." and the machine as before; and every hint a refused or kept-data
# uninstall prints, run as printed.
#   linux_uninstall_again.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root to reuse; else one is made)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_start "$1" "${2:-}" coreutils,sudo orvane-e2e-again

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

same_as_before() {
  e2e_snapshot "$root" "$work/after"
  if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
    cat "$work/diff" >&2
    fail "$1: the machine is not as it was before the install"
  fi
}
fresh_install() {
  installer --accept-licence --tray "$@"
  expect 0 "the install"
}
# Runs the uninstall again the way a person would after it stopped: "orvane uninstall" while the wrapper is
# there, else the downloaded file; it must finish.
again() {
  local how=$1; shift
  set +e
  if $E test -x /usr/local/bin/orvane; then
    out=$($E /usr/local/bin/orvane uninstall --headless "$@" 2>&1); rc=$?
  else
    out=$($E /tmp/dist/orvane-installer --headless --action uninstall "$@" 2>&1); rc=$?
  fi
  set -e
  if [ "$rc" = 2 ] && grep -q "There is no Orvane installation in /opt/orvane" <<<"$out"; then
    # The kill landed after the run's last change: nothing is left, and the run again says so.
    same_as_before "$how (nothing left)"
    echo "  $how: nothing was left to remove"
    return
  fi
  expect 0 "$how: the uninstall run again"
  grep -qx "Done." <<<"$out" || { echo "$out" >&2; fail "$how: the uninstall run again did not say Done."; }
}

# kill_at POINT: an uninstall killed at POINT. A command stand-in ahead on the installer's fixed PATH, in
# /usr/sbin (or,
# where the step runs no command, a watcher of the file the step removes) kills the installer there.
killer='kill -9 $(pgrep -P "$(cat /tmp/orvane-e2e-stub)") 2>/dev/null'
stand_in() {  # stand_in TOOL WORDS: kills the run when TOOL is started with WORDS first
  # A tool that lives in /usr/sbin itself is moved aside to TOOL.real while the stand-in takes its place.
  $E sh -c 'real=$(command -v "$1") && if [ "$real" = /usr/sbin/"$1" ]; then mv "$real" "$real.real" &&
    real=$real.real; fi && printf "%s\n" "#!/bin/sh" \
    "case \"\$*\" in \"$2\"*) [ -e /tmp/orvane-e2e-kill ] && rm -f /tmp/orvane-e2e-kill && $3; exit 1;; esac" \
    "exec $real \"\$@\"" >/usr/sbin/"$1" && chmod 0755 /usr/sbin/"$1" && : >/tmp/orvane-e2e-kill' \
    sh "$1" "$2" "$killer" || fail "could not put the $1 stand-in in place"
}
kill_at() {
  local point=$1 watched="" watcher=
  fresh_install
  case $point in
    stop) stand_in systemctl "stop orvane.service";;
    reload) stand_in systemctl "daemon-reload";;
    udev) stand_in udevadm "control";;
    # After the data went and before the account: the account alone is left.
    userdel) stand_in userdel "orvane";;
    manifest) watched=/opt/orvane/install.json;;
    wrapper) watched=/usr/local/bin/orvane;;
    data) watched=/var/lib/orvane/config.toml;;
    account) watched=/var/lib/orvane;;
  esac
  if [ -n "$watched" ]; then
    # Gives up once the run has ended without the file going.
    $E sh -c 'while :; do [ -s /tmp/orvane-e2e-stub ] || continue; [ -e "$1" ] || break
      kill -0 "$(cat /tmp/orvane-e2e-stub)" 2>/dev/null || exit 0; done; '"$killer" sh "$watched" &
    watcher=$!
  fi
  set +e
  out=$($E sh -c 'echo $$ >/tmp/orvane-e2e-stub; exec /usr/local/bin/orvane uninstall --headless --remove-data' 2>&1)
  rc=$?
  set -e
  if [ -n "$watcher" ]; then wait "$watcher" || true; fi
  $E sh -c 'rm -f /usr/sbin/systemctl /usr/sbin/udevadm /tmp/orvane-e2e-kill /tmp/orvane-e2e-stub
    if [ -e /usr/sbin/userdel.real ]; then mv -f /usr/sbin/userdel.real /usr/sbin/userdel; fi'
  if [ "$rc" = 0 ]; then
    # A watcher's kill can land after the run's last file: then the run itself must have finished.
    [ -n "$watched" ] && grep -qx "Done." <<<"$out" || { echo "$out" >&2; fail "$point: the run was not killed"; }
    echo "  $point: the run finished before the kill landed"
  else
    echo "  killed at $point (exit $rc)"
    again "killed at $point" --remove-data
  fi
  same_as_before "killed at $point"
}
echo "== uninstalls killed at each step, run again"
for point in stop reload udev userdel manifest wrapper data account; do kill_at "$point"; done

echo "== the hints of refused uninstalls, run as printed"
fresh_install
for folder in /opt / /var/lib/orvane /srv/none; do
  $E mkdir -p /srv/none
  installer --action uninstall --install-dir "$folder"
  expect 2 "the uninstall of $folder"
  says "Orvane is installed in /opt/orvane: to remove it, run the installer with --action uninstall --install-dir /opt/orvane."
  $E rmdir /srv/none
done
hint=$(sed -n "s/.*run the installer with \(--action uninstall --install-dir \/opt\/orvane\)\.\$/\1/p" <<<"$out" | head -1)
[ -n "$hint" ] || fail "no command in the hint"
set +e; out=$($E sh -c "/tmp/dist/orvane-installer --headless $hint" 2>&1); rc=$?; set -e
expect 0 "the uninstall the hint names"
grep -qx "Done." <<<"$out" || { echo "$out" >&2; fail "the hinted uninstall did not say Done."; }
# It kept the data and the account; its note's commands, run as printed, remove them.
rm_cmd=$(sed -n 's/.*To delete it: \(sudo rm -r [^;]*\); the orvane account.*/\1/p' <<<"$out" | head -1)
account_cmd=$(sed -n 's/.*the orvane account stays too (\(.*\))\.$/\1/p' <<<"$out" | head -1)
[ -n "$rm_cmd" ] && [ -n "$account_cmd" ] || { echo "$out" >&2; fail "the kept-data note has no commands"; }
check "the data folder's command ($rm_cmd)" sh -c "$rm_cmd"
check "the account's command ($account_cmd)" sh -c "$account_cmd"
! $E id -u orvane >/dev/null 2>&1 || fail "the account's command left the account"
! $E getent group orvane >/dev/null 2>&1 || fail "the account's command left the group"
# The installer's record of what the install made stays until the command the note names for all of it.
again_cmd=$(sed -n 's/.*run the installer with \(--action uninstall --remove-data .*\)\.$/\1/p' <<<"$out" | head -1)
[ -n "$again_cmd" ] || { echo "$out" >&2; fail "the kept-data note names no installer command"; }
check "the installer's record is kept" test -s /var/lib/orvane-installer/installs.json
set +e; out=$($E sh -c "/tmp/dist/orvane-installer --headless $again_cmd" 2>&1); rc=$?; set -e
expect 0 "the uninstall the kept-data note names"
# A kept-data uninstall keeps its own log as the record of what it did; only --remove-data takes it.
$E rm -f /var/log/orvane-installer.log
same_as_before "the hinted commands"

echo "== a kept-data uninstall with its own data folder, removed later without naming it"
fresh_install --data-dir /srv/odata
installer --action uninstall
expect 0 "the kept-data uninstall"
says "Kept the data in /srv/odata"
# Root's install record keeps the folder the install had: the later uninstall needs no --data-dir.
installer --action uninstall --remove-data
expect 0 "the --remove-data uninstall without the data folder"
grep -qx "Done." <<<"$out" || { echo "$out" >&2; fail "the uninstall of the kept data did not say Done."; }
absent "the data folder is still there" /srv/odata
! $E id -u orvane >/dev/null 2>&1 || fail "the service account is still there"
same_as_before "the data removed later"

echo "== a leftover without its manifest, uninstalled with its data folder named"
fresh_install --data-dir /srv/odata
$E rm /opt/orvane/install.json
installer --action uninstall --data-dir /srv/odata
expect 0 "the uninstall of the leftover"
says "Kept the data in /srv/odata"
installer --action uninstall --remove-data --data-dir /srv/odata
expect 0 "the data of the leftover removed"
same_as_before "the leftover"
echo "== an uninstall whose systemctl disable fails once"
fresh_install
$E sh -c 'printf "%s\n" "#!/bin/sh" \
  "if [ \"\$1 \$2\" = \"disable orvane.service\" ] && [ -e /tmp/orvane-e2e-fail ]; then rm -f /tmp/orvane-e2e-fail; exit 1; fi" \
  "exec /usr/bin/systemctl \"\$@\"" >/usr/sbin/systemctl && chmod 0755 /usr/sbin/systemctl && : >/tmp/orvane-e2e-fail' ||
  fail "could not put the failing systemctl in place"
set +e; out=$($E /usr/local/bin/orvane uninstall --headless --remove-data 2>&1); rc=$?; set -e
$E rm -f /usr/sbin/systemctl /tmp/orvane-e2e-fail
if [ "$rc" != 0 ]; then
  says "orvane.service"
  again "disable failed" --remove-data
else
  grep -qx "Done." <<<"$out" || { echo "$out" >&2; fail "the uninstall whose disable failed did not say Done."; }
fi
left=$($E sh -c 'find /etc/systemd/system -name "orvane*"' || true)
[ -z "$left" ] || fail "links to the unit are left: $left"
same_as_before "disable failed"

echo "e2e: an uninstall stopped halfway and run again, the kept data removed later, nothing left: passed"
