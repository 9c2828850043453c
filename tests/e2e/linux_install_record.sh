#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn): what an install for dave
# into nested new folders made (the folders above both folders, dave in systemd-journal) outlives its
# kept-data uninstall, and the --remove-data uninstall after it, or after the note's rm -r, leaves the
# machine as before; a --remove-data uninstall killed at gpasswd, groupdel or userdel (the last leaving the
# account tools' lock files) finishes when run again with the same command; a failed install for dave rolls
# back to the same groups; and the uninstall of an install that kept no record names what may be left, with
# commands that remove it.
#   linux_install_record.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root to reuse; else one is made)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_start "$1" "${2:-}" coreutils orvane-e2e-record

fail() { echo "FAILED: $*" >&2; $E tail -40 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
# Runs the installer in the root and keeps its output in $out and its exit code in $rc.
installer() { set +e; out=$($E /tmp/dist/orvane-installer --headless "$@" 2>&1); rc=$?; set -e; }
expect() { [ "$rc" = "$1" ] || { echo "$out" >&2; fail "$2 exited with $rc, not $1"; }; }
says() { grep -qF -- "$1" <<<"$out" || { echo "$out" >&2; fail "it did not say '$1'"; }; }
same_as_before() {
  e2e_snapshot "$root" "$work/after"
  if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
    cat "$work/diff" >&2
    fail "$1: the machine is not as it was before the install"
  fi
}
folders=(--install-dir /srv/p/q/orvane --data-dir /srv/d1/d2/data)
install_for_dave() {
  installer --accept-licence --no-tray --user dave "${folders[@]}"
  expect 0 "the install for dave"
  $E sh -c 'id -nG dave | grep -qw systemd-journal' || fail "the install did not add dave to systemd-journal"
  $E test -s /var/lib/orvane-installer/installs.json || fail "the install left no record"
}
# The commands a line of the output names after "$1" up to ")".
named() { sed -n "s/.*$1\([^)]*\)).*/\1/p" <<<"$out" | head -1; }

$E useradd -m -s /bin/sh dave || fail "could not make dave"
e2e_snapshot "$root" "$work/before"

echo "== a kept-data uninstall, then --remove-data with both folders named"
install_for_dave
installer --action uninstall "${folders[@]}"
expect 0 "the kept-data uninstall"
says "Staying with the data: dave in systemd-journal (sudo gpasswd -d dave systemd-journal), the folders made above the data folder (sudo rmdir /srv/d1/d2 /srv/d1)."
$E test ! -e /srv/p || fail "the folders made above the program folder are left"
$E sh -c 'id -nG dave | grep -qw systemd-journal' || fail "dave left systemd-journal with the data kept"
installer --action uninstall --remove-data "${folders[@]}"
expect 0 "the --remove-data uninstall after it"
grep -qx "Done." <<<"$out" || { echo "$out" >&2; fail "the --remove-data uninstall did not say Done."; }
same_as_before "kept data, then --remove-data"
echo "  /srv, the groups and /var/lib as before"

echo "== a kept-data uninstall, the note's rm -r, then the command the note names"
install_for_dave
installer --action uninstall "${folders[@]}"
expect 0 "the kept-data uninstall"
rm_cmd=$(sed -n 's/.*To delete it: \(sudo rm -r [^;]*\); the orvane account.*/\1/p' <<<"$out" | head -1)
again=$(sed -n 's/.*run the installer with \(--action uninstall --remove-data .*\)\.$/\1/p' <<<"$out" | head -1)
[ -n "$rm_cmd" ] && [ -n "$again" ] || { echo "$out" >&2; fail "the note names no commands"; }
$E sh -c "${rm_cmd#sudo }" || fail "the note's $rm_cmd failed"
set +e; out=$($E sh -c "/tmp/dist/orvane-installer --headless $again" 2>&1); rc=$?; set -e
expect 0 "the uninstall the note names"
same_as_before "the note's commands"
echo "  as before"

# stand_in TOOL WORDS ACTION: TOOL started with WORDS first runs ACTION once (while /tmp/orvane-e2e-kill is
# there) and fails; every other call goes to the real tool, which one in /usr/sbin leaves as TOOL.real.
killer='kill -9 $(pgrep -P "$(cat /tmp/orvane-e2e-stub)") 2>/dev/null'
stand_in() {
  $E sh -c 'real=$(command -v "$1") && if [ "$real" = /usr/sbin/"$1" ]; then mv "$real" "$real.real" &&
    real=$real.real; fi && printf "%s\n" "#!/bin/sh" \
    "case \"\$*\" in \"$2\"*) if [ -e /tmp/orvane-e2e-kill ]; then rm -f /tmp/orvane-e2e-kill; $3; exit 1; fi;; esac" \
    "exec $real \"\$@\"" >/usr/sbin/"$1" && chmod 0755 /usr/sbin/"$1" && : >/tmp/orvane-e2e-kill' \
    sh "$1" "$2" "$3" || fail "could not put the $1 stand-in in place"
}
# The account tools' lock files as userdel leaves them when it is killed after its change, before it unlocks.
locks='for f in passwd shadow group gshadow subgid; do (umask 077; printf %s $$ >/etc/$f.lock); done'
echo "== --remove-data uninstalls killed at gpasswd, groupdel and userdel, run again with the same command"
for point in gpasswd groupdel userdel; do
  install_for_dave
  case $point in
    gpasswd) stand_in gpasswd "-d dave" "$killer";;
    groupdel) stand_in groupdel "orvane" "$killer";;
    userdel) stand_in userdel "orvane" "/usr/sbin/userdel.real \"\$@\"; $locks; $killer";;
  esac
  set +e
  out=$($E sh -c 'echo $$ >/tmp/orvane-e2e-stub; exec /tmp/dist/orvane-installer --headless --action uninstall \
    --remove-data "$@"' sh "${folders[@]}" 2>&1)
  rc=$?
  set -e
  $E sh -c 'rm -f /usr/sbin/gpasswd /tmp/orvane-e2e-kill /tmp/orvane-e2e-stub
    for t in groupdel userdel; do if [ -e /usr/sbin/$t.real ]; then mv -f /usr/sbin/$t.real /usr/sbin/$t; fi; done'
  [ "$rc" != 0 ] || { echo "$out" >&2; fail "$point: the run was not killed"; }
  $E test -s /var/lib/orvane-installer/installs.json || fail "$point: the killed run took the record"
  if [ "$point" = userdel ]; then
    $E test -e /etc/passwd.lock || fail "userdel: the stand-in left no lock file"
  fi
  installer --action uninstall --remove-data "${folders[@]}"
  expect 0 "killed at $point: the run again"
  grep -qx "Done." <<<"$out" || { echo "$out" >&2; fail "killed at $point: the run again did not say Done."; }
  if [ "$point" = userdel ]; then says "Removed /etc/passwd.lock, which a stopped account tool left"; fi
  same_as_before "killed at $point"
  echo "  killed at $point: finished when run again"
done

echo "== an install for dave whose service step fails, rolled back"
groups_before=$($E cat /etc/group /etc/gshadow)
$E sh -c 'printf "%s\n" "#!/bin/sh" "case \" \$* \" in *\" enable orvane.service \"*) echo refused >&2; exit 1;; esac" \
  "exec /usr/bin/systemctl \"\$@\"" >/usr/sbin/systemctl && chmod 0755 /usr/sbin/systemctl' \
  || fail "could not put the failing systemctl in place"
installer --accept-licence --no-tray --user dave "${folders[@]}"
$E rm -f /usr/sbin/systemctl
expect 1 "the failing install"
says "Rolled back: the installation was undone."
groups_after=$($E cat /etc/group /etc/gshadow)
[ "$groups_after" = "$groups_before" ] \
  || { diff <(echo "$groups_before") <(echo "$groups_after") >&2 || true; fail "/etc/group or /etc/gshadow differ"; }
$E test ! -e /srv/p -a ! -e /srv/d1 -a ! -e /var/lib/orvane-installer || fail "the roll-back left what the run made"
$E rm /var/log/orvane-installer.log
same_as_before "the roll-back"
echo "  the groups as before"

echo "== an install that kept no record, uninstalled with --remove-data"
installer --accept-licence --no-tray --user dave --install-dir /srv/p/q/orvane --data-dir "/srv/Orvane Data/deep/er"
expect 0 "the install"
$E rm -r /var/lib/orvane-installer  # as an earlier version left it
installer --action uninstall --remove-data --install-dir /srv/p/q/orvane --data-dir "/srv/Orvane Data/deep/er"
expect 0 "the uninstall of the install without record"
says "An earlier version of the installer made this install and kept no record of what it made"
rmdir_cmd=$(named "(to remove them: ")
gpasswd_cmd=$(named "(to take them out, unless they were in it before: ")
[ "$rmdir_cmd" = "sudo rmdir '/srv/Orvane Data/deep' /srv/p/q '/srv/Orvane Data' /srv/p" ] \
  || { echo "$out" >&2; fail "the folders named: $rmdir_cmd"; }
[ "$gpasswd_cmd" = "sudo gpasswd -d dave systemd-journal" ] || { echo "$out" >&2; fail "the groups named: $gpasswd_cmd"; }
$E sh -c "${rmdir_cmd#sudo } && ${gpasswd_cmd#sudo }" || fail "the commands named failed"
same_as_before "the commands the uninstall named"
echo "e2e: the install record outlived the kept-data uninstall and every kill, and the groups came back: passed"
