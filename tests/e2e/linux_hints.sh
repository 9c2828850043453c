#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn), with the single-file
# installer of build/dist alone: each hint the installer prints is copied from its output and run as
# printed, by a root shell, and does what it says; the tree ends as before.
#   - a data folder below root's own link (/srv leading to /mnt/disk) is refused naming the link and the
#     folder it leads to; the install run again with the --data-dir the hint gives goes through;
#   - a service masked for this boot (systemctl mask --runtime) is refused with the unmask command, after
#     which the install runs;
#   - an administrator points the service at a copy of the program in /opt/elsewhere: the uninstall of
#     /opt/orvane keeps the service and prints the command that removes that install as well; an upgrade
#     meanwhile does not speak of a stopped uninstall; the printed command removes the rest.
#   linux_hints.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root to use)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_start "$1" "${2:-}" "" orvane-e2e-hints

log=/var/log/orvane-installer.log
fail() { echo "FAILED: $*" >&2; $E tail -30 $log >&2 2>/dev/null || true; exit 1; }
capture() { set +e; out=$($E "$@" 2>&1); rc=$?; set -e; }
has() { grep -qF -- "$1" <<<"$out" || { echo "$out" >&2; fail "$2"; }; }
hasnt() { ! grep -qF -- "$1" <<<"$out" || { echo "$out" >&2; fail "$2"; }; }
inst=/tmp/dist/orvane-installer
# A root shell's own search path; sudo stands for itself (a root shell's sudo runs the command as root).
shell() { capture sh -c "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin; $1"; }
# The text of the output after $1 up to the end of its sentence (a closing bracket or the line's end).
hint_after() {
  python3 - "$1" "$out" <<'PY'
import sys
lead, text = sys.argv[1], sys.argv[2]
at = text.find(lead)
if at < 0:
    sys.exit(1)
rest = text[at + len(lead):].split("\n")[0]
for stop in (")", ". "):
    if stop in rest and (stop != ")" or lead.endswith("(")):
        rest = rest[:rest.index(stop)]
        break
print(rest.rstrip(".").strip())
PY
}

$E sh -c 'printf "#!/bin/sh\nexec \"\$@\"\n" >/usr/local/bin/sudo && chmod 755 /usr/local/bin/sudo' || fail "no sudo"
$E systemctl stop apt-daily.timer apt-daily-upgrade.timer >/dev/null 2>&1 || true
e2e_snapshot "$root" "$work/before"

echo "== the service masked for this boot before the install"
$E systemctl mask --runtime orvane.service >/dev/null 2>&1 || fail "could not mask the service"
capture $inst --headless --accept-licence --no-tray
[ "$rc" = 2 ] || { echo "$out" >&2; fail "the install with a masked service exited with $rc"; }
hasnt "daemon-reload" "the masked unit's refusal speaks of daemon-reload"
hint=$(hint_after "unmask it (") || { echo "$out" >&2; fail "no unmask command in the refusal"; }
echo "  hint: $hint"
shell "$hint"
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the hint $hint exited with $rc"; }
[ "$($E systemctl show -p LoadState --value orvane.service)" = not-found ] || fail "the hint did not unmask the service"

echo "== a data folder below root's own link"
$E sh -c 'mkdir -p /mnt/disk && rmdir /srv && ln -s /mnt/disk /srv' || fail "no link at /srv"
capture $inst --headless --accept-licence --no-tray --data-dir /srv/orvane-data
[ "$rc" = 2 ] || { echo "$out" >&2; fail "the install below /srv exited with $rc"; }
has "/srv is a symbolic link" "the refusal does not name the link"
hasnt "another account could" "the refusal blames another account for root's link"
hasnt "for example" "the refusal offers an example folder"
hint=$(hint_after "Name the folder it leads to instead: ") || { echo "$out" >&2; fail "no way forward in the refusal"; }
echo "  hint: $hint"
[ "$hint" = "--data-dir /mnt/disk/orvane-data" ] || fail "the way forward is $hint"
capture $inst --headless --accept-licence --no-tray $hint
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the install with $hint exited with $rc"; }
$E test -f /mnt/disk/orvane-data/config.toml || fail "the install with $hint left no configuration there"

capture $inst --headless --accept-licence --no-tray --action repair
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the repair exited with $rc"; }
capture $inst --headless --action uninstall --remove-data
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the uninstall exited with $rc"; }
$E sh -c 'rm /srv && mkdir -m 755 /srv && rmdir /mnt/disk' || fail "could not put /srv back"

echo "== the service pointed at a copy of the program elsewhere"
capture $inst --headless --accept-licence --no-tray
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the install exited with $rc"; }
$E sh -c 'mkdir /opt/elsewhere && cp -a /opt/orvane/app /opt/elsewhere/app &&
  sed -i "s|/opt/orvane/|/opt/elsewhere/|g" /etc/systemd/system/orvane.service && systemctl daemon-reload' ||
  fail "could not point the service elsewhere"
capture $inst --headless --action uninstall
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the uninstall of /opt/orvane exited with $rc"; }
has "they belong to the install in /opt/elsewhere" "the uninstall did not say what it left and why"
hint=$(hint_after "To remove that install as well: ") || { echo "$out" >&2; fail "no command for the other install"; }
echo "  hint: $hint"
capture $inst --headless --accept-licence --no-tray --action upgrade
[ "$rc" = 2 ] || { echo "$out" >&2; fail "the upgrade meanwhile exited with $rc"; }
hasnt "an uninstall stopped" "the upgrade speaks of a stopped uninstall"
echo "  the upgrade meanwhile: $(grep -m1 -F /opt/elsewhere <<<"$out")"
shell "$hint"
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the hint $hint exited with $rc"; }
has "Kept the data in /var/lib/orvane" "the uninstall as printed did not keep the data as asked"
# The data it kept, taken as any kept data is.
capture $inst --headless --action uninstall --remove-data --install-dir /opt/elsewhere
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the removal of the kept data exited with $rc"; }

$E rm -f /usr/local/bin/sudo $log
e2e_snapshot "$root" "$work/after"
changed=$(diff <(cut -f1-4 "$work/before") <(cut -f1-4 "$work/after") | grep '^[<>]' |
  grep -v 'etc/\(passwd\|group\|shadow\|gshadow\)\b\|usr/local/bin/sudo' || true)
[ -z "$changed" ] || { echo "$changed" >&2; fail "the tree is not as before (above)"; }
echo "e2e: every hint run as printed did what it says, and the tree ends as before: passed"
