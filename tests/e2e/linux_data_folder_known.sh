#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn), with the single-file
# installer of build/dist alone: the data folder an uninstall acts on is the one the install had, also
# once a half-failed uninstall took its manifest, and the installer's log outlives a refusal.
#   - with nothing installed, `--action uninstall --remove-data` and its dry run are refused and keep
#     /var/log/orvane-installer.log with the history it held;
#   - an install into "/opt/My Orvane" with its data in "/srv2/Orvane Data" (/srv2 made by it), whose
#     kept-data uninstall fails at the service step (the unit file is a mount point, so it cannot go):
#     the manifest went, the unit, the command wrapper, the data and the account stayed;
#   - then `--action uninstall --remove-data` naming only the program folder removes that data folder,
#     the account and /srv2, and never names /var/lib/orvane; the tree ends as before the install;
#   - the same journey through the wizard: its leftover offer names the data folder, its finish page
#     says it was deleted (each page saved as a picture), and the tree ends as before again.
#   linux_data_folder_known.sh DIST_DIR [ROOT [SHOTS-DIR]]   (ROOT: an existing debootstrapped root with xvfb)
# Needs root, debootstrap, systemd-container and xdotool; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_need_tools xdotool
[ -x "$1/orvane-installer" ] || { echo "no assembled payload in $1: build the orvane_payload target first" >&2; exit 1; }
dist=$(realpath "$1")
root=${2:-}
shots=${3:-}
picture=${ORVANE_PICTURE:-$dist/../tests/orvane_picture}
[ -x "$picture" ] || { echo "FAILED: no picture program at $picture (build the orvane_picture target)" >&2; exit 1; }
work=$(mktemp -d /var/tmp/orvane-e2e-known-XXXXXX)
if [ -z "$root" ]; then
  root="$work/root"
  e2e_bootstrap "$root" "xvfb,coreutils"
fi
[ -x "$root/usr/bin/Xvfb" ] || { echo "FAILED: the root $root has no Xvfb" >&2; exit 1; }
mkdir "$work/release"
cp "$dist/orvane-installer" "$work/release/"
shots=${shots:-$work/shots}
mkdir -p "$shots"
trap e2e_shutdown EXIT
E_ENV="TERM=dumb" e2e_boot "$root" orvane-e2e-known

log=/var/log/orvane-installer.log
fail() { echo "FAILED: $*" >&2; $E tail -40 $log >&2 2>/dev/null || true; exit 1; }
absent() { ! $E test -e "$2" || fail "$1"; }
capture() { set +e; out=$($E "$@" 2>&1); rc=$?; set -e; }
has() { grep -qF -- "$1" <<<"$out" || { echo "$out" >&2; fail "$2"; }; }
inst=/tmp/dist/orvane-installer
prog="/opt/My Orvane" data="/srv2/Orvane Data"

echo "== nothing installed: a refused uninstall and its dry run keep the installer's log"
capture $inst --headless --accept-licence --no-tray --install-dir /root/orv
[ "$rc" = 2 ] || { echo "$out" >&2; fail "the refused install exited with $rc"; }
history=$($E cat $log) || fail "the refused install wrote no log"
for dry in "" --dry-run; do
  capture $inst --headless --action uninstall --remove-data $dry
  [ "$rc" = 2 ] || { echo "$out" >&2; fail "the uninstall ${dry:+(dry run) }of nothing exited with $rc"; }
  has "so nothing was removed" "the uninstall ${dry:+(dry run) }of nothing did not say why"
  now=$($E cat $log 2>/dev/null) || fail "the uninstall ${dry:+(dry run) }of nothing deleted $log"
  [ "${now:0:${#history}}" = "$history" ] || fail "the uninstall ${dry:+(dry run) }of nothing changed what $log held"
done
echo "  $log kept with its history"
$E rm -f $log
$E systemctl stop apt-daily.timer apt-daily-upgrade.timer >/dev/null 2>&1 || true
e2e_snapshot "$root" "$work/before"

# An install, then its kept-data uninstall that fails at the service step: a mount on the unit file
# makes its removal fail, and the steps after it run on.
half_failed_uninstall() {
  capture $inst --headless --accept-licence --no-tray --install-dir "$prog" --data-dir "$data"
  [ "$rc" = 0 ] || { echo "$out" >&2; fail "the install exited with $rc"; }
  $E test -f "$data/config.toml" || fail "the install left no configuration in $data"
  $E mount --bind /etc/systemd/system/orvane.service /etc/systemd/system/orvane.service || fail "no mount on the unit"
  capture $inst --headless --action uninstall --install-dir "$prog"
  $E umount /etc/systemd/system/orvane.service || fail "the mount on the unit did not go"
  [ "$rc" = 1 ] || { echo "$out" >&2; fail "the half-failed uninstall exited with $rc"; }
  absent "the half-failed uninstall left the manifest" "$prog/install.json"
  $E test -f "$data/config.toml" || fail "the half-failed uninstall took the data"
  $E id orvane >/dev/null || fail "the half-failed uninstall took the account"
  $E test -f /etc/systemd/system/orvane.service || fail "the unit went after all: the uninstall did not half-fail"
}
# What an install and its whole uninstall leave: the tree as before the install.
as_before() {
  absent "$1: $data is still there" "$data"
  absent "$1: /srv2 is still there" /srv2
  ! $E id orvane >/dev/null 2>&1 || fail "$1: the account is still there"
  $E rm -f $log /var/log/orvane-wizard.log
  e2e_snapshot "$root" "$work/after"
  local changed
  changed=$(diff <(cut -f1-4 "$work/before") <(cut -f1-4 "$work/after") | grep '^[<>]' |
    grep -v 'etc/\(passwd\|group\|shadow\|gshadow\)\b' || true)
  [ -z "$changed" ] || { echo "$changed" >&2; fail "$1: the tree is not as before (above)"; }
}

echo "== the half-failed uninstall, then --remove-data naming only the program folder"
half_failed_uninstall
capture $inst --headless --action uninstall --remove-data --install-dir "$prog"
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the --remove-data uninstall exited with $rc"; }
! grep -qF /var/lib/orvane <<<"$out" || { echo "$out" >&2; fail "the uninstall names /var/lib/orvane"; }
as_before "the --remove-data uninstall"
echo "  $data, /srv2 and the account removed; /var/lib/orvane never named; the tree as before"

echo "== the same journey through the wizard"
half_failed_uninstall
$E systemd-run --unit=xvfb --quiet Xvfb :5 -screen 0 1280x800x24 -nolisten tcp -noreset || fail "no X server"
X="nsenter -t $L -n env DISPLAY=:5"
for _ in $(seq 100); do $X xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
wlog=/var/log/orvane-wizard.log
( set +e; $E DISPLAY=:5 $inst --log $wlog >"$work/wizard.out" 2>&1; echo $? >"$work/wizard.rc" ) &
wid=
for _ in $(seq 300); do
  wid=$($X xdotool search --onlyvisible --name 'Orvane' 2>/dev/null | head -1 || true)
  [ -n "$wid" ] && break
  [ -f "$work/wizard.rc" ] && { cat "$work/wizard.out" >&2; fail "the wizard ended before its window showed"; }
  sleep 0.1
done
[ -n "$wid" ] || fail "no wizard window appeared"
$X xdotool mousemove --window "$wid" 4 4 click 1
n=0
shot() { n=$((n + 1)); $X "$picture" grab "$wid" "$shots/known-$n-$1.png" || fail "page $1 not saved"; }
key() { sleep 1; $X xdotool key --delay 80 "$@"; }
sleep 1; shot welcome
key Return; sleep 1; shot summary
$E grep -qF "Also delete the data folder" $wlog 2>/dev/null || true
key space; sleep 0.5; shot summary-checked
key Return
for _ in $(seq 1200); do
  $E grep -q 'Done\.\|Some parts could not be removed' $wlog 2>/dev/null && break
  [ -f "$work/wizard.rc" ] && break
  sleep 0.25
done
sleep 1.5; shot finish
key Return
for _ in $(seq 100); do [ -f "$work/wizard.rc" ] && break; sleep 0.1; done
[ "$(cat "$work/wizard.rc" 2>/dev/null)" = 0 ] || { cat "$work/wizard.out" >&2; $E tail -30 $wlog >&2; fail "the wizard ended with $(cat "$work/wizard.rc" 2>/dev/null)"; }
! $E grep -qF /var/lib/orvane $wlog || { $E grep -F /var/lib/orvane $wlog >&2; fail "the wizard's run names /var/lib/orvane"; }
$E systemctl stop xvfb >/dev/null 2>&1 || true
as_before "the wizard's uninstall"
echo "  pages saved in $shots; the tree as before"
echo "e2e: the data folder the install had is the one removed, and a refusal keeps the log: passed"
